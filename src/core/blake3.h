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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/md5_many.h"

namespace tv {

using Blake3Digest = std::array<uint8_t, 32>;

// Inputs split into chunks of this many bytes, the leaves of the hash tree.
inline constexpr size_t kBlake3ChunkLen = 1024;

class Blake3Part;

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

  // Adds the bytes of a part hashed on its own, as Update(bytes) would.
  // Fails, changing nothing, unless the input so far is exactly the bytes
  // before part.offset(); so parts go in file order, and a part that ends
  // inside a chunk can only be the last.
  Status AppendPart(const Blake3Part& part);

 private:
  friend class Blake3Part;

  // The chunk being filled: its chaining value, the bytes of its last
  // (possibly partial) block and how many blocks were compressed before it.
  struct ChunkState {
    uint32_t cv[8];
    uint64_t counter;  // index of the chunk in the input
    uint8_t block[64];
    uint8_t block_len;
    uint8_t blocks_compressed;
    size_t Len() const { return size_t{blocks_compressed} * 64 + block_len; }
    void Reset(uint64_t chunk_counter);
    // Appends bytes; the caller keeps the total within kBlake3ChunkLen.
    void Update(const uint8_t* data, size_t len);
    // The chaining value of the chunk as it stands, as a non-root node.
    void ChainingValue(uint32_t out[8]) const;
  };

  // Adds the chaining value of a finished subtree that starts with chunk
  // `first_chunk`, after merging the stack down to that position.
  void PushSubtree(const uint32_t cv[8], uint64_t first_chunk);
  // Merges finished siblings on the stack until it holds one value per set
  // bit of `chunks`, the count of chunks before the next value.
  void MergeStack(uint64_t chunks);
  // Hashes `n` whole chunks at the position of the current (empty) chunk.
  void HashWholeChunks(const uint8_t* data, size_t n);

  ChunkState chunk_;
  // Chaining values of finished subtrees, largest first. Merging is lazy: a
  // value joins its left sibling only when input after it arrives, so the
  // last subtree's halves stay apart until then and the root can be built
  // from them. With the chunk empty and input taken, the stack holds at
  // least two values.
  uint32_t stack_[55][8];
  uint8_t stack_len_;
};

// The hash of one part of a longer input, taken on its own (on any thread,
// in any order) and joined with the others' in file order by
// Blake3Hasher::AppendPart, giving the digest of the whole input:
//
//   Blake3Hasher h;
//   for (const Blake3Part& p : parts_in_order) TV_RETURN_IF_ERROR(h.AppendPart(p));
//   Blake3Digest d = h.Finalize();
//
// A part starts at a multiple of kBlake3ChunkLen and, unless it is the last
// part, also ends at one (any part size in whole KiB or MiB qualifies); it
// holds the chaining values of the whole subtrees of the input's tree that it
// covers, about two per bit of its chunk count, plus its last chunk unhashed
// at the end (one block), since only the whole input decides whether that
// chunk is the root. Copyable.
class Blake3Part {
 public:
  // Hashes `data`, the bytes of the input from `offset`. Fails when offset
  // is not a multiple of kBlake3ChunkLen.
  static Result<Blake3Part> Hash(uint64_t offset, std::span<const uint8_t> data);

  uint64_t offset() const { return offset_; }
  uint64_t size() const { return size_; }

 private:
  friend class Blake3Hasher;
  struct Subtree {
    uint32_t cv[8];
    uint64_t first_chunk;
    int level;  // of 2^level chunks
  };

  friend class Blake3PartHasher;

  Blake3Part() = default;
  // Appends a subtree, joining it with its left sibling when that is last.
  void Add(const uint32_t cv[8], uint64_t first_chunk, int level);

  uint64_t offset_ = 0;
  uint64_t size_ = 0;
  std::vector<Subtree> subtrees_;    // left to right, before the last chunk
  Blake3Hasher::ChunkState last_{};  // the last chunk; empty for an empty part
};

// Blake3Part::Hash for a part whose bytes come in pieces of any sizes, as
// from a socket: Finish gives the part that Blake3Part::Hash would give for
// the pieces joined. Whole chunks go through the SIMD kernels in batches of
// kBatch chunks aligned in the input, which fill the widest kernels, and
// their chaining values are joined into subtrees a group of kGroup aligned
// chunks at a time, so that small or odd pieces cost little more than one
// large one. The bytes after the last batch boundary are held back, copied:
// those of a batch not yet whole, and a whole batch until more input shows
// that its last chunk is not the part's last (which a hasher told the part's
// size knows at once). So pieces of whole batches, aligned in the input, of a
// part of known size are hashed where they lie. Not thread-safe; copyable.
//
//   TV_ASSIGN_OR_RETURN(Blake3PartHasher h, Blake3PartHasher::Start(offset));
//   for (auto piece : pieces) h.Update(piece);
//   Blake3Part part = h.Finish();
class Blake3PartHasher {
 public:
  // Chunks whose chaining values are joined together.
  static constexpr size_t kGroup = 256;
  // Chunks hashed together, at least the widest kernel's lanes.
  static constexpr size_t kBatch = 32;

  // A hasher of the part that starts at byte `offset` of the input; with
  // `size`, of a part of exactly that many bytes, and then Finish gives the
  // part only once they are all in (before, what it gives is not the part of
  // the bytes so far). Fails when offset is not a multiple of kBlake3ChunkLen.
  static Result<Blake3PartHasher> Start(uint64_t offset, std::optional<uint64_t> size = std::nullopt);

  // Adds the next bytes of the part. With `md5`, runs blocks of it inside
  // the BLAKE3 kernels while both have work and this CPU has the kernel
  // for the side's lanes: with AVX-512, one block of each of sixteen lanes
  // per BLAKE3 block of sixteen chunks; with AVX2, one block of each of
  // eight lanes per BLAKE3 block of eight chunks. May run none of them.
  void Update(std::span<const uint8_t> data, crypto::md5_internal::Md5Side16* md5 = nullptr);
  void Update(std::string_view data);

  // The part of everything added since Start. Does not change the state:
  // more input may follow and Finish may be called again.
  Blake3Part Finish() const;

  uint64_t offset() const { return part_.offset_; }
  // Bytes added so far.
  uint64_t size() const { return part_.size_; }

 private:
  Blake3PartHasher() = default;
  // Hashes `count` whole chunks at `p`, the next of the part, as leaves,
  // with blocks of md5 among them as Update says.
  void HashChunks(const uint8_t* p, size_t count, crypto::md5_internal::Md5Side16* md5 = nullptr);
  // Joins the chaining values held into the part's subtrees.
  void ReduceGroup();

  Blake3Part part_;                   // the subtrees finished so far
  std::optional<uint64_t> expected_;  // the part's size, when told
  uint64_t cv_start_ = 0;             // index in the input of the chunk of cvs_[0]
  size_t cv_count_ = 0;               // chaining values in cvs_; the bytes in tail_ follow them
  size_t tail_len_ = 0;               // bytes in tail_
  alignas(64) uint8_t cvs_[kGroup * 32] = {};
  uint8_t tail_[kBatch * kBlake3ChunkLen] = {};  // the bytes not yet hashed
};

// One-shot digests.
Blake3Digest Blake3(std::span<const uint8_t> data);
Blake3Digest Blake3(std::string_view data);

// 64 lower-case hexadecimal digits of a digest, and of the digest of `data`.
std::string Blake3Hex(const Blake3Digest& digest);
std::string Blake3Hex(std::string_view data);

}  // namespace tv

#endif  // TOLVENAR_CORE_BLAKE3_H_
