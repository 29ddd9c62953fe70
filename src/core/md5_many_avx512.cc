// Multi-buffer MD5 over sixteen lanes with AVX-512: register w holds state
// word w of sixteen inputs, and the round functions are one ternary-logic
// instruction each.

#include "core/md5_many.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <utility>

#include "core/simd.h"

// GCC 12's AVX-512 intrinsics pass self-initialised "undefined" vectors as
// unused merge sources, which trips this warning once they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tv::crypto::md5_internal {
namespace {

#define TV_AVX512 __attribute__((target("avx512f")))
#define TV_AVX512_INLINE __attribute__((target("avx512f"), always_inline)) inline

// The immediates as template arguments, so that they are constants even in
// unoptimised builds.
template <int Table>
TV_AVX512_INLINE __m512i Ternary(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi32(a, b, c, Table);
}
template <int Bits>
TV_AVX512_INLINE __m512i Rotl(__m512i x) {
  return _mm512_rol_epi32(x, Bits);
}

// Truth tables over (b, c, d) of F = b ? c : d, G = d ? b : c, H = b ^ c ^ d
// and I = c ^ (b | ~d).
constexpr int kTable[4] = {0xCA, 0xE4, 0x96, 0x39};

// One step: a = b + ((a + f(b, c, d) + K + M) <<< s). a + K + M is summed
// first, off the chain of dependent steps that runs through b, so that the
// chain is four instructions long; the empty asm keeps the compiler from
// reassociating that sum onto the chain. K is a broadcast memory operand of
// the add, written out because GCC builds each constant in a vector
// register instead, an extra instruction on the busiest port.
template <int I>
TV_AVX512_INLINE void Step(__m512i& a, __m512i b, __m512i c, __m512i d, const __m512i* m) {
  __m512i km;
  asm("vpaddd %2%{1to16%}, %1, %0" : "=v"(km) : "v"(m[MessageWord(I)]), "m"(kK[I]));
  __m512i t = _mm512_add_epi32(a, km);
  asm("" : "+v"(t));
  const __m512i f = Ternary<kTable[I / 16]>(b, c, d);
  a = _mm512_add_epi32(Rotl<Rotation(I)>(_mm512_add_epi32(t, f)), b);
}

// The 64 steps, the roles of the four words turning by one each step.
template <size_t... I>
TV_AVX512_INLINE void Steps(__m512i* s, const __m512i* m, std::index_sequence<I...>) {
  (Step<I>(s[(64 - I) % 4], s[(65 - I) % 4], s[(66 - I) % 4], s[(67 - I) % 4], m), ...);
}

TV_AVX512 void Blocks16(uint32_t* state, const uint8_t* const* ptrs, size_t blocks, uint32_t active) {
  __m512i s[4];
  for (int w = 0; w < 4; ++w) s[w] = _mm512_loadu_si512(state + 16 * w);
  for (size_t b = 0; b < blocks; ++b) {
    __m512i m[16];
    for (int i = 0; i < 16; ++i) {
      _mm_prefetch(reinterpret_cast<const char*>(ptrs[i] + b * 64 + 256), _MM_HINT_T0);
      m[i] = _mm512_loadu_si512(ptrs[i] + b * 64);
    }
    simd::Transpose16(m);
    const __m512i saved[4] = {s[0], s[1], s[2], s[3]};
    Steps(s, m, std::make_index_sequence<64>());
    for (int w = 0; w < 4; ++w) s[w] = _mm512_add_epi32(s[w], saved[w]);
  }
  const __mmask16 mask = static_cast<__mmask16>(active);
  for (int w = 0; w < 4; ++w) _mm512_mask_storeu_epi32(state + 16 * w, mask, s[w]);
}

}  // namespace

void Md5Blocks16Avx512(uint32_t* state, const uint8_t* const* ptrs, size_t blocks, uint32_t active) {
  Blocks16(state, ptrs, blocks, active);
}

}  // namespace tv::crypto::md5_internal

#endif  // defined(__x86_64__)
