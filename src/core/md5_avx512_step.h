// One step of the sixteen-lane AVX-512 MD5, for the kernels that run MD5
// blocks: the multi-buffer MD5 itself and the BLAKE3 kernel that runs MD5
// blocks between its own instructions. Include only from translation units
// built for AVX-512 (the functions carry the target attribute).

#ifndef TOLVENAR_CORE_MD5_AVX512_STEP_H_
#define TOLVENAR_CORE_MD5_AVX512_STEP_H_

#if defined(__x86_64__)

#include <immintrin.h>

#include "core/md5_many.h"

namespace tv::crypto::md5_internal::avx512 {

// The immediates as template arguments, so that they are constants even in
// unoptimised builds.
template <int Table>
__attribute__((target("avx512f"), always_inline)) inline __m512i Ternary(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi32(a, b, c, Table);
}
template <int Bits>
__attribute__((target("avx512f"), always_inline)) inline __m512i Rotl(__m512i x) {
  return _mm512_rol_epi32(x, Bits);
}

// Truth tables over (b, c, d) of F = b ? c : d, G = d ? b : c, H = b ^ c ^ d
// and I = c ^ (b | ~d).
inline constexpr int kTable[4] = {0xCA, 0xE4, 0x96, 0x39};

// Step I of 64 on state s (word w of the sixteen lanes in s[w]) with the
// block's message words m (word j of the lanes in m[j]): a = b + ((a +
// f(b, c, d) + K + M) <<< s), the roles of the four words turning by one
// each step. a + K + M is summed first, off the chain of dependent steps that
// runs through b, so that the chain is four instructions long; the empty asm
// keeps the compiler from reassociating that sum onto the chain. K is a
// broadcast memory operand of the add, written out because GCC builds each
// constant in a vector register instead, an extra instruction on the busiest
// port.
template <int I>
__attribute__((target("avx512f"), always_inline)) inline void Step(__m512i* s, const __m512i* m) {
  __m512i& a = s[(64 - I) % 4];
  const __m512i b = s[(65 - I) % 4], c = s[(66 - I) % 4], d = s[(67 - I) % 4];
  __m512i km;
  asm("vpaddd %2%{1to16%}, %1, %0" : "=v"(km) : "v"(m[MessageWord(I)]), "m"(kK[I]));
  __m512i t = _mm512_add_epi32(a, km);
  asm("" : "+v"(t));
  const __m512i f = Ternary<kTable[I / 16]>(b, c, d);
  a = _mm512_add_epi32(Rotl<Rotation(I)>(_mm512_add_epi32(t, f)), b);
}

}  // namespace tv::crypto::md5_internal::avx512

#endif  // defined(__x86_64__)

#endif  // TOLVENAR_CORE_MD5_AVX512_STEP_H_
