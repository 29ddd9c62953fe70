// The `watermark` command group: `info`, `verify` and `recover` of one TWM1
// record (".twm"), and `commands`. All three work offline apart from the
// signing keys of the chosen server: no sign-in, no key release. `info`
// checks the header signature and prints the signed header; `verify` runs
// the keyless recovery in memory and prints "OK", "TAMPERED" or "FORGED";
// `recover` writes the payload to disk.

#ifndef TOLVENAR_CLI_WATERMARK_COMMAND_H_
#define TOLVENAR_CLI_WATERMARK_COMMAND_H_

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/flags.h"
#include "envelope/signing_key.h"

namespace tv::cli {

// The largest record the commands read (4 GiB, inclusive).
inline constexpr int64_t kWatermarkReaderLimit = int64_t{1} << 32;

// Where the commands get the signing keys of a server: (scope, server URL,
// key-cache path) -> the registry, or an error that the command reports.
using SigningKeySource = std::function<Result<envelope::SigningKeyRegistry>(
    const Context& ctx, const std::string& server, const std::filesystem::path& cache)>;

// The key source of the real binary: the signing-key registry of the
// server, from the key cache while it is fresh, else fetched and cached
// again (envelope/signing_key_cache.h).
SigningKeySource RegistrySigningKeys();

// The front-end of the word `watermark`: executeWatermarkCommand with a scope
// that is never cancelled, RegistrySigningKeys, standard output and standard
// error. A failure other than a help request is written as "error: <text>\n"
// to standard error and gives status 1; otherwise 0.
int runWatermarkCommand(const std::vector<std::string>& args);

// The group dispatch: no word writes the usage to `err` and fails with
// "watermark subcommand is required"; a help word writes it to `out`;
// "info", "verify", "recover", "commands"; any other word writes the usage
// to `err` and fails with "unknown watermark subcommand %q". A subcommand's
// help flag counts as success once its usage is on `err` (usageShown).
Status executeWatermarkCommand(const Context& ctx, const std::vector<std::string>& args, FILE* out, FILE* err,
                               const SigningKeySource& keys);

// "Usage: tolvenar watermark <subcommand> [flags]", the subcommand table and
// the notes.
void watermarkUsage(FILE* out);

// The one record file of a subcommand's words, which stands before all flags
// or after them: "only one watermark file may be provided", "exactly one
// .twm file is required", or the flag parser's error (ErrHelp() for help).
Result<std::string> parseWatermarkFileFlags(FlagSet& flags, const std::vector<std::string>& args);

// The whole record at `path`: "watermark path %q is not a regular file"
// (checked before the file is opened, so a FIFO is never opened), "open
// watermark: %w", "watermark file is %d bytes, above the %d-byte reader
// limit", "watermark file exceeds the %d-byte reader limit".
Result<std::string> readWatermarkFile(const std::filesystem::path& path);

// The note on `err` that the record names another issuer than `server`,
// whose keys were used; nothing when the record does not parse or names the
// same server.
void hintWrongKeyring(std::string_view bytes, std::string_view server, FILE* err);

}  // namespace tv::cli

#endif  // TOLVENAR_CLI_WATERMARK_COMMAND_H_
