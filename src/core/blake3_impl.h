// Internals of the BLAKE3 hasher shared by its portable and SIMD translation
// units. Not part of the public interface; tests include it to pin a backend.

#ifndef TOLVENAR_CORE_BLAKE3_IMPL_H_
#define TOLVENAR_CORE_BLAKE3_IMPL_H_

#include <cstddef>
#include <cstdint>

#include "core/md5_many.h"

namespace tv::blake3_internal {

inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;
inline constexpr size_t kOutLen = 32;

inline constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Domain flags of the compression function.
enum : uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
};

// Word order of the message in each of the seven rounds: row r is the
// message permutation applied r times.
struct Schedule {
  uint8_t s[7][16];
};
inline constexpr Schedule MakeSchedule() {
  constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule sched{};
  for (int i = 0; i < 16; ++i) sched.s[0][i] = static_cast<uint8_t>(i);
  for (int r = 1; r < 7; ++r) {
    for (int i = 0; i < 16; ++i) sched.s[r][i] = sched.s[r - 1][kPermutation[i]];
  }
  return sched;
}
inline constexpr Schedule kSchedule = MakeSchedule();

// Hashes `n` inputs of `blocks` whole 64-byte blocks each, all under `key`,
// writing the 32-byte chaining value of input i to out + 32 * i. Input i uses
// counter + i when increment_counter is set, else counter. Every block gets
// `flags`; the first also gets flags_start and the last flags_end. Chunks are
// (16 blocks, 0, kChunkStart, kChunkEnd); parents are (1 block, kParent, 0, 0).
// The N-way variants hash exactly N inputs and exist only on x86-64.
struct HashManyArgs {
  size_t blocks;
  const uint32_t* key;
  uint64_t counter;
  bool increment_counter;
  uint8_t flags;
  uint8_t flags_start;
  uint8_t flags_end;
};
void HashOnePortable(const uint8_t* input, const HashManyArgs& a, uint64_t counter, uint8_t* out);
void Hash4Sse41(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out);
void Hash8Avx2(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out);
void Hash16Avx512(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out);
// Two groups of sixteen, interleaved: more independent work per instruction
// stream than one group gives the core.
void Hash32Avx512(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out);
// Hash16Avx512, with a.blocks of md5's blocks run among its instructions
// (a.blocks <= md5.blocks). One MD5 step is a chain of dependent
// instructions that leaves most of the vector units idle; the BLAKE3 rounds
// fill them.
void Hash16Md5Avx512(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out,
                     crypto::md5_internal::Md5Side16& md5);
// Hash8Avx2 with MD5 blocks among its instructions, for a side of eight-lane
// groups (md5.lanes == 8): a.blocks of one group, or a.blocks / 2 of each of
// two groups when lanes above the eighth are active (a.blocks even, and
// md5.blocks at least Md5BlocksPerHash8). The sixteen state words leave no
// registers to spare, so the MD5 state waits in memory between runs of
// steps; still the MD5 chains fill slots the BLAKE3 rounds leave.
void Hash8Md5Avx2(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out,
                  crypto::md5_internal::Md5Side16& md5);
// MD5 blocks of each lane that Hash8Md5Avx2 runs in one call of `blocks`
// BLAKE3 blocks.
inline size_t Md5BlocksPerHash8(const crypto::md5_internal::Md5Side16& md5, size_t blocks) {
  return (md5.active >> 8) != 0 ? blocks / 2 : blocks;
}

// Compresses one block into cv (in place, first 8 output words).
void CompressPortable(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len, uint64_t counter,
                      uint8_t flags);

// The implementations the hasher can run on, slowest first. Each one also
// uses the narrower ones for leftovers.
enum class Backend { kPortable = 0, kSse41 = 1, kAvx2 = 2, kAvx512 = 3 };

// True when this CPU can run `b`.
bool BackendSupported(Backend b);
// The backend in use: the best supported one unless ForceBackend chose another.
Backend ActiveBackend();
// Makes every hasher of the process use `b` (for tests); false, and no change,
// when the CPU cannot run it.
bool ForceBackend(Backend b);

// Hashes n inputs with the active backend, widest batches first.
void HashMany(const uint8_t* const* inputs, size_t n, const HashManyArgs& a, uint8_t* out);

}  // namespace tv::blake3_internal

#endif  // TOLVENAR_CORE_BLAKE3_IMPL_H_
