// TENV envelopes: the signed-over manifest and the bound extraction that
// turns an envelope into files once its content key has been released.
//
// The decrypted body is one tar archive whose first member is
// "MANIFEST.json" (canonical JSON that repeats the header's asset ids and
// audit fields and lists every file with its size and checksum); every other
// member is a listed regular file or a directory. The extraction writes into
// a private staging directory beside the output and moves it into place in
// one rename only after the whole body has authenticated and every listed
// file has arrived intact: a failure leaves no partial output.

#ifndef TOLVENAR_ENVELOPE_TENV_EXTRACT_H_
#define TOLVENAR_ENVELOPE_TENV_EXTRACT_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "envelope/byte_reader.h"
#include "envelope/canonical_json.h"
#include "envelope/extract_tree.h"
#include "envelope/signing_key.h"
#include "envelope/tar_reader.h"

namespace tv::envelope {

inline constexpr int64_t kTenvMaxManifestSize = 16 << 20;

// One file that the manifest lists.
struct ExpectedFile {
  int64_t size = 0;
  std::string checksum;  // "", or "blake3:<64 hex>" / "sha256:<64 hex>"
  bool seen = false;     // extracted already
};
using ExpectedFiles = std::map<std::string, ExpectedFile>;

enum class ChecksumKind { kNone, kBlake3, kSha256 };

// The hash that a manifest checksum names: kNone for "", else
// "<algorithm>:<64 lower-case hex digits>". Failures, the digest's form
// checked first: "checksum must be a lowercase 32-byte digest", "checksum
// digest is not hexadecimal", "unsupported checksum algorithm %q".
Result<ChecksumKind> ChecksumHash(std::string_view checksum);

// Checks the manifest against the signed header and returns its files, not
// yet seen: "invalid TENV manifest JSON: %w", "TENV manifest is not
// canonical JSON", "invalid TENV v1 manifest schema: %w", "TENV manifest
// must contain v1 assets and files", "TENV manifest asset ids do not match
// the signed header", "TENV manifest audit payload does not match the signed
// header", "invalid TENV manifest file entry %q", "duplicate TENV manifest
// file path %q", "invalid TENV manifest checksum for %q: %w".
Result<ExpectedFiles> ParseManifest(std::string_view manifest, const JsonValue& header);

// Reads the current member of `tar` as the manifest (a regular file of
// 1..16 MiB: "TENV MANIFEST.json must be a regular file", "TENV
// MANIFEST.json size is out of range", "read complete TENV MANIFEST.json")
// and checks it with ParseManifest. Gives the bytes and the files.
struct ManifestEntry {
  std::string bytes;
  ExpectedFiles files;
};
Result<ManifestEntry> ReadManifestEntry(TarReader& tar, const TarHeader& member, const JsonValue& header);

// Copies all of `data` into `dest`, hashing it when the entry has a
// checksum; returns the bytes copied. Read and write failures come back
// unchanged; then "size does not match manifest", "checksum does not match
// manifest".
Result<int64_t> CopyManifestFile(OutputFile& dest, ByteReader& data, const ExpectedFile& entry);

// An empty or missing `output` may be replaced: "inspect output directory:
// %w" when it cannot be listed (a file there included), "output directory %q
// must not already contain files" when it holds any entry.
Status EnsureReplaceableOutput(const std::filesystem::path& output);

// Moves `staging` into place as `output` (both absolute, in one parent). A
// missing output is a plain rename ("commit extracted envelope: %w"). An
// existing one is first renamed aside to a fresh ".tolvenar-empty-output-*"
// name ("prepare empty output backup: %w", "prepare output directory: %w"),
// moved back if the commit rename fails, and removed after a successful
// one without following it: a symbolic link (the output may be a dangling
// link or one to an empty directory) is unlinked, a directory removed only
// when empty, so entries that another process put into it meanwhile stay
// there rather than being deleted.
Status CommitStaging(const std::filesystem::path& staging, const std::filesystem::path& output);

// Extracts the envelope read from `in` (at the start of the file) into the
// directory `output`, which must not exist or be empty. In order: Parse;
// "TENV header changed after key release" when `released_digest` is not
// empty and differs from the header digest; VerifySignature with
// `registry`; the decrypting reader under `key` (the caller's, which it
// wipes afterwards); the output's parent (created with mode 0700) and a
// staging directory ".tolvenar-envelope-*" in it; every tar member checked
// and written (files 0600 exclusively, directories 0700, links and other
// types refused, the manifest first); every listed file present; the rest
// of the body read to its end, which authenticates the frame count and
// size; then CommitStaging. Every failure after the staging directory
// exists removes it; the output is untouched until the commit.
Status ExtractBound(ByteReader& in, const SigningKeyRegistry& registry, std::span<const uint8_t> key,
                    const std::filesystem::path& output, std::string_view released_digest);

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_TENV_EXTRACT_H_
