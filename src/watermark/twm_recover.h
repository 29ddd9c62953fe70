// Keyless recovery of TWM1 records and the extraction of a recovered tar
// payload.
//
// The content key is hidden in the record: the 32-byte seal stub XOR
// HKDF-SHA256(SHA-256(body), record id, kKeyDerivationLabel). Any change to
// stub or body changes the mask, so only the record exactly as issued
// decrypts ("all or nothing"). The body is a sequence of frames (a u32
// length C, then C bytes of AES-256-GCM ciphertext and tag); frame 0 holds
// the metadata (a JSON object), frame i >= 1 payload chunk i - 1. The nonce
// of frame i is the 4-byte prefix and i as u64; the associated data is
// "twm1", the record id's 16 bytes, then kMetadataLabel (frame 0) or the
// chunk number i - 1 as u64.

#ifndef TOLVENAR_WATERMARK_TWM_RECOVER_H_
#define TOLVENAR_WATERMARK_TWM_RECOVER_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/error.h"
#include "envelope/canonical_json.h"
#include "envelope/signing_key.h"

namespace tv::watermark {

using envelope::JsonValue;

// "watermark is unrecoverable: modified or corrupted": the record's seal,
// frames, sizes or metadata do not hold. The detailed failures wrap it
// ("<ErrUnrecoverable>: frame 3 authentication failed"); test with tv::Is.
const Error& ErrUnrecoverable();

// What Recover yields.
struct Recovered {
  JsonValue meta;       // the metadata object (strictly decoded, numbers as text)
  std::string payload;  // the concatenated payload plaintext
  JsonValue header;     // the validated, signature-checked header
};

// Parse and VerifySignature (twm_container.h; their errors unchanged, so a
// bad signature carries ErrForged()), then the seal digest ("%w: sealed body
// does not match the signed digest"), the key derivation, every frame
// authenticated in order ("%w: truncated frame length", "TWM1 frame
// ciphertext length is out of range" (not wrapped), "%w: truncated frame
// ciphertext", "%w: frame %d authentication failed"), then "%w: missing
// metadata frame", "%w: signed sizes do not match the body", "%w: metadata
// is not valid UTF-8", "%w: metadata is not valid JSON", "%w: metadata is
// not a JSON object", each wrapping ErrUnrecoverable(). The derived key is
// wiped before returning.
Result<Recovered> Recover(std::string_view bytes, const envelope::SigningKeyRegistry& registry);

// HKDF-SHA256 (RFC 5869) with a 32-byte output.
Result<crypto::SecureBytes> HkdfSHA256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                       std::span<const uint8_t> info);

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// One member of a recovered tar archive that the first pass accepted.
struct TarMember {
  std::string name;              // the cleaned relative path
  std::filesystem::path target;  // the output directory joined with name
  bool dir = false;              // a directory member
};

// The first pass: every member of the archive `payload` checked against the
// archive and the disk under `output`, nothing written. Errors: "read
// recovered tar: %w", "unsafe path in recovered tar: %q", "duplicate member
// in recovered tar: %q", "implausible size %d for recovered tar member %q",
// "unsupported member type %q in recovered tar: %q" (the type as a quoted
// character, '2'), and those of EnsureContained. pax global headers are
// skipped.
Result<std::vector<TarMember>> ValidateTarMembers(std::string_view payload, const std::filesystem::path& output);

// Walks `name` (clean, relative) from `output` one component at a time
// without following links: a missing component ends the walk (contained);
// "refusing to extract through the existing symlink %q", "recovered tar
// member %q is nested under the existing file %q", "refusing to overwrite
// existing path %q" (a file member whose path exists, also as a directory);
// a status that cannot be read gives the file system's error. `output`
// itself is not examined.
Status EnsureContained(const std::filesystem::path& output, std::string_view name, bool dir);

// Both passes: ValidateTarMembers, then the archive read again and every
// member written below `output` (created with mode 0700 as the first
// member's parent) through a handle that never follows a link: directories
// 0700, files created exclusively with mode 0600 and filled with exactly
// their data. Second-pass errors: "read recovered tar: %w", "recovered tar
// changed between validation and extraction at %q", "write recovered tar
// member %q: %w", and the file system's errors. What the second pass wrote
// stays when a later member fails.
Status ExtractTar(std::string_view payload, const std::filesystem::path& output);

}  // namespace tv::watermark

#endif  // TOLVENAR_WATERMARK_TWM_RECOVER_H_
