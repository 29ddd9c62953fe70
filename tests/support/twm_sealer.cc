/*
 * Seals a record that carries its own content key in masked form. Metadata and payload chunks
 * become frames; the digest of all frames yields a mask, and the key XORed with it is the 32-byte
 * stub written before them. The header comes last, because it holds a hash over stub and frames,
 * and is then signed. Frame edits therefore reach both the stub and that hash, while the header's
 * sizes and chunk count still describe the unedited plaintexts.
 */
#include "support/twm_sealer.h"

#include <stdexcept>

#include "core/crypto.h"
#include "core/encoding.h"
#include "envelope/header_checks.h"
#include "watermark/twm_constants.h"

namespace tv::testing {
namespace {

using envelope::JsonValue;

JsonValue Str(std::string s) { return JsonValue(std::move(s)); }
JsonValue Int(int64_t n) { return JsonValue::Integer(n); }

std::string RecordIdBytes(const std::string& record_id) {
  auto id = envelope::ParseUUID(record_id);
  // An id that does not parse becomes 16 zero bytes, which keeps the associated data at its usual
  // length.
  return id ? std::string(reinterpret_cast<const char*>(id->data()), id->size()) : std::string(16, '\0');
}

}  // namespace

TwmSealer::TwmSealer() {
  // The tar takes 3584 bytes: one block for the directory, two for each file and two to close. In
  // chunks of 100 that is 36 payload frames, the last of 84 bytes.
  payload = BuildTar({{.name = "report/", .type = '5'},
                      {.name = "report/summary.txt", .data = "all figures final\n"},
                      {.name = "report/data/values.csv", .data = std::string(150, 'v')}});
}

std::string TwmSealer::Frame(uint64_t index, std::string_view plaintext) const {
  std::string nonce = nonce_prefix;
  AppendLE(nonce, index, 8);
  std::string aad(watermark::kAadScheme);
  aad += RecordIdBytes(record_id);
  if (index == 0) {
    aad += watermark::kMetadataLabel;
  } else {
    // Payload chunks count from 0 here but from 1 in the nonce, as the metadata frame uses nonce
    // index 0. Frame 1 thus carries chunk number 0.
    AppendLE(aad, index - 1, 8);
  }
  return SealFrame(key, nonce, aad, plaintext);
}

std::string TwmSealer::Seal() const {
  std::vector<std::string> frames{Frame(0, meta)};
  for (size_t pos = 0; pos < payload.size(); pos += static_cast<size_t>(chunk_size)) {
    frames.push_back(Frame(frames.size(), std::string_view(payload).substr(pos, chunk_size)));
  }
  // Taken before edit_frames, and without the metadata frame; an empty payload gives 0.
  const int64_t chunk_count = static_cast<int64_t>(frames.size()) - 1;
  if (edit_frames) edit_frames(frames);
  std::string body;
  for (const std::string& f : frames) body += f;

  auto body_digest = crypto::Sha256(body);
  auto mask = crypto::HkdfSha256(*body_digest, crypto::Bytes(RecordIdBytes(record_id)),
                                 crypto::Bytes(watermark::kKeyDerivationLabel), 32);
  if (!mask) throw std::runtime_error("twm sealer: hkdf");
  std::string stub(32, '\0');
  // XOR with the same mask restores the key: 5a with mask byte 0f is stored as 55, and 55 with 0f
  // is 5a again. One changed body byte gives another digest, so another mask and a wrong key.
  // `key` must hold at least 32 bytes.
  for (size_t i = 0; i < stub.size(); ++i) stub[i] = static_cast<char>(key[i] ^ mask->data()[i]);
  const std::string seal = crypto::ToHex(*crypto::Sha256(stub + body));

  JsonValue::List ids;
  for (const std::string& id : asset_ids) ids.push_back(Str(id));
  JsonValue header(JsonValue::Object{
      {"format_version", Int(1)},
      {"record_id", Str(record_id)},
      {"created_at", Str(created_at)},
      {"issuer", JsonValue(JsonValue::Object{{"base_url", Str(base_url)}, {"signing_key_id", Int(key_id)}})},
      {"mark", Str(mark)},
      {"content", JsonValue(JsonValue::Object{{"asset_ids", JsonValue(std::move(ids))},
                                              {"asset_count", Int(static_cast<int64_t>(asset_ids.size()))},
                                              {"meta_size", Int(static_cast<int64_t>(meta.size()))},
                                              {"payload_size", Int(static_cast<int64_t>(payload.size()))},
                                              {"chunk_count", Int(chunk_count)},
                                              {"payload", Str(payload_kind)},
                                              {"seal_sha256", Str(seal)}})},
      {"crypto", JsonValue(JsonValue::Object{{"cipher", Str("AES-256-GCM")},
                                             {"kdf", Str("HKDF-SHA256")},
                                             {"seal", Str("aont-sha256")},
                                             {"chunk_size", Int(chunk_size)},
                                             {"nonce_prefix_b64", Str(Base64Encode(nonce_prefix))},
                                             {"aad_scheme", Str("twm1")}})},
  });
  if (edit_before_signing) edit_before_signing(header);
  const std::string sig = signer.Sign(SealerCanonical(header));
  header.as_object()["signature"] = JsonValue(
      JsonValue::Object{{"alg", Str("Ed25519")}, {"key_id", Int(key_id)}, {"sig_b64", Str(Base64Encode(sig))}});
  if (edit_after_signing) edit_after_signing(header);
  // Strict canonical form, so a value planted by edit_after_signing must be one that CanonicalJSON
  // accepts, or this throws. Other spellings go through edit_header_bytes.
  std::string header_bytes = SealerCanonical(header);
  if (edit_header_bytes) edit_header_bytes(header_bytes);

  std::string out = "TWM1";
  AppendLE(out, 1, 2);
  AppendLE(out, header_bytes.size(), 4);
  return out + header_bytes + stub + body;
}

envelope::SigningKeyRegistry TwmSealer::Registry() const {
  envelope::SigningKeyRegistry r;
  r.Add(static_cast<uint16_t>(key_id), signer.public_key());
  return r;
}

size_t TwmStubOffset(std::string_view record) {
  uint32_t len = 0;
  // Reads the little-endian length at bytes 6 to 9, highest byte first: 2c 01 00 00 gives 300, so
  // the stub starts at 310. The record must hold at least 10 bytes.
  for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(record[6 + i]);
  return 10 + len;
}

}  // namespace tv::testing
