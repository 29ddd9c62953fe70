// TENV envelopes: the preamble and signed JSON header of the file.
//
// Layout (integers little-endian): "TENV", format version 1 (u16), header
// length L (u32, 1..1 MiB), L bytes of canonical JSON (one object), then the
// body's frames up to the end of the file (tenv_body.h). The header's exact
// bytes are hashed (the digest that binds a key release to one header) and,
// without their `signature` member, signed with Ed25519.
//
// Every failure is an error value with a fixed message; nothing is logged.

#ifndef TOLVENAR_ENVELOPE_TENV_HEADER_H_
#define TOLVENAR_ENVELOPE_TENV_HEADER_H_

#include <array>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "envelope/byte_reader.h"
#include "envelope/canonical_json.h"
#include "envelope/signing_key.h"

namespace tv::envelope {

inline constexpr uint32_t kTenvMaxHeaderLen = 1 << 20;
// The largest crypto.chunk_size: a frame of chunk size plus the 16-byte tag
// still fits in 32 bits.
inline constexpr int64_t kTenvMaxChunkSize = 4294967279;

// The head of a TENV file as Parse read it.
struct Parsed {
  JsonValue header;            // the decoded header object, validated
  std::string header_bytes;    // the L header bytes exactly as read (their canonical form)
  std::string header_sha256;   // SHA-256 of header_bytes, 64 lower-case hex digits
  ByteReader* body = nullptr;  // the input, positioned at the first frame
};

// What the key release needs of a validated header.
struct HeaderFields {
  std::string envelope_id;                // as written in the header
  uint16_t key_id = 0;                    // signature.key_id
  uint32_t chunk_size = 0;                // crypto.chunk_size
  uint64_t chunk_count = 0;               // content.chunk_count
  uint64_t plaintext_size = 0;            // content.plaintext_size
  std::array<uint8_t, 4> nonce_prefix{};  // decoded crypto.nonce_prefix_b64
};

// Reads exactly the preamble and the header from `in` (10 + L bytes, nothing
// more) and checks them in order: "truncated TENV preamble: %w", "invalid
// TENV magic", "unsupported TENV format version %d", "TENV header length is
// out of range", "truncated TENV header: %w", "invalid TENV header JSON: %w",
// "TENV header must be a JSON object", then ValidateHeader's messages, then
// "canonicalize TENV header: %w" and "TENV header bytes are not canonical
// JSON" (schema errors come before canonical-form errors). The signature is
// not checked. `in` must outlive the result, whose body points at it; after
// a failure it is left partly read.
Result<Parsed> Parse(ByteReader& in);

// The header schema, checked in a fixed order; the first failure is
// returned ("TENV %s fields do not match the v1 schema", "TENV header
// format_version must be 1", "TENV envelope_id must be a UUID string", ...).
// Does not relate the chunk count, plaintext size and chunk size to each
// other: the body reader checks them against the frames.
Status ValidateHeader(const JsonValue& header);

// ValidateHeader, then the Ed25519 signature (pure, RFC 8032) of the
// canonical header without its `signature` member under the registry's key
// of signature.key_id: "TENV signature key id is out of range" (above
// 65535), "unknown TENV signing key id %d", "canonicalize TENV header: %w",
// "TENV header signature verification failed".
Status VerifySignature(const JsonValue& header, const SigningKeyRegistry& registry);

// ValidateHeader, then the fields; "TENV signature key id is out of range"
// above 65535. Does not check the signature.
Result<HeaderFields> HeaderMetadata(const JsonValue& header);

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_TENV_HEADER_H_
