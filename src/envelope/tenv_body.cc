/*
 * Turns the framed body that follows a TENV header into counts or into plaintext. ReadFrameLength
 * is the one parser of frame lengths: WalkBody uses it to count frames without a key, and
 * DecryptReader uses it to load, open and hand on one chunk at a time. Both compare the totals
 * they gather with the header's counts, which is why Inspect verifies the signature before it
 * walks. DecryptReader works on demand: Read calls LoadChunk whenever its buffer is used up, and
 * LoadChunk either refills the buffer or ends the stream through finished_ and terminal_err_.
 */
#include "envelope/tenv_body.h"

#include <algorithm>
#include <cstring>

namespace tv::envelope {
namespace {

constexpr size_t kTagLen = crypto::kAesGcmTagLen;

// Writes the least significant byte first whatever the host's byte order: 258 becomes 02 01 and
// six zero bytes.
void StoreU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

Result<std::optional<uint32_t>> ReadFrameLength(ByteReader& body, uint32_t chunk_size) {
  unsigned char b[4];
  auto st = ReadExactly(body, std::span<char>(reinterpret_cast<char*>(b), 4));
  if (!st) {
    if (st.error() == ErrEOF()) return std::nullopt;
    return Fail(Wrap(st.error(), "truncated TENV chunk frame length"));
  }
  // The last byte is widened first because a promoted int shifted by 24 could reach the sign bit.
  // The hex bytes 10 00 01 00 give 16 + 65536 = 65552, exactly the upper limit for a chunk_size of
  // 65536.
  const uint32_t len = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  // The sum is taken in 64 bits so that a chunk_size near the top of uint32_t cannot wrap and
  // shrink the limit. The lower bound keeps the later subtraction of kTagLen from underflowing.
  if (len < kTagLen || uint64_t{len} > uint64_t{chunk_size} + kTagLen) {
    return Fail(Errorf("TENV chunk ciphertext length {} is out of range", len));
  }
  return len;
}

Result<BodyCounts> WalkBody(ByteReader& body, const JsonValue& header) {
  const auto chunk_size = static_cast<uint32_t>(kTenvChecks.HeaderInteger(header, "crypto", "chunk_size"));
  const auto want_count = static_cast<uint64_t>(kTenvChecks.HeaderInteger(header, "content", "chunk_count"));
  const auto want_size = static_cast<uint64_t>(kTenvChecks.HeaderInteger(header, "content", "plaintext_size"));
  BodyCounts counts;
  for (;;) {
    TV_ASSIGN_OR_RETURN(auto len, ReadFrameLength(body, chunk_size));
    if (!len) break;
    if (auto st = Skip(body, *len); !st) return Fail(Wrap(st.error(), "truncated TENV chunk ciphertext"));
    counts.plaintext_bytes += *len - kTagLen;
    ++counts.frames;
  }
  if (counts.frames != want_count) {
    return Fail(Errorf("signed TENV chunk count {} does not match body count {}", want_count, counts.frames));
  }
  if (counts.plaintext_bytes != want_size) {
    return Fail(
        Errorf("signed TENV plaintext size {} does not match framed size {}", want_size, counts.plaintext_bytes));
  }
  return counts;
}

Result<Inspection> Inspect(ByteReader& in, const SigningKeyRegistry& registry, bool walk) {
  Inspection out;
  TV_ASSIGN_OR_RETURN(out.parsed, Parse(in));
  TV_RETURN_IF_ERROR(VerifySignature(out.parsed.header, registry));
  if (walk) {
    TV_ASSIGN_OR_RETURN(out.counts, WalkBody(*out.parsed.body, out.parsed.header));
  }
  return out;
}

Result<std::unique_ptr<DecryptReader>> DecryptReader::Open(ByteReader& body, const JsonValue& header,
                                                           std::span<const uint8_t> key) {
  if (key.size() != crypto::kAesGcmKeyLen) return Fail("TENV AES-256-GCM key must be 32 bytes");
  const int64_t chunk_size = kTenvChecks.HeaderInteger(header, "crypto", "chunk_size");
  // A frame is held whole in sealed_ and its plaintext in plain_, so this limit bounds the memory
  // a header can demand. It also makes the narrowing to uint32_t below lossless.
  if (chunk_size > int64_t{kTenvMaxReaderChunkSize}) {
    return Fail(Errorf("TENV chunk_size {} exceeds the CLI safety limit", chunk_size));
  }
  auto aead = crypto::Aes256GcmOpener::Create(key);
  if (!aead) return Fail(Wrap(aead.error(), "initialize TENV AES cipher"));
  const JsonValue* id = header.Find("envelope_id");
  auto envelope_id = id != nullptr && id->is_string() ? ParseUUID(id->as_string()) : std::nullopt;
  if (!envelope_id) return Fail("invalid signed TENV envelope id");
  auto prefix = StrictBase64(kTenvChecks.HeaderString(header, "crypto", "nonce_prefix_b64"));
  if (!prefix || prefix->size() != 4) return Fail("invalid signed TENV nonce prefix");

  std::unique_ptr<DecryptReader> r(new DecryptReader(body, std::move(*aead)));
  r->envelope_id_ = *envelope_id;
  std::memcpy(r->nonce_prefix_.data(), prefix->data(), 4);
  r->chunk_size_ = static_cast<uint32_t>(chunk_size);
  r->expected_count_ = static_cast<uint64_t>(kTenvChecks.HeaderInteger(header, "content", "chunk_count"));
  r->expected_size_ = static_cast<uint64_t>(kTenvChecks.HeaderInteger(header, "content", "plaintext_size"));
  return r;
}

DecryptReader::~DecryptReader() { crypto::Wipe(plain_); }

Result<size_t> DecryptReader::Read(std::span<char> buf) {
  // This loops because a frame of exactly 16 bytes opens to an empty chunk, and returning 0 for it
  // would look like the end of data.
  while (plain_pos_ == plain_.size()) {
    if (!finished_) {
      LoadChunk();
      continue;
    }
    if (terminal_err_) {
      Error err = std::move(*terminal_err_);
      terminal_err_.reset();
      return Fail(std::move(err));
    }
    return 0;
  }
  const size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
  std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
  plain_pos_ += n;
  return n;
}

// Leaves the buffer empty with plain_pos_ at 0, so the loop in Read goes on to the stored error
// instead of handing on old bytes.
void DecryptReader::Terminate(Error err) {
  finished_ = true;
  terminal_err_ = std::move(err);
  crypto::Wipe(plain_);
  plain_.clear();
  plain_pos_ = 0;
}

void DecryptReader::LoadChunk() {
  auto len = ReadFrameLength(body_, chunk_size_);
  if (!len) return Terminate(len.error());
  if (!*len) {
    // index_ advances once per opened chunk, so here it is the number of frames read. A body cut
    // at a frame border looks like a normal end to ReadFrameLength and is caught only by these
    // comparisons.
    if (index_ != expected_count_) {
      return Terminate(Errorf("signed TENV chunk count {} does not match body count {}", expected_count_, index_));
    }
    if (total_ != expected_size_) {
      return Terminate(
          Errorf("signed TENV plaintext size {} does not match decrypted size {}", expected_size_, total_));
    }
    finished_ = true;
    crypto::Wipe(plain_);
    plain_.clear();
    plain_pos_ = 0;
    return;
  }
  sealed_.resize(**len);
  // The length has been read already, so an end of input here means a cut frame even if no
  // ciphertext byte arrived. ErrEOF is replaced so that it cannot pass for a normal end.
  if (auto st = ReadExactly(body_, std::span<char>(reinterpret_cast<char*>(sealed_.data()), sealed_.size())); !st) {
    return Terminate(Wrap(st.error() == ErrEOF() ? ErrUnexpectedEOF() : st.error(), "truncated TENV chunk ciphertext"));
  }
  uint8_t nonce[crypto::kAesGcmNonceLen];
  std::memcpy(nonce, nonce_prefix_.data(), 4);
  // The index is the reader's own count and is not read from the frame. It fills nonce bytes 4 to
  // 11 and, below, bytes 21 to 28 of the additional data (5 + 16 = 21).
  StoreU64(nonce + 4, index_);
  uint8_t aad[5 + 16 + 8];
  std::memcpy(aad, "tenv1", 5);
  std::memcpy(aad + 5, envelope_id_.data(), 16);
  StoreU64(aad + 21, index_);
  // Clears the previous chunk before resize, which may move the vector and free the old storage
  // with its contents still in it.
  crypto::Wipe(plain_);
  plain_.resize(sealed_.size() - kTagLen);
  plain_pos_ = 0;
  if (!aead_.Open(nonce, aad, sealed_, plain_)) {
    return Terminate(Errorf("TENV chunk {} authentication failed", index_));
  }
  total_ += plain_.size();
  ++index_;
}

}  // namespace tv::envelope
