// The platform's envelope signing keys, as listed by its signing-key registry.

#ifndef TOLVENAR_ENVELOPE_SIGNING_KEY_H_
#define TOLVENAR_ENVELOPE_SIGNING_KEY_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"

namespace tv::envelope {

// One entry of the registry list; a key_id outside 0..65535 does not decode.
struct SigningKey {
  uint16_t key_id = 0;
  std::string alg;
  std::string public_key_b64;
  std::string status;
};
TV_JSON_RECORD(SigningKey, TV_FIELD(key_id), TV_FIELD(alg), TV_FIELD(public_key_b64), TV_FIELD(status));

// The public keys that header signatures are checked against: key id to an
// Ed25519 public key. Built from the platform's validated signing-key list;
// read only once built, so any number of tasks may read it at once.
class SigningKeyRegistry {
 public:
  // Sets the public key of `key_id` (a later Add replaces an earlier one).
  void Add(uint16_t key_id, std::span<const uint8_t> public_key) {
    keys_[key_id].assign(public_key.begin(), public_key.end());
  }

  // The public key of `key_id`, or nullptr when the registry has none.
  const std::vector<uint8_t>* Find(uint16_t key_id) const {
    auto it = keys_.find(key_id);
    return it == keys_.end() ? nullptr : &it->second;
  }

  bool empty() const { return keys_.empty(); }

 private:
  std::map<uint16_t, std::vector<uint8_t>> keys_;
};

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_SIGNING_KEY_H_
