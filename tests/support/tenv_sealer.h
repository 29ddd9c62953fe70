// Test-only writers of the sealed formats' pieces: a fixed Ed25519 signing
// key, a tar writer (ustar, pax and GNU long names, hostile members), and a
// TENV sealer with hooks that change the envelope before or after signing,
// respell its header, and add, drop, swap or truncate frames.

#ifndef TOLVENAR_TESTS_SUPPORT_TENV_SEALER_H_
#define TOLVENAR_TESTS_SUPPORT_TENV_SEALER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envelope/canonical_json.h"
#include "envelope/signing_key.h"

namespace tv::testing {

// An Ed25519 key pair made from a fixed seed (`seed` varies it).
class TestSigningKey {
 public:
  explicit TestSigningKey(uint8_t seed = 1);
  const std::vector<uint8_t>& public_key() const { return public_key_; }
  // The 64-byte pure Ed25519 signature of `message`.
  std::string Sign(std::string_view message) const;

 private:
  std::vector<uint8_t> seed_;
  std::vector<uint8_t> public_key_;
};

// One member of a tar archive written by BuildTar.
struct TarMember {
  std::string name = {};
  char type = '0';
  std::string data = {};
  std::string linkname = {};
  // Written into the size field instead of data.size() (the data stays).
  std::optional<int64_t> header_size = {};
  // Extra pax records for this member ("path" here overrides the name).
  std::map<std::string, std::string> pax = {};
  // Put a long name into a GNU "L" member instead of a pax "path" record.
  bool gnu_long_name = false;
};

// The archive of `members`; names longer than 100 bytes go into a pax path
// record (or a GNU long name). `end_blocks` zero blocks close it.
std::string BuildTar(const std::vector<TarMember>& members, int end_blocks = 2);

// One file of the envelope's payload.
struct SealedFile {
  std::string path = {};
  std::string data = {};
  std::string checksum_kind = "sha256";  // "sha256", "blake3" or "" (size only)
};

// Builds TENV files. The defaults give a valid envelope of two files under
// one asset, signed with TestSigningKey() as key id 7; every field can be
// changed before Seal(), and the hooks run in the order they are listed.
class TenvSealer {
 public:
  TenvSealer();

  std::string envelope_id = "3f2b8c1e-9d4a-4b7e-8f61-2a5c0d9e7b13";
  std::vector<std::string> asset_ids = {"a1b2c3d4-e5f6-4789-8abc-def012345678"};
  std::string base_url = "https://platform.example";
  std::string created_at = "2026-12-01T10:00:00Z";
  int64_t key_id = 7;
  std::string key = std::string(32, '\x42');  // the content key
  std::string nonce_prefix = "\x01\x02\x03\x04";
  int64_t chunk_size = 64;
  std::vector<SealedFile> files;
  TestSigningKey signer;

  // The manifest object before it is encoded.
  std::function<void(envelope::JsonValue& manifest)> edit_manifest;
  // The manifest's bytes (for non-canonical spellings).
  std::function<void(std::string& manifest)> edit_manifest_bytes;
  // The tar members (MANIFEST.json first, then one per file).
  std::function<void(std::vector<TarMember>& members)> edit_members;
  // The plaintext tar stream.
  std::function<void(std::string& plaintext)> edit_plaintext;
  // The header before it is signed (its counts are those of the body).
  std::function<void(envelope::JsonValue& header)> edit_before_signing;
  // The signed header.
  std::function<void(envelope::JsonValue& header)> edit_after_signing;
  // The header's bytes as written (for non-canonical spellings).
  std::function<void(std::string& header)> edit_header_bytes;
  // The frames, each its 4-byte length and the sealed chunk.
  std::function<void(std::vector<std::string>& frames)> edit_frames;

  // The whole file.
  std::string Seal() const;
  // The header object Seal() writes (after every header hook).
  envelope::JsonValue SignedHeader() const;
  // Frame `index` of this envelope holding `plaintext`.
  std::string Frame(uint64_t index, std::string_view plaintext) const;
  // A registry that knows the signer under key_id.
  envelope::SigningKeyRegistry Registry() const;
  std::vector<uint8_t> KeyBytes() const { return {key.begin(), key.end()}; }
  // "sha256:<hex>" / "blake3:<hex>" of `data`.
  static std::string Checksum(std::string_view kind, std::string_view data);

 private:
  struct Built {
    envelope::JsonValue header;
    std::string header_bytes;
    std::vector<std::string> frames;
  };
  Built Build() const;
};

// The canonical encoding of a header the sealers build (which cannot fail
// for their values; a failure throws).
std::string SealerCanonical(const envelope::JsonValue& v);

// Appends the low `bytes` bytes of `v`, little-endian.
void AppendLE(std::string& out, uint64_t v, int bytes);

// One frame of either sealed format: the 4-byte length, then the
// AES-256-GCM ciphertext and tag of `plaintext`.
std::string SealFrame(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plaintext);

// "TENV", version, header length and header bytes, then the frames.
std::string TenvFile(std::string_view header_bytes, const std::vector<std::string>& frames, uint16_t version = 1);

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_TENV_SEALER_H_
