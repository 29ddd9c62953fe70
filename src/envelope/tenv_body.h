// TENV envelopes: the body of AES-256-GCM frames after the header.
//
// Frame (integers little-endian): length C (u32, 16..chunk size + 16), then
// C bytes: the ciphertext of chunk i followed by its 16-byte tag. Chunk i
// (counted from 0 in file order) is sealed under the content key with the
// nonce prefix(4) || u64le(i) and the additional data "tenv1" || the 16-byte
// envelope id || u64le(i), so a frame moved, repeated or taken from another
// envelope does not authenticate. There is no end frame: the body is valid
// when it has exactly content.chunk_count frames whose plaintexts add up to
// content.plaintext_size.

#ifndef TOLVENAR_ENVELOPE_TENV_BODY_H_
#define TOLVENAR_ENVELOPE_TENV_BODY_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/crypto.h"
#include "core/error.h"
#include "envelope/byte_reader.h"
#include "envelope/canonical_json.h"
#include "envelope/header_checks.h"
#include "envelope/signing_key.h"
#include "envelope/tenv_header.h"

namespace tv::envelope {

// The largest chunk size the decrypting reader accepts (one chunk of
// plaintext is held at a time); the header allows more.
inline constexpr uint32_t kTenvMaxReaderChunkSize = 64 << 20;

// Reads one frame length: nullopt at the end of the body (no byte left);
// "truncated TENV chunk frame length: %w" when the body ends inside the 4
// bytes or the read fails; "TENV chunk ciphertext length %d is out of range"
// outside 16..chunk_size + 16.
Result<std::optional<uint32_t>> ReadFrameLength(ByteReader& body, uint32_t chunk_size);

struct BodyCounts {
  uint64_t frames = 0;
  uint64_t plaintext_bytes = 0;
};

// Walks the frames of a validated header's body without a key and without
// keeping the ciphertext; checks the frame count ("signed TENV chunk count
// %d does not match body count %d") and then the plaintext size ("signed
// TENV plaintext size %d does not match framed size %d"); a short frame is
// "truncated TENV chunk ciphertext: %w". Proves the structure only: no chunk
// is authenticated.
Result<BodyCounts> WalkBody(ByteReader& body, const JsonValue& header);

// Parse and VerifySignature of the file read from `in`; with `walk`, also
// WalkBody on the rest (else the counts are 0 and the body is left unread).
struct Inspection {
  Parsed parsed;
  BodyCounts counts;
};
Result<Inspection> Inspect(ByteReader& in, const SigningKeyRegistry& registry, bool walk);

// The plaintext of a body, one authenticated chunk at a time: no byte of a
// chunk is handed on before its tag verified. The end of data is reported
// only when the chunk count and plaintext size match the header; otherwise
// the reader fails at the end of the body ("signed TENV chunk count %d does
// not match body count %d", "signed TENV plaintext size %d does not match
// decrypted size %d"), so a consumer must read to the end before it trusts
// the plaintext. A chunk that does not open fails with "TENV chunk %d
// authentication failed". A failure is reported once; every later read
// reports the end of data.
//
// The reader keeps `body` and the key schedule (wiped when the reader goes
// away), not the key itself: the caller owns and wipes the key.
class DecryptReader : public ByteReader {
 public:
  // Checks, in order: "TENV AES-256-GCM key must be 32 bytes", "TENV
  // chunk_size %d exceeds the CLI safety limit" (above 64 MiB), "initialize
  // TENV AES cipher: %w", "invalid signed TENV envelope id", "invalid signed
  // TENV nonce prefix". `header` must have passed ValidateHeader.
  static Result<std::unique_ptr<DecryptReader>> Open(ByteReader& body, const JsonValue& header,
                                                     std::span<const uint8_t> key);

  Result<size_t> Read(std::span<char> buf) override;
  ~DecryptReader() override;

 private:
  DecryptReader(ByteReader& body, crypto::Aes256GcmOpener aead) : body_(body), aead_(std::move(aead)) {}
  // Reads, authenticates and buffers the next chunk, or finishes.
  void LoadChunk();
  void Terminate(Error err);

  ByteReader& body_;
  crypto::Aes256GcmOpener aead_;
  Uuid envelope_id_{};
  std::array<uint8_t, 4> nonce_prefix_{};
  uint32_t chunk_size_ = 0;
  uint64_t expected_count_ = 0;
  uint64_t expected_size_ = 0;
  uint64_t index_ = 0;
  uint64_t total_ = 0;
  std::vector<uint8_t> sealed_;  // the current frame as read
  std::vector<uint8_t> plain_;   // the current chunk's plaintext
  size_t plain_pos_ = 0;         // bytes of plain_ already handed on
  std::optional<Error> terminal_err_;
  bool finished_ = false;
};

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_TENV_BODY_H_
