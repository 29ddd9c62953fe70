// Multi-buffer MD5 over eight lanes with AVX2: register w holds state word w
// of eight inputs.

#include "core/md5_many.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <utility>

#include "core/md5_avx2_step.h"
#include "core/simd.h"

namespace tv::crypto::md5_internal {
namespace {

#define TV_AVX2 __attribute__((target("avx2")))
#define TV_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// The 64 steps.
template <size_t... I>
TV_AVX2_INLINE void Steps(__m256i* s, const __m256i* m, std::index_sequence<I...>) {
  (avx2::Step<I>(s, m), ...);
}

TV_AVX2 void Blocks8(uint32_t* state, const uint8_t* const* ptrs, size_t blocks, uint32_t active) {
  __m256i s[4];
  for (int w = 0; w < 4; ++w) s[w] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 8 * w));
  for (size_t b = 0; b < blocks; ++b) {
    __m256i m[16];
    // Each half loads 32 bytes per lane and transposes them, so that m[j] holds word j of the
    // eight lanes: word 10 of lane 3 comes from byte 40 of its block and lands in m[10].
    for (int g = 0; g < 2; ++g) {
      for (int i = 0; i < 8; ++i) {
        m[8 * g + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptrs[i] + b * 64 + 32 * g));
      }
      simd::Transpose8(m + 8 * g);
    }
    const __m256i saved[4] = {s[0], s[1], s[2], s[3]};
    Steps(s, m, std::make_index_sequence<64>());
    // MD5 adds the state from before the block to the result. As 64 steps turn the four word roles
    // a whole number of times, s[w] is word w again here.
    for (int w = 0; w < 4; ++w) s[w] = _mm256_add_epi32(s[w], saved[w]);
  }
  int bits[8];
  // The masked store writes the lanes whose element has its top bit set, hence -1: active 0b101
  // stores lanes 0 and 2 and drops what the others computed.
  for (int i = 0; i < 8; ++i) bits[i] = (active >> i) & 1 ? -1 : 0;
  const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits));
  for (int w = 0; w < 4; ++w) _mm256_maskstore_epi32(reinterpret_cast<int*>(state + 8 * w), mask, s[w]);
}

}  // namespace

void Md5Blocks8Avx2(uint32_t* state, const uint8_t* const* ptrs, size_t blocks, uint32_t active) {
  Blocks8(state, ptrs, blocks, active);
}

}  // namespace tv::crypto::md5_internal

#endif  // defined(__x86_64__)
