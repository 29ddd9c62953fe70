// BLAKE3 hashing: unkeyed mode with the 256-bit output.
//
// Blake3Hasher takes input in pieces of any size and gives the same digest as
// one call over the whole input. Long inputs are hashed many chunks at a time
// with the widest SIMD instructions the CPU offers (chosen at run time).

#ifndef TOLVENAR_CORE_BLAKE3_H_
#define TOLVENAR_CORE_BLAKE3_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tv {

using Blake3Digest = std::array<uint8_t, 32>;

// Streaming BLAKE3 hasher. Not thread-safe; copyable (a copy continues from
// the same state).
class Blake3Hasher {
 public:
  Blake3Hasher();

  // Adds bytes to the input.
  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);

  // The digest of everything added so far. Does not change the state: more
  // input may follow and Finalize may be called again.
  Blake3Digest Finalize() const;

  // Starts over with empty input.
  void Reset();

 private:
  // The chunk being filled: its chaining value, the bytes of its last
  // (possibly partial) block and how many blocks were compressed before it.
  struct ChunkState {
    uint32_t cv[8];
    uint64_t counter;  // index of the chunk in the input
    uint8_t block[64];
    uint8_t block_len;
    uint8_t blocks_compressed;
    size_t Len() const { return size_t{blocks_compressed} * 64 + block_len; }
  };

  void ResetChunk(uint64_t counter);
  // Appends to the current chunk; the caller keeps the total within 1024 bytes.
  void ChunkUpdate(const uint8_t* data, size_t len);
  // Adds the chaining value of a finished subtree of 2^level chunks that ends
  // with chunk total_chunks - 1, merging finished siblings on the stack.
  void PushSubtree(const uint32_t cv[8], int level, uint64_t total_chunks);
  // Hashes `n` whole chunks at the position of the current (empty) chunk.
  void HashWholeChunks(const uint8_t* data, size_t n);

  ChunkState chunk_;
  // Chaining values of finished subtrees, largest first: one per set bit of
  // the count of finished chunks.
  uint32_t stack_[54][8];
  uint8_t stack_len_;
};

// One-shot digests.
Blake3Digest Blake3(std::span<const uint8_t> data);
Blake3Digest Blake3(std::string_view data);

// 64 lower-case hexadecimal digits of a digest, and of the digest of `data`.
std::string Blake3Hex(const Blake3Digest& digest);
std::string Blake3Hex(std::string_view data);

}  // namespace tv

#endif  // TOLVENAR_CORE_BLAKE3_H_
