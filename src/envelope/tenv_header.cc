/*
 * Reads the fixed preamble and JSON header at the start of a TENV stream and decides whether they
 * are acceptable. Parse takes the bytes from the reader, decodes them, runs the schema check and
 * then requires them to equal their own canonical form, so the hash it returns stands for a single
 * spelling of the header. VerifySignature and HeaderMetadata start from a decoded header and run
 * ValidateHeader again themselves, so neither depends on the caller having gone through Parse.
 * Parsing alone proves nothing about who signed the header; that takes a separate call to
 * VerifySignature.
 */
#include "envelope/tenv_header.h"

#include <cstring>
#include <set>
#include <vector>

#include "core/crypto.h"
#include "envelope/header_checks.h"

namespace tv::envelope {
namespace {

// 4 bytes of magic, 2 of version and 4 of header length.
constexpr size_t kPreambleLen = 10;
constexpr const HeaderChecks& kChecks = kTenvChecks;

}  // namespace

Result<Parsed> Parse(ByteReader& in) {
  char preamble[kPreambleLen];
  if (auto st = ReadExactly(in, preamble); !st) return Fail(Wrap(st.error(), "truncated TENV preamble"));
  if (std::memcmp(preamble, "TENV", 4) != 0) return Fail("invalid TENV magic");
  // The bytes go through unsigned char because plain char may be signed and would smear its sign
  // bit over the result. Bytes 01 00 give 1; bytes 00 01 give 256, which is refused.
  const unsigned version = static_cast<unsigned char>(preamble[4]) | static_cast<unsigned char>(preamble[5]) << 8;
  if (version != 1) return Fail(Errorf("unsupported TENV format version {}", version));
  const uint32_t len = LoadLE32(preamble + 6);
  // Must come before the resize below: the length is still unchecked input, and a field of FF FF
  // FF FF would otherwise ask for almost 4 GiB.
  if (len < 1 || len > kTenvMaxHeaderLen) return Fail("TENV header length is out of range");
  Parsed parsed;
  parsed.header_bytes.resize(len);
  if (auto st = ReadExactly(in, parsed.header_bytes); !st) return Fail(Wrap(st.error(), "truncated TENV header"));
  auto decoded = DecodeJSON(parsed.header_bytes);
  if (!decoded) return Fail(Wrap(decoded.error(), "invalid TENV header JSON"));
  if (!decoded->is_object()) return Fail("TENV header must be a JSON object");
  TV_RETURN_IF_ERROR(ValidateHeader(*decoded));
  auto canonical = CanonicalJSON(*decoded);
  if (!canonical) return Fail(Wrap(canonical.error(), "canonicalize TENV header"));
  // Extra whitespace, for instance, decodes to the same value but fails here. VerifySignature
  // re-encodes the decoded value, so this equality is what ties the signed message and the digest
  // to the bytes actually read.
  if (*canonical != parsed.header_bytes) return Fail("TENV header bytes are not canonical JSON");
  TV_ASSIGN_OR_RETURN(auto digest, crypto::Sha256(parsed.header_bytes));
  // The decoded value is moved out only now, after validation and canonicalization have finished
  // with it.
  parsed.header = std::move(*decoded);
  parsed.header_sha256 = crypto::ToHex(digest);
  parsed.body = &in;
  return parsed;
}

Status ValidateHeader(const JsonValue& header) {
  // The field-set checks here and below must stay ahead of the lookups that follow, which
  // dereference the member pointers without a null test.
  TV_RETURN_IF_ERROR(kChecks.ExactFields(header, "header",
                                         {"format_version", "envelope_id", "created_at", "issuer", "downloader",
                                          "origin", "content", "crypto", "key", "signature"}));
  // The preamble carries a version too, but only this one lies inside the signed bytes.
  auto version = kChecks.NonnegativeInteger(header.Find("format_version"), "format_version");
  if (!version || *version != 1) return Fail("TENV header format_version must be 1");
  const JsonValue* envelope_id = header.Find("envelope_id");
  if (!envelope_id->is_string() || !ParseUUID(envelope_id->as_string())) {
    return Fail("TENV envelope_id must be a UUID string");
  }
  // Any non-empty text passes; it is not parsed as a time.
  const JsonValue* created_at = header.Find("created_at");
  if (!created_at->is_string() || created_at->as_string().empty()) {
    return Fail("TENV created_at must be a non-empty string");
  }
  TV_RETURN_IF_ERROR(kChecks.Object(header, "issuer", {"base_url", "signing_key_id"}));
  TV_RETURN_IF_ERROR(kChecks.Object(header, "downloader", {"user_id", "username", "email"}));
  TV_RETURN_IF_ERROR(kChecks.Object(header, "origin", {"ip", "user_agent", "request_id"}));
  TV_RETURN_IF_ERROR(
      kChecks.Object(header, "content", {"asset_ids", "asset_count", "plaintext_size", "chunk_count", "payload"}));
  TV_RETURN_IF_ERROR(kChecks.Object(header, "crypto", {"cipher", "chunk_size", "nonce_prefix_b64", "aad_scheme"}));
  TV_RETURN_IF_ERROR(kChecks.Object(header, "key", {"release_endpoint"}));
  TV_ASSIGN_OR_RETURN(const JsonValue* signature, kChecks.Object(header, "signature", {"alg", "key_id", "sig_b64"}));

  // These members only have to be strings, so an empty one passes.
  static constexpr std::pair<std::string_view, std::string_view> kAudit[] = {
      {"issuer", "base_url"}, {"downloader", "username"}, {"downloader", "email"},
      {"origin", "ip"},       {"origin", "user_agent"},   {"origin", "request_id"}};
  for (const auto& [section, field] : kAudit) {
    if (!SectionMember(header, section, field)->is_string()) {
      return Fail(Errorf("TENV {}.{} must be a string", section, field));
    }
  }
  const JsonValue* user_id = SectionMember(header, "downloader", "user_id");
  if (!user_id->is_string() || !ParseUUID(user_id->as_string())) {
    return Fail("TENV downloader.user_id must be a UUID");
  }
  TV_ASSIGN_OR_RETURN(
      int64_t signing_key_id,
      kChecks.NonnegativeInteger(SectionMember(header, "issuer", "signing_key_id"), "issuer.signing_key_id"));
  // The signature section is removed before verification, so its key_id is not itself signed.
  // Requiring it to equal issuer.signing_key_id, which is signed, ties the key choice to the
  // signed content.
  auto key_id = kChecks.NonnegativeInteger(signature->Find("key_id"), "signature.key_id");
  if (!key_id || *key_id != signing_key_id) return Fail("TENV issuer and signature key ids differ");
  if (!IsStringValue(signature->Find("alg"), "Ed25519")) return Fail("TENV signature algorithm must be Ed25519");
  const JsonValue* sig = signature->Find("sig_b64");
  if (!sig->is_string()) return Fail("TENV signature must be base64");
  auto sig_bytes = StrictBase64(sig->as_string());
  if (!sig_bytes || sig_bytes->size() != 64) return Fail("TENV signature must encode 64 bytes");

  const JsonValue* asset_ids = SectionMember(header, "content", "asset_ids");
  if (!asset_ids->is_list() || asset_ids->as_list().empty()) {
    return Fail("TENV content.asset_ids must be a non-empty array");
  }
  // Ids are compared as parsed values, not as text, so two spellings that parse to the same UUID
  // count as a duplicate.
  std::set<Uuid> seen;
  for (const JsonValue& id : asset_ids->as_list()) {
    if (!id.is_string()) return Fail("TENV content.asset_ids must contain UUIDs");
    auto uuid = ParseUUID(id.as_string());
    if (!uuid || !seen.insert(*uuid).second) return Fail("TENV content.asset_ids must contain unique UUIDs");
  }
  auto asset_count = kChecks.NonnegativeInteger(SectionMember(header, "content", "asset_count"), "content.asset_count");
  // The cast is sound because the value is already known to be nonnegative. Three ids need an
  // asset_count of exactly 3, and 0 can't pass since the list is not empty.
  if (!asset_count || static_cast<uint64_t>(*asset_count) != asset_ids->as_list().size()) {
    return Fail("TENV signed asset count does not match asset_ids");
  }
  // This size and the chunk count below need only be nonnegative integers; zero is accepted for
  // both.
  TV_RETURN_IF_ERROR(
      kChecks.NonnegativeInteger(SectionMember(header, "content", "plaintext_size"), "content.plaintext_size"));
  TV_RETURN_IF_ERROR(
      kChecks.NonnegativeInteger(SectionMember(header, "content", "chunk_count"), "content.chunk_count"));
  if (!IsStringValue(SectionMember(header, "content", "payload"), "tar"))
    return Fail("TENV content payload must be tar");
  if (!IsStringValue(SectionMember(header, "crypto", "cipher"), "AES-256-GCM") ||
      !IsStringValue(SectionMember(header, "crypto", "aad_scheme"), "tenv1")) {
    return Fail("unsupported TENV v1 crypto suite");
  }
  auto chunk_size = kChecks.NonnegativeInteger(SectionMember(header, "crypto", "chunk_size"), "crypto.chunk_size");
  // The upper bound is 4294967295 - 16 = 4294967279, which also lets HeaderMetadata narrow the
  // value to 32 bits without loss.
  if (!chunk_size || *chunk_size < 1 || *chunk_size > kTenvMaxChunkSize) {
    return Fail("TENV crypto.chunk_size is out of range");
  }
  const JsonValue* prefix = SectionMember(header, "crypto", "nonce_prefix_b64");
  if (!prefix->is_string()) return Fail("TENV nonce prefix must be base64");
  auto prefix_bytes = StrictBase64(prefix->as_string());
  if (!prefix_bytes || prefix_bytes->size() != 4) return Fail("TENV nonce prefix must encode 4 bytes");
  // The expected path is rebuilt from the parsed id, so it uses FormatUUID's spelling even if
  // envelope_id was written differently. The whole string must match, which rules out an endpoint
  // with a host, a query or another envelope's id. Dereferencing the second parse relies on the
  // check of envelope_id above.
  const std::string want_endpoint = "/api/envelopes/" + FormatUUID(*ParseUUID(envelope_id->as_string())) + "/key/";
  if (!IsStringValue(SectionMember(header, "key", "release_endpoint"), want_endpoint)) {
    return Fail("TENV key release endpoint does not match envelope_id");
  }
  return Ok();
}

Status VerifySignature(const JsonValue& header, const SigningKeyRegistry& registry) {
  TV_RETURN_IF_ERROR(ValidateHeader(header));
  const int64_t key_id = kChecks.HeaderInteger(header, "signature", "key_id");
  // Needed before the cast below: 65536 would wrap to 0 and select the key registered under 0.
  if (key_id > 65535) return Fail("TENV signature key id is out of range");
  const std::vector<uint8_t>* key = registry.Find(static_cast<uint16_t>(key_id));
  // A missing key and one that is not 32 bytes long, the size of an Ed25519 public key, get the
  // same message.
  if (key == nullptr || key->size() != 32) return Fail(Errorf("unknown TENV signing key id {}", key_id));
  auto sig = StrictBase64(kChecks.HeaderString(header, "signature", "sig_b64"));
  if (!sig) return Fail("TENV signature must be base64");  // not reached after ValidateHeader
  // A signature can't cover itself, so the member is dropped from a copy, leaving the caller's
  // header whole.
  JsonValue unsigned_header = header;
  unsigned_header.as_object().erase("signature");
  auto message = CanonicalJSON(unsigned_header);
  if (!message) return Fail(Wrap(message.error(), "canonicalize TENV header"));
  if (!crypto::Ed25519Verify(*key, crypto::Bytes(*message), crypto::Bytes(*sig))) {
    return Fail("TENV header signature verification failed");
  }
  return Ok();
}

Result<HeaderFields> HeaderMetadata(const JsonValue& header) {
  TV_RETURN_IF_ERROR(ValidateHeader(header));
  const int64_t key_id = kChecks.HeaderInteger(header, "signature", "key_id");
  // Repeated from VerifySignature because callers may use this function without it, and the cast
  // below would wrap just the same.
  if (key_id > 65535) return Fail("TENV signature key id is out of range");
  HeaderFields f;
  f.envelope_id = header.Find("envelope_id")->as_string();
  f.key_id = static_cast<uint16_t>(key_id);
  // The narrowing and sign-changing casts here keep their values because ValidateHeader has
  // already bounded chunk_size and refused negative counts.
  f.chunk_size = static_cast<uint32_t>(kChecks.HeaderInteger(header, "crypto", "chunk_size"));
  f.chunk_count = static_cast<uint64_t>(kChecks.HeaderInteger(header, "content", "chunk_count"));
  f.plaintext_size = static_cast<uint64_t>(kChecks.HeaderInteger(header, "content", "plaintext_size"));
  auto prefix = StrictBase64(kChecks.HeaderString(header, "crypto", "nonce_prefix_b64"));
  // Keeps the memcpy within both buffers, whose sizes must agree.
  if (!prefix || prefix->size() != f.nonce_prefix.size()) return Fail("TENV nonce prefix must encode 4 bytes");
  std::memcpy(f.nonce_prefix.data(), prefix->data(), f.nonce_prefix.size());
  return f;
}

}  // namespace tv::envelope
