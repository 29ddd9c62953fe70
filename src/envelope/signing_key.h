// The platform's envelope signing keys, as listed by its signing-key registry.

#ifndef TOLVENAR_ENVELOPE_SIGNING_KEY_H_
#define TOLVENAR_ENVELOPE_SIGNING_KEY_H_

#include <cstdint>
#include <string>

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

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_SIGNING_KEY_H_
