/*
 * Checks a released content key against the parsed header and hands the decoded key back only when
 * every check has passed. CheckKeyMaterial takes the material as const, so its Base64 texts stay
 * in memory until WipeKeyMaterial clears them.
 */
#include "envelope/key_material.h"

#include "envelope/header_checks.h"

namespace tv::envelope {
void WipeKeyMaterial(api::EnvelopeKeyMaterial& material) {
  crypto::WipeString(material.dek_b64);
  crypto::WipeString(material.nonce_prefix_b64);
}

std::expected<crypto::SecureBytes, MaterialFault> CheckKeyMaterial(const api::EnvelopeKeyMaterial& material,
                                                                   const HeaderFields& header) {
  auto raw = StrictBase64(material.dek_b64);
  if (!raw || raw->size() != 32) {
    if (raw) crypto::WipeString(*raw);
    return std::unexpected(MaterialFault::kKey);
  }
  crypto::SecureBytes key(std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
  // Wiped here so that no return below has to.
  crypto::WipeString(*raw);
  auto nonce = StrictBase64(material.nonce_prefix_b64);
  if (!nonce) return std::unexpected(MaterialFault::kNoncePrefix);
  if (nonce->size() != header.nonce_prefix.size()) return std::unexpected(MaterialFault::kNonceLength);
  uint8_t diff = 0;
  // Equal lengths, checked above, keep the index in range. Differences are ORed together without
  // stopping early: 0x12 against 0x13 leaves diff at 1.
  for (size_t i = 0; i < header.nonce_prefix.size(); ++i) {
    diff |= static_cast<uint8_t>(static_cast<uint8_t>((*nonce)[i]) ^ header.nonce_prefix[i]);
  }
  if (material.envelope_id != header.envelope_id || material.cipher != kTenvCipher ||
      material.chunk_size != header.chunk_size || diff != 0) {
    return std::unexpected(MaterialFault::kMismatch);
  }
  return key;
}

}  // namespace tv::envelope
