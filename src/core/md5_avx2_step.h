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

#define TV_MD5_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// K of each step in every lane, read as a memory operand; an I step's is K -
// 1 (see Step).
struct alignas(32) KRow {
  uint32_t w[8];
};
struct KRows {
  KRow k[64];
};
constexpr KRows MakeKRows() {
  KRows r{};
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 8; ++j) r.k[i].w[j] = kK[i] - (i >= 48 ? 1 : 0);
  }
  return r;
}
inline constexpr KRows kKRows = MakeKRows();

// a + m, m a memory operand (GCC would load some of them into registers of
// their own).
TV_MD5_AVX2_INLINE __m256i AddMemory(__m256i a, const __m256i& m) {
  __m256i r;
  asm("vpaddd %2, %1, %0" : "=x"(r) : "x"(a), "m"(m));
  return r;
}

// Step I of 64 on state s (word w of the eight lanes in s[w]) with the
// block's message words m (word j of the lanes in m[j]): a = b + ((a +
// f(b, c, d) + K + M) <<< s), the roles of the four words turning by one
// each step, with f = b ? c : d, d ? b : c, b ^ c ^ d and c ^ (b | ~d) in
// rounds 0 to 3.
//
// The steps form one chain of dependent instructions through b; what does
// not depend on b is done first, off the chain, and the empty asm keeps the
// compiler from reassociating it back on. On the chain: F two instructions,
// G one, since (d & b) and (~d & c) have no bits in common and the second is
// added first, H one, and I two, as c ^ (b | ~d) = ~(c ^ (~b & d)) and ~y =
// -1 - y, the -1 taken into K.
template <int I>
TV_MD5_AVX2_INLINE void Step(__m256i* s, const __m256i* m) {
  __m256i& a = s[(64 - I) % 4];
  const __m256i b = s[(65 - I) % 4], c = s[(66 - I) % 4], d = s[(67 - I) % 4];
  constexpr int round = I / 16;
  __m256i t = AddMemory(AddMemory(a, m[MessageWord(I)]), reinterpret_cast<const __m256i&>(kKRows.k[I]));
  if constexpr (round == 1) t = _mm256_add_epi32(t, _mm256_andnot_si256(d, c));
  asm("" : "+x"(t));
  const __m256i cd = _mm256_xor_si256(c, d);  // for F and H
  __m256i x;
  if constexpr (round == 0) x = _mm256_add_epi32(t, _mm256_xor_si256(d, _mm256_and_si256(b, cd)));
  if constexpr (round == 1) x = _mm256_add_epi32(t, _mm256_and_si256(d, b));
  if constexpr (round == 2) x = _mm256_add_epi32(t, _mm256_xor_si256(b, cd));
  if constexpr (round == 3) x = _mm256_sub_epi32(t, _mm256_xor_si256(c, _mm256_andnot_si256(b, d)));
  constexpr int r = Rotation(I);
  if constexpr (r == 16) {
    // One byte shuffle instead of two shifts and an or.
    alignas(32) static constexpr uint8_t kRot16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                                       2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
    __m256i y;
    asm("vpshufb %2, %1, %0" : "=x"(y) : "x"(x), "m"(kRot16));
    a = _mm256_add_epi32(y, b);
  } else {
    a = _mm256_add_epi32(_mm256_or_si256(_mm256_slli_epi32(x, r), _mm256_srli_epi32(x, 32 - r)), b);
  }
}

#undef TV_MD5_AVX2_INLINE

}  // namespace tv::crypto::md5_internal::avx2

#endif  // defined(__x86_64__)

#endif  // TOLVENAR_CORE_MD5_AVX2_STEP_H_
