// Multi-buffer MD5 over sixteen lanes with AVX-512: register w holds state
// word w of sixteen inputs, and the round functions are one ternary-logic
// instruction each.

#include "core/md5_many.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <utility>

#include "core/md5_avx512_step.h"
#include "core/simd.h"

// GCC 12's AVX-512 intrinsics pass self-initialised "undefined" vectors as
// unused merge sources, which trips this warning once they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tv::crypto::md5_internal {
namespace {

#define TV_AVX512 __attribute__((target("avx512f")))
#define TV_AVX512_INLINE __attribute__((target("avx512f"), always_inline)) inline

// The 64 steps.
template <size_t... I>
TV_AVX512_INLINE void Steps(__m512i* s, const __m512i* m, std::index_sequence<I...>) {
  (avx512::Step<I>(s, m), ...);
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
