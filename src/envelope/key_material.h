// The check of a content key that the platform's key service released for a
// TENV envelope: the material must be well formed and repeat what the signed
// header says, so that a confused or hostile service cannot steer the
// decryption of this file.

#ifndef TOLVENAR_ENVELOPE_KEY_MATERIAL_H_
#define TOLVENAR_ENVELOPE_KEY_MATERIAL_H_

#include <expected>

#include "api/envelope_keys.h"
#include "core/crypto.h"
#include "envelope/tenv_header.h"

namespace tv::envelope {

inline constexpr std::string_view kTenvCipher = "AES-256-GCM";

// Which check of the released material failed, in the order they run.
enum class MaterialFault {
  kKey,          // dek_b64 is not canonical padded Base64 of 32 bytes
  kNoncePrefix,  // nonce_prefix_b64 is not canonical padded Base64
  kNonceLength,  // the nonce prefix is not 4 bytes long
  kMismatch,     // envelope id (byte for byte), cipher, chunk size or nonce
                 // prefix (compared over every byte) differ from the header
};

// The decoded 32-byte content key (wiped when it goes away), or the first
// failed check. No decoded key byte outlives a failure.
std::expected<crypto::SecureBytes, MaterialFault> CheckKeyMaterial(const api::EnvelopeKeyMaterial& material,
                                                                   const HeaderFields& header);

// Overwrites the Base64 texts of the key and the nonce prefix with zeros
// and empties them; a text moved out before is not reached.
void WipeKeyMaterial(api::EnvelopeKeyMaterial& material);

// Wipes a key material when it goes away, on every way out of a scope.
class KeyMaterialWiper {
 public:
  explicit KeyMaterialWiper(api::EnvelopeKeyMaterial& material) : material_(material) {}
  KeyMaterialWiper(const KeyMaterialWiper&) = delete;
  KeyMaterialWiper& operator=(const KeyMaterialWiper&) = delete;
  ~KeyMaterialWiper() { WipeKeyMaterial(material_); }

 private:
  api::EnvelopeKeyMaterial& material_;
};

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_KEY_MATERIAL_H_
