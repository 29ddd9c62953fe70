// BLAKE3 over eight inputs at once with AVX2: each 256-bit register holds
// one state (or message) word of the eight inputs.

#include "core/blake3_impl.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "core/simd.h"

namespace tv::blake3_internal {
namespace {

#define TV_AVX2 __attribute__((target("avx2")))
#define TV_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

TV_AVX2_INLINE __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
TV_AVX2_INLINE __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
TV_AVX2_INLINE __m256i Rot16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9,
                                                8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
TV_AVX2_INLINE __m256i Rot12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
TV_AVX2_INLINE __m256i Rot8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13, 8,
                                                11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
TV_AVX2_INLINE __m256i Rot7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

TV_AVX2_INLINE void G(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i x, __m256i y) {
  a = Add(Add(a, x), b);
  d = Rot16(Xor(d, a));
  c = Add(c, d);
  b = Rot12(Xor(b, c));
  a = Add(Add(a, y), b);
  d = Rot8(Xor(d, a));
  c = Add(c, d);
  b = Rot7(Xor(b, c));
}

template <int R>
TV_AVX2_INLINE void Round(__m256i* v, const __m256i* m) {
  constexpr const uint8_t* s = kSchedule.s[R];
  G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

TV_AVX2 void Hash8(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(a.key[i]));
  uint32_t lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    uint64_t c = a.counter + (a.increment_counter ? i : 0);
    lo[i] = static_cast<uint32_t>(c);
    hi[i] = static_cast<uint32_t>(c >> 32);
  }
  const __m256i counter_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi));
  for (size_t b = 0; b < a.blocks; ++b) {
    uint32_t flags = a.flags;
    if (b == 0) flags |= a.flags_start;
    if (b + 1 == a.blocks) flags |= a.flags_end;
    __m256i m[16];
    for (int g = 0; g < 2; ++g) {
      for (int i = 0; i < 8; ++i) {
        m[8 * g + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + b * kBlockLen + 32 * g));
      }
      simd::Transpose8(m + 8 * g);
    }
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(static_cast<int>(kIv[0])),
                     _mm256_set1_epi32(static_cast<int>(kIv[1])),
                     _mm256_set1_epi32(static_cast<int>(kIv[2])),
                     _mm256_set1_epi32(static_cast<int>(kIv[3])),
                     counter_lo,
                     counter_hi,
                     _mm256_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm256_set1_epi32(static_cast<int>(flags))};
    Round<0>(v, m);
    Round<1>(v, m);
    Round<2>(v, m);
    Round<3>(v, m);
    Round<4>(v, m);
    Round<5>(v, m);
    Round<6>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = Xor(v[i], v[i + 8]);
  }
  simd::Transpose8(h);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kOutLen * i), h[i]);
}

}  // namespace

void Hash8Avx2(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out) { Hash8(inputs, a, out); }

}  // namespace tv::blake3_internal

#endif  // defined(__x86_64__)
