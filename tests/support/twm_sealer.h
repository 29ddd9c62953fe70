// A test issuer of TWM1 watermark records, built on the pieces of the TENV
// sealer (the fixed signing key, the tar writer). The defaults give a valid
// record of a tar payload under one asset, signed with TestSigningKey() as
// key id 7; every field can be changed before Seal(), and the hooks run in
// the order they are listed.

#ifndef TOLVENAR_TESTS_SUPPORT_TWM_SEALER_H_
#define TOLVENAR_TESTS_SUPPORT_TWM_SEALER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "envelope/canonical_json.h"
#include "envelope/signing_key.h"
#include "support/tenv_sealer.h"

namespace tv::testing {

class TwmSealer {
 public:
  TwmSealer();

  std::string record_id = "5d0c7a3e-2b1f-4e8d-9c6a-0f4b3e2d1c9a";
  std::vector<std::string> asset_ids = {"a1b2c3d4-e5f6-4789-8abc-def012345678"};
  std::string base_url = "https://platform.example";
  std::string created_at = "2026-12-01T10:00:00Z";
  std::string mark = "bWFyay1vZi10aGUtZG93bmxvYWRlci0x";  // 24 bytes, unpadded base64url
  int64_t key_id = 7;
  std::string key = std::string(32, '\x5a');  // the content key
  std::string nonce_prefix = "\x09\x08\x07\x06";
  int64_t chunk_size = 100;
  std::string payload_kind = "tar";  // content.payload: "tar" or "raw"
  std::string payload;               // the plaintext (by default a small tar)
  std::string meta = R"({"filename":"report.tar","note":"a<b & c>d"})";
  TestSigningKey signer;

  // The frames (metadata first), each its 4-byte length and sealed chunk;
  // the seal covers what this leaves.
  std::function<void(std::vector<std::string>& frames)> edit_frames;
  // The header before it is signed (its sizes are those of the plaintexts).
  std::function<void(envelope::JsonValue& header)> edit_before_signing;
  // The signed header.
  std::function<void(envelope::JsonValue& header)> edit_after_signing;
  // The header's bytes as written (for non-canonical spellings).
  std::function<void(std::string& header)> edit_header_bytes;

  // The whole file.
  std::string Seal() const;
  // Frame `index` holding `plaintext` under this record's key, nonce and
  // associated data (index 0 is the metadata frame).
  std::string Frame(uint64_t index, std::string_view plaintext) const;
  // A registry that knows the signer under key_id.
  envelope::SigningKeyRegistry Registry() const;
};

// The offset of the seal stub in a record (10 + the header length).
size_t TwmStubOffset(std::string_view record);

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_TWM_SEALER_H_
