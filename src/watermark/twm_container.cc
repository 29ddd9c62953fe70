/*
 * Decides whether a byte string is a well-formed TWM1 record and whether a registered key signed
 * its header. Parse slices the bytes by the preamble's length field, decodes the JSON, passes it
 * through ValidateHeader and then demands that re-encoding it yields the same bytes.
 * VerifySignature runs ValidateHeader again, so it also accepts a header that did not come from
 * Parse, and checks the signature over the header minus its signature member. Parse does not look
 * at the signature, so a caller must run VerifySignature before relying on the header's values.
 */
#include "watermark/twm_container.h"

#include <cstring>
#include <regex>
#include <set>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "watermark/twm_constants.h"

namespace tv::watermark {
namespace {

using envelope::IsStringValue;
using envelope::kMaxHeaderInteger;
using envelope::LoadLE32;
using envelope::SectionMember;
using envelope::StrictBase64;
using envelope::Uuid;

constexpr const envelope::HeaderChecks& kChecks = kTwmChecks;

// Compiled on first use (not at every start of the program) and shared
// read-only. Both are matched only against texts short enough for the
// matcher's recursion.
const std::regex& CreatedAtPattern() {
  static const std::regex re(
      R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,9})?(Z|[+-][0-9]{2}:[0-9]{2})$)");
  return re;
}
// The longest text the pattern can match has 35 characters: 19 for date and time, 10 for a
// nine-digit fraction with its point, 6 for an offset. The limit of 40 therefore turns away no
// match.
constexpr size_t kMaxCreatedAtLen = 40;
const std::regex& BaseURLPattern() {
  static const std::regex re(R"(^https?://[!#-%'-;=?-\[\]-~]{1,507}$)");
  return re;
}
constexpr size_t kMaxBaseURLLen = 8 + 507;

// The length test has to stand before regex_match, since && stops there and an overlong text never
// reaches the matcher. A null or non-string value simply does not match.
bool Matches(const JsonValue* v, const std::regex& re, size_t max_len) {
  return v != nullptr && v->is_string() && v->as_string().size() <= max_len && std::regex_match(v->as_string(), re);
}

bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Canonical standard Base64 of exactly `n` bytes; a non-string is the empty
// text.
bool Base64OfSize(const JsonValue* v, size_t n) {
  auto bytes = StrictBase64(v != nullptr && v->is_string() ? v->as_string() : std::string());
  return bytes && bytes->size() == n;
}

// Q payload frames of at most N bytes, all but the last full, hold R bytes:
// (Q - 1) * N < R <= Q * N, evaluated without overflow.
Status CheckSizes(int64_t q, int64_t r, int64_t n) {
  // With N = 100, Q = 3 admits R from 201 to 300. The caller must have made sure that n is at
  // least 1, because the code divides by it. An R of 0 goes only with Q = 0: for Q = 1 the lower
  // bound is already 1.
  if (q == 0) {
    if (r != 0) return Fail("TWM1 non-empty payload requires chunk_count >= 1");
    return Ok();
  }
  const Status inconsistent = Fail("TWM1 payload_size is inconsistent with chunk_count");
  // Past this quotient (q - 1) * n + 1 would exceed kMaxHeaderInteger, a size that no header
  // integer can state; returning here also keeps the product on the next line from overflowing.
  if (q - 1 > (kMaxHeaderInteger - 1) / n) return inconsistent;
  if (r < (q - 1) * n + 1) return inconsistent;
  // When q is above the quotient, q * n exceeds kMaxHeaderInteger, so the upper bound holds anyway
  // and && skips the product.
  if (q <= kMaxHeaderInteger / n && r > q * n) return inconsistent;
  return Ok();
}

}  // namespace

const Error& ErrForged() {
  static const Error err("watermark signature verification failed");
  return err;
}

std::optional<Uuid> CanonicalUUID(std::string_view text) {
  auto uuid = envelope::ParseUUID(text);
  // Formatting the parsed bytes and comparing them with the input admits one spelling for each id,
  // whatever else ParseUUID accepts.
  if (!uuid || envelope::FormatUUID(*uuid) != text) return std::nullopt;
  return uuid;
}

Status ValidateMark(const JsonValue* value) {
  if (value == nullptr || !value->is_string() || value->as_string().size() != 32 ||
      value->as_string().find('=') != std::string::npos) {
    return Fail("TWM1 mark must be unpadded base64url of 32 chars");
  }
  auto bytes = Base64URLDecode(value->as_string());
  if (!bytes || bytes->size() != 24) return Fail("TWM1 mark must decode to 24 bytes");
  if (Base64URLEncode(*bytes) != value->as_string()) return Fail("TWM1 mark is not canonical base64url");
  return Ok();
}

Result<size_t> ValidateAssetIDs(const JsonValue* list, const JsonValue* count) {
  if (list == nullptr || !list->is_list()) return Fail("TWM1 content.asset_ids must be an array");
  std::set<Uuid> seen;
  for (const JsonValue& id : list->as_list()) {
    if (!id.is_string()) return Fail("TWM1 content.asset_ids must contain UUIDs");
    auto uuid = CanonicalUUID(id.as_string());
    if (!uuid || !seen.insert(*uuid).second) {
      return Fail("TWM1 content.asset_ids must contain unique canonical UUIDs");
    }
  }
  auto n = kChecks.NonnegativeInteger(count, "content.asset_count");
  if (!n || static_cast<uint64_t>(*n) != list->as_list().size()) {
    return Fail("TWM1 signed asset count does not match asset_ids");
  }
  return list->as_list().size();
}

Status ValidateHeader(const JsonValue& header) {
  // Must come first: the lookups below rely on it, such as record_id, which is dereferenced
  // without a null test.
  TV_RETURN_IF_ERROR(kChecks.ExactFields(
      header, "header",
      {"format_version", "record_id", "created_at", "issuer", "mark", "content", "crypto", "signature"}));
  auto version = kChecks.NonnegativeInteger(header.Find("format_version"), "format_version");
  if (!version || *version != 1) return Fail("TWM1 header format_version must be 1");
  const JsonValue* record_id = header.Find("record_id");
  if (!record_id->is_string()) return Fail("TWM1 record_id must be a UUID string");
  if (!CanonicalUUID(record_id->as_string())) {
    return Fail("TWM1 record_id must be canonical lowercase hyphenated UUID text");
  }
  if (!Matches(header.Find("created_at"), CreatedAtPattern(), kMaxCreatedAtLen)) {
    return Fail("TWM1 created_at must be an RFC 3339 UTC timestamp");
  }
  TV_RETURN_IF_ERROR(ValidateMark(header.Find("mark")));
  TV_RETURN_IF_ERROR(kChecks.Object(header, "issuer", {"base_url", "signing_key_id"}));
  if (!Matches(SectionMember(header, "issuer", "base_url"), BaseURLPattern(), kMaxBaseURLLen)) {
    return Fail("TWM1 issuer.base_url must be a printable-ASCII http(s) URL");
  }
  TV_RETURN_IF_ERROR(kChecks.Object(
      header, "content",
      {"asset_ids", "asset_count", "meta_size", "payload_size", "chunk_count", "payload", "seal_sha256"}));
  TV_RETURN_IF_ERROR(
      kChecks.Object(header, "crypto", {"cipher", "kdf", "seal", "chunk_size", "nonce_prefix_b64", "aad_scheme"}));
  TV_ASSIGN_OR_RETURN(const JsonValue* signature, kChecks.Object(header, "signature", {"alg", "key_id", "sig_b64"}));

  TV_ASSIGN_OR_RETURN(
      int64_t signing_key_id,
      kChecks.NonnegativeInteger(SectionMember(header, "issuer", "signing_key_id"), "issuer.signing_key_id"));
  auto key_id = kChecks.NonnegativeInteger(signature->Find("key_id"), "signature.key_id");
  // The signature member is removed before the signature is checked, so signature.key_id is not
  // covered by it. Equality with issuer.signing_key_id, which is covered, ties the key that
  // VerifySignature looks up to a signed value.
  if (!key_id || *key_id != signing_key_id) return Fail("TWM1 issuer and signature key ids differ");
  if (!IsStringValue(signature->Find("alg"), "Ed25519")) return Fail("TWM1 signature algorithm must be Ed25519");
  if (!Base64OfSize(signature->Find("sig_b64"), 64)) return Fail("TWM1 signature must encode 64 bytes");

  TV_RETURN_IF_ERROR(
      ValidateAssetIDs(SectionMember(header, "content", "asset_ids"), SectionMember(header, "content", "asset_count")));
  TV_ASSIGN_OR_RETURN(int64_t meta_size,
                      kChecks.NonnegativeInteger(SectionMember(header, "content", "meta_size"), "content.meta_size"));
  TV_ASSIGN_OR_RETURN(int64_t payload_size, kChecks.NonnegativeInteger(SectionMember(header, "content", "payload_size"),
                                                                       "content.payload_size"));
  TV_ASSIGN_OR_RETURN(int64_t chunk_count, kChecks.NonnegativeInteger(SectionMember(header, "content", "chunk_count"),
                                                                      "content.chunk_count"));
  if (meta_size > kMaxMetaSize) return Fail("TWM1 content.meta_size exceeds the format limit");
  if (!IsStringValue(SectionMember(header, "content", "payload"), "tar") &&
      !IsStringValue(SectionMember(header, "content", "payload"), "raw")) {
    return Fail("TWM1 content.payload must be tar or raw");
  }
  const JsonValue* seal = SectionMember(header, "content", "seal_sha256");
  // Recover compares this member as text with the hex form of its own digest, so a single spelling
  // has to be enforced here.
  if (seal == nullptr || !seal->is_string() || seal->as_string().size() != 64 || !LowerHex(seal->as_string())) {
    return Fail("TWM1 content.seal_sha256 must be a lowercase hex sha256");
  }
  if (!IsStringValue(SectionMember(header, "crypto", "cipher"), "AES-256-GCM") ||
      !IsStringValue(SectionMember(header, "crypto", "kdf"), "HKDF-SHA256") ||
      !IsStringValue(SectionMember(header, "crypto", "seal"), "aont-sha256") ||
      !IsStringValue(SectionMember(header, "crypto", "aad_scheme"), kAadScheme)) {
    return Fail("unsupported TWM1 v1 crypto suite");
  }
  auto chunk_size = kChecks.NonnegativeInteger(SectionMember(header, "crypto", "chunk_size"), "crypto.chunk_size");
  // The lower bound keeps CheckSizes from dividing by zero. The upper bound plus the 16-byte GCM
  // tag is 4294967295, the largest value of a frame's 32-bit length field.
  if (!chunk_size || *chunk_size < 1 || *chunk_size > kMaxChunkSize) {
    return Fail("TWM1 crypto.chunk_size is out of range");
  }
  if (!Base64OfSize(SectionMember(header, "crypto", "nonce_prefix_b64"), 4)) {
    return Fail("TWM1 nonce prefix must encode 4 bytes");
  }
  return CheckSizes(chunk_count, payload_size, *chunk_size);
}

Result<Container> Parse(std::string_view bytes) {
  if (bytes.size() < kPreambleLen) return Fail("truncated TWM1 preamble");
  if (bytes.substr(0, 4) != "TWM1") return Fail("invalid TWM1 magic");
  // The casts stop a char of 0x80 or more from being sign-extended; << binds tighter than |, so
  // the second byte becomes the high one.
  const unsigned version = static_cast<unsigned char>(bytes[4]) | static_cast<unsigned char>(bytes[5]) << 8;
  if (version != 1) return Fail(Errorf("unsupported TWM1 format version {}", version));
  const uint32_t len = LoadLE32(bytes.data() + 6);
  if (len < 1 || len > kMaxHeaderLen) return Fail("TWM1 header length is out of range");
  // len is at most 1 MiB by now, so the sum cannot overflow. With len = 500 the header takes bytes
  // 10 to 509, the stub 510 to 541, and the body starts at 542; a body of zero bytes is accepted.
  if (bytes.size() < kPreambleLen + len + kStubLen) return Fail("truncated TWM1 header or seal stub");
  const std::string_view header_bytes = bytes.substr(kPreambleLen, len);
  auto decoded = envelope::DecodeJSON(header_bytes);
  if (!decoded) return Fail(Wrap(decoded.error(), "invalid TWM1 header JSON"));
  if (!decoded->is_object()) return Fail("TWM1 header must be a JSON object");
  TV_RETURN_IF_ERROR(ValidateHeader(*decoded));
  auto canonical = envelope::CanonicalJSON(*decoded);
  if (!canonical) return Fail(Wrap(canonical.error(), "canonicalize TWM1 header"));
  // VerifySignature works on a re-encoding of the parsed header, not on the stored bytes. This
  // equality makes the two the same, so that header bytes spelled differently, for instance with
  // extra spaces, cannot pass under a valid signature.
  if (*canonical != header_bytes) return Fail("TWM1 header bytes are not canonical JSON");
  Container c;
  c.header = std::move(*decoded);
  c.header_bytes = std::string(header_bytes);
  c.stub = std::string(bytes.substr(kPreambleLen + len, kStubLen));
  c.body = std::string(bytes.substr(kPreambleLen + len + kStubLen));
  return c;
}

Status VerifySignature(const JsonValue& header, const envelope::SigningKeyRegistry& registry) {
  TV_RETURN_IF_ERROR(ValidateHeader(header));
  const int64_t key_id = kChecks.HeaderInteger(header, "signature", "key_id");
  // Has to precede the cast to 16 bits, which would turn 65537 into 1 and look up another key.
  if (key_id > 65535) return Fail(WithCause(ErrForged().Message() + ": key id out of range", ErrForged()));
  const std::vector<uint8_t>* key = registry.Find(static_cast<uint16_t>(key_id));
  if (key == nullptr || key->size() != 32) {
    return Fail(WithCause(fmt::format("{}: unknown signing key id {}", ErrForged().Message(), key_id), ErrForged()));
  }
  auto sig = StrictBase64(kChecks.HeaderString(header, "signature", "sig_b64"));
  if (!sig || sig->size() != 64) {
    return Fail(WithCause(ErrForged().Message() + ": bad signature encoding", ErrForged()));
  }
  // Erasing works on a copy, so the caller's header keeps its signature. The signed message is the
  // canonical form without this member, since a signature cannot cover itself.
  JsonValue unsigned_header = header;
  unsigned_header.as_object().erase("signature");
  auto message = envelope::CanonicalJSON(unsigned_header);
  if (!message) return Fail(Wrap(message.error(), "canonicalize TWM1 header"));
  if (!crypto::Ed25519Verify(*key, crypto::Bytes(*message), crypto::Bytes(*sig))) return Fail(ErrForged());
  return Ok();
}

}  // namespace tv::watermark
