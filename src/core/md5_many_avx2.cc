// Multi-buffer MD5 over eight lanes with AVX2: register w holds state word w
// of eight inputs.

#include "core/md5_many.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <utility>

#include "core/simd.h"

namespace tv::crypto::md5_internal {
namespace {

#define TV_AVX2 __attribute__((target("avx2")))
#define TV_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

template <int R>
TV_AVX2_INLINE __m256i RoundFunction(__m256i b, __m256i c, __m256i d) {
  if constexpr (R == 0) return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));  // b ? c : d
  if constexpr (R == 1) return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));  // d ? b : c
  if constexpr (R == 2) return _mm256_xor_si256(_mm256_xor_si256(b, c), d);
  return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));  // c ^ (b | ~d)
}

// One step: a = b + ((a + f(b, c, d) + K + M) <<< s).
template <int I>
TV_AVX2_INLINE void Step(__m256i& a, __m256i b, __m256i c, __m256i d, const __m256i* m) {
  // K broadcast straight from memory, written out because GCC builds each
  // constant in a general register and moves it over (three instructions).
  __m256i k;
  asm("vpbroadcastd %1, %0" : "=x"(k) : "m"(kK[I]));
  const __m256i km = _mm256_add_epi32(m[MessageWord(I)], k);
  // a + K + M first, off the chain of dependent steps that runs through b;
  // the empty asm keeps the compiler from reassociating it onto the chain.
  __m256i t = _mm256_add_epi32(a, km);
  asm("" : "+x"(t));
  const __m256i x = _mm256_add_epi32(t, RoundFunction<I / 16>(b, c, d));
  constexpr int s = Rotation(I);
  a = _mm256_add_epi32(_mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s)), b);
}

// The 64 steps, the roles of the four words turning by one each step.
template <size_t... I>
TV_AVX2_INLINE void Steps(__m256i* s, const __m256i* m, std::index_sequence<I...>) {
  (Step<I>(s[(64 - I) % 4], s[(65 - I) % 4], s[(66 - I) % 4], s[(67 - I) % 4], m), ...);
}

TV_AVX2 void Blocks8(uint32_t* state, const uint8_t* const* ptrs, size_t blocks, uint32_t active) {
  __m256i s[4];
  for (int w = 0; w < 4; ++w) s[w] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 8 * w));
  for (size_t b = 0; b < blocks; ++b) {
    __m256i m[16];
    for (int g = 0; g < 2; ++g) {
      for (int i = 0; i < 8; ++i) {
        m[8 * g + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptrs[i] + b * 64 + 32 * g));
      }
      simd::Transpose8(m + 8 * g);
    }
    const __m256i saved[4] = {s[0], s[1], s[2], s[3]};
    Steps(s, m, std::make_index_sequence<64>());
    for (int w = 0; w < 4; ++w) s[w] = _mm256_add_epi32(s[w], saved[w]);
  }
  int bits[8];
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
