// MD5 of many independent inputs at once (multi-buffer MD5).
//
// One MD5 is a single chain of dependent steps, so one input cannot use wide
// registers; independent inputs can, one per lane: sixteen at a time with
// AVX-512, eight with AVX2 (chosen at run time), and one OpenSSL hasher per
// input on CPUs with neither. Digests equal OpenSSL's MD5 of each input.

#ifndef TOLVENAR_CORE_MD5_MANY_H_
#define TOLVENAR_CORE_MD5_MANY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/crypto.h"
#include "core/error.h"

namespace tv::crypto {

inline constexpr size_t kMd5BlockLen = 64;

namespace md5_internal {

// Whole MD5 blocks of up to sixteen lanes handed to another kernel to run
// among its own instructions: `blocks` blocks of each lane whose bit is set
// in `active`, lane i's from ptrs[i] on (inactive lanes' ptrs point at
// readable blocks too), through `state`: one group of sixteen lanes in the
// layout of Md5Blocks16Avx512 (lanes == 16), or two groups of eight, each in
// the layout of Md5Blocks8Avx2, the second 32 words on (lanes == 8). A kernel
// that runs k of them advances every ptrs[i] by k blocks and lowers `blocks`
// by k.
struct Md5Side16 {
  uint32_t* state = nullptr;
  const uint8_t* ptrs[16] = {};
  size_t blocks = 0;
  uint32_t active = 0;
  size_t lanes = 16;  // per group
};

}  // namespace md5_internal

// `count` MD5 streams fed side by side. Each Update gives every stream its
// next piece (possibly empty); streams may differ in length. Every piece but
// a stream's last must be a whole number of kMd5BlockLen blocks, so a stream
// that was given a piece of another length takes no more input. Not
// thread-safe; movable.
class Md5Streams {
 public:
  static Result<Md5Streams> Create(size_t count);

  size_t count() const { return count_; }

  // Adds pieces[i] to stream i. Fails, with no stream changed, when
  // pieces.size() != count() or a stream given more input had already
  // ended inside a block.
  // With `run`, the blocks that every non-empty piece has are handed to it
  // as one Md5Side16 first, when there are at most sixteen streams on a
  // SIMD backend (otherwise `run` is not called). `run` may leave some of
  // them; the streams run what it left, and the rest of the pieces,
  // themselves.
  Status Update(std::span<const std::span<const uint8_t>> pieces,
                const std::function<void(md5_internal::Md5Side16&)>& run = nullptr);

  // The digests of the streams, in order. Ends the streams: Update and
  // Finalize fail afterwards.
  Result<std::vector<Md5Digest>> Finalize();

 private:
  Md5Streams() = default;
  // Runs blocks[i] whole blocks from ptrs[i] through stream i of group g.
  void RunGroup(size_t g, const uint8_t* const* ptrs, const size_t* blocks);

  size_t count_ = 0;
  size_t lanes_ = 1;  // streams per SIMD group; 1 on the OpenSSL path
  bool finished_ = false;
  // SIMD path: per group of lanes_ streams, word w of stream (g, i) at
  // state_[(g * 4 + w) * lanes_ + i].
  std::vector<uint32_t> state_;
  std::vector<uint64_t> length_;                  // bytes added per stream
  std::vector<std::array<uint8_t, 64>> partial_;  // a stream's last partial block
  std::vector<Md5Hasher> openssl_;                // OpenSSL path
};

// The MD5 digest of each input, in order.
Result<std::vector<Md5Digest>> Md5Many(std::span<const std::span<const uint8_t>> inputs);

namespace md5_internal {

// The implementations, narrowest first.
enum class Backend { kOpenSsl = 0, kAvx2 = 1, kAvx512 = 2 };

// True when this CPU can run `b`.
bool BackendSupported(Backend b);
// The backend new Md5Streams use: the best supported unless ForceBackend chose another.
Backend ActiveBackend();
// Makes new Md5Streams use `b` (for tests and benchmarks); false, and no
// change, when the CPU cannot run it.
bool ForceBackend(Backend b);

// Runs `blocks` 64-byte blocks of each lane whose bit is set in `active`
// through its MD5 state: lane i reads ptrs[i] onwards (inactive lanes' ptrs
// must still point at `blocks` readable blocks) and word w of its state is
// state[w * N + i]. Inactive lanes' state is left as it is.
void Md5Blocks16Avx512(uint32_t* state, const uint8_t* const* ptrs, size_t blocks, uint32_t active);
void Md5Blocks8Avx2(uint32_t* state, const uint8_t* const* ptrs, size_t blocks, uint32_t active);

// The sine-derived additive constants and the rotation of each of the 64
// steps, and the message word each step reads.
inline constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
inline constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr int Rotation(int step) { return kShift[step / 16][step % 4]; }
constexpr int MessageWord(int step) {
  const int r = step / 16, i = step % 16;
  return r == 0 ? i : r == 1 ? (5 * i + 1) % 16 : r == 2 ? (3 * i + 5) % 16 : (7 * i) % 16;
}
inline constexpr uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

}  // namespace md5_internal
}  // namespace tv::crypto

#endif  // TOLVENAR_CORE_MD5_MANY_H_
