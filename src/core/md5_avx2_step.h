// One step of the eight-lane AVX2 MD5, for the kernels that run MD5 blocks:
// the multi-buffer MD5 itself and the BLAKE3 kernel that runs MD5 blocks
// between its own instructions. Include only from translation units built
// for AVX2 (the functions carry the target attribute).

#ifndef TOLVENAR_CORE_MD5_AVX2_STEP_H_
#define TOLVENAR_CORE_MD5_AVX2_STEP_H_

#if defined(__x86_64__)

#include <immintrin.h>

#include "core/md5_many.h"

namespace tv::crypto::md5_internal::avx2 {

// F = b ? c : d, G = d ? b : c, H = b ^ c ^ d and I = c ^ (b | ~d) of round R.
template <int R>
__attribute__((target("avx2"), always_inline)) inline __m256i RoundFunction(__m256i b, __m256i c, __m256i d) {
  if constexpr (R == 0) return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
  if constexpr (R == 1) return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
  if constexpr (R == 2) return _mm256_xor_si256(_mm256_xor_si256(b, c), d);
  return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
}

// Step I of 64 on state s (word w of the eight lanes in s[w]) with the
// block's message words m (word j of the lanes in m[j]): a = b + ((a +
// f(b, c, d) + K + M) <<< s), the roles of the four words turning by one
// each step.
template <int I>
__attribute__((target("avx2"), always_inline)) inline void Step(__m256i* s, const __m256i* m) {
  __m256i& a = s[(64 - I) % 4];
  const __m256i b = s[(65 - I) % 4], c = s[(66 - I) % 4], d = s[(67 - I) % 4];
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
  constexpr int r = Rotation(I);
  a = _mm256_add_epi32(_mm256_or_si256(_mm256_slli_epi32(x, r), _mm256_srli_epi32(x, 32 - r)), b);
}

}  // namespace tv::crypto::md5_internal::avx2

#endif  // defined(__x86_64__)

#endif  // TOLVENAR_CORE_MD5_AVX2_STEP_H_
