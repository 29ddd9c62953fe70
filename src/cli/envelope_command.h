// The `envelope` command group: `info`, `verify` and `extract` of one TENV
// file, and `commands`. `info` and `verify` check a file against the
// platform's signing-key registry and need no sign-in; `extract` asks the
// platform's key service, with the signed-in user's token, to release the
// file's content key (an audited release), checks the material against the
// signed header and extracts the authenticated files. Everything runs in the
// foreground; the command never talks to the daemon.

#ifndef TOLVENAR_CLI_ENVELOPE_COMMAND_H_
#define TOLVENAR_CLI_ENVELOPE_COMMAND_H_

#include <cstdio>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tv::cli {

// The front-end: executeEnvelopeCommand on standard output and standard
// error; on failure "error: <text>\n" on standard error and status 1 (flag
// errors and surplus arguments included), else 0.
int runEnvelopeCommand(const std::vector<std::string>& args);

// The group dispatch. No word: the usage on `err` and "envelope subcommand
// is required"; "-h", "help", "--help": the usage on `out`; "info",
// "verify", "extract", "commands"; anything else: the usage on `err` and
// "unknown envelope subcommand %q". A subcommand's help flag is success
// once its usage is on `err` (usageShown).
Status executeEnvelopeCommand(const Context& ctx, const std::vector<std::string>& args, FILE* out, FILE* err);

}  // namespace tv::cli

#endif  // TOLVENAR_CLI_ENVELOPE_COMMAND_H_
