// TWM1 watermark records: the container layout, the signed JSON header and
// its Ed25519 signature.
//
// Layout (integers little-endian): "TWM1", format version 1 (u16), header
// length L (u32, 1..1 MiB), L bytes of canonical JSON (one object), a 32-byte
// seal stub, then the body's frames up to the end of the file (twm_recover.h).
// The whole record is held in memory; everything here is a pure function of
// the bytes and the signing keys, and returns its first failure as an error
// value with a fixed message.

#ifndef TOLVENAR_WATERMARK_TWM_CONTAINER_H_
#define TOLVENAR_WATERMARK_TWM_CONTAINER_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "envelope/canonical_json.h"
#include "envelope/header_checks.h"
#include "envelope/signing_key.h"

namespace tv::watermark {

using envelope::JsonValue;

// "watermark signature verification failed": the header signature does not
// hold (bad signature, unknown key, key id above 65535, bad encoding). The
// detailed failures wrap it; test with tv::Is.
const Error& ErrForged();

// The validators of envelope/header_checks.h, worded "TWM1".
inline constexpr envelope::HeaderChecks kTwmChecks("TWM1");

// A parsed record; every member is a copy that the container owns.
struct Container {
  JsonValue header;          // the decoded, validated header object
  std::string header_bytes;  // the L header bytes (their canonical form)
  std::string stub;          // the 32 seal-stub bytes
  std::string body;          // everything after the stub; may be empty
};

// Reads the preamble, header and stub of `bytes`, in this order:
// "truncated TWM1 preamble", "invalid TWM1 magic", "unsupported TWM1 format
// version %d", "TWM1 header length is out of range", "truncated TWM1 header
// or seal stub", "invalid TWM1 header JSON: %w", "TWM1 header must be a JSON
// object", then ValidateHeader's messages, then "canonicalize TWM1 header:
// %w" and "TWM1 header bytes are not canonical JSON" (schema errors come
// before canonical-form errors). The signature is not checked.
Result<Container> Parse(std::string_view bytes);

// The header schema and the agreement of its sizes, checked in a fixed order;
// the first failure is returned ("TWM1 %s fields do not match the v1
// schema", "TWM1 header format_version must be 1", ...). The key id is not
// limited to 16 bits here.
Status ValidateHeader(const JsonValue& header);

// ValidateHeader (its error unchanged), then the pure Ed25519 signature
// (RFC 8032) of the canonical header without its `signature` member under
// the registry's key of signature.key_id. Failures of the signature wrap
// ErrForged(): "<ErrForged>: key id out of range", "<ErrForged>: unknown
// signing key id %d", "<ErrForged>: bad signature encoding", and
// ErrForged() itself for a signature that does not verify;
// "canonicalize TWM1 header: %w" is a plain error.
Status VerifySignature(const JsonValue& header, const envelope::SigningKeyRegistry& registry);

// The 16 bytes of `text` when it is a UUID in canonical form: 36 characters,
// lower-case hexadecimal digits in groups of 8-4-4-4-12 joined by hyphens.
std::optional<envelope::Uuid> CanonicalUUID(std::string_view text);

// `mark`: 32 characters of unpadded URL-safe Base64 of 24 bytes, in their
// one canonical spelling ("TWM1 mark must be unpadded base64url of 32
// chars", "TWM1 mark must decode to 24 bytes", "TWM1 mark is not canonical
// base64url"). `value` may be null.
Status ValidateMark(const JsonValue* value);

// `content.asset_ids` (a list of unique canonical UUIDs, possibly empty) and
// `content.asset_count` (its length): the count, or "TWM1
// content.asset_ids must be an array", "TWM1 content.asset_ids must contain
// UUIDs", "TWM1 content.asset_ids must contain unique canonical UUIDs",
// "TWM1 signed asset count does not match asset_ids". Either may be null.
Result<size_t> ValidateAssetIDs(const JsonValue* list, const JsonValue* count);

}  // namespace tv::watermark

#endif  // TOLVENAR_WATERMARK_TWM_CONTAINER_H_
