// BLAKE3 over four inputs at once with SSE4.1: each 128-bit register holds
// one state (or message) word of the four inputs.

#include "core/blake3_impl.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace tv::blake3_internal {
namespace {

// The target attribute turns on SSE4.1 function by function, so the build needs no file-wide flag;
// the CPU must support it before Hash4 is entered.
#define TV_SSE41 __attribute__((target("sse4.1")))
#define TV_SSE41_INLINE __attribute__((target("sse4.1"), always_inline)) inline

TV_SSE41_INLINE __m128i Add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
TV_SSE41_INLINE __m128i Xor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
// Right rotation by 16 swaps the two halves of each word, which one byte shuffle does: 0x11223344
// becomes 0x33441122. _mm_set_epi8 lists its indices from the highest byte down.
TV_SSE41_INLINE __m128i Rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// SSE4.1 has no vector rotate, and 12 is not a whole number of bytes, so two shifts whose counts
// add up to 32 are combined.
TV_SSE41_INLINE __m128i Rot12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
// Each result byte comes from the next higher one and the lowest wraps to the top: 0x11223344
// becomes 0x44112233.
TV_SSE41_INLINE __m128i Rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
TV_SSE41_INLINE __m128i Rot7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

TV_SSE41_INLINE void G(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i x, __m128i y) {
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
TV_SSE41_INLINE void Round(__m128i* v, const __m128i* m) {
  // Being constexpr, the row yields message indices at compile time: round 1 starts with m[2] and
  // m[6].
  constexpr const uint8_t* s = kSchedule.s[R];
  G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  // The diagonals mix words the four column calls have just updated, so these calls must come
  // after them.
  G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// Rows to columns of a 4x4 matrix of words.
TV_SSE41_INLINE void Transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  // ab01 is a0 b0 a1 b1 and cd01 is c0 d0 c1 d1; joining their low halves gives a0 b0 c0 d0.
  __m128i ab01 = _mm_unpacklo_epi32(a, b);
  __m128i ab23 = _mm_unpackhi_epi32(a, b);
  __m128i cd01 = _mm_unpacklo_epi32(c, d);
  __m128i cd23 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab01, cd01);
  b = _mm_unpackhi_epi64(ab01, cd01);
  c = _mm_unpacklo_epi64(ab23, cd23);
  d = _mm_unpackhi_epi64(ab23, cd23);
}

TV_SSE41 void Hash4(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out) {
  __m128i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(static_cast<int>(a.key[i]));
  uint32_t lo[4], hi[4];
  for (int i = 0; i < 4; ++i) {
    // The sum is taken in 64 bits before the split, so a carry reaches the high word: from counter
    // 0xFFFFFFFF, lane 1 gets lo 0 and hi 1.
    uint64_t c = a.counter + (a.increment_counter ? i : 0);
    lo[i] = static_cast<uint32_t>(c);
    hi[i] = static_cast<uint32_t>(c >> 32);
  }
  const __m128i counter_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i counter_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
  for (size_t b = 0; b < a.blocks; ++b) {
    uint32_t flags = a.flags;
    // With a single block both conditions hold, and it carries the start and end flags together.
    if (b == 0) flags |= a.flags_start;
    if (b + 1 == a.blocks) flags |= a.flags_end;
    __m128i m[16];
    for (int g = 0; g < 4; ++g) {
      for (int i = 0; i < 4; ++i) {
        // Before the transpose, register 4g + i holds four consecutive words of input i; after it,
        // word 4g + i of all four inputs.
        m[4 * g + i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[i] + b * kBlockLen + 16 * g));
      }
      Transpose4(m[4 * g], m[4 * g + 1], m[4 * g + 2], m[4 * g + 3]);
    }
    __m128i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm_set1_epi32(static_cast<int>(kIv[0])),
                     _mm_set1_epi32(static_cast<int>(kIv[1])),
                     _mm_set1_epi32(static_cast<int>(kIv[2])),
                     _mm_set1_epi32(static_cast<int>(kIv[3])),
                     counter_lo,
                     counter_hi,
                     _mm_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm_set1_epi32(static_cast<int>(flags))};
    Round<0>(v, m);
    Round<1>(v, m);
    Round<2>(v, m);
    Round<3>(v, m);
    Round<4>(v, m);
    Round<5>(v, m);
    Round<6>(v, m);
    // Folding the state's halves together gives the chaining values that the next block starts
    // from.
    for (int i = 0; i < 8; ++i) h[i] = Xor(v[i], v[i + 8]);
  }
  // h is indexed by word until here; afterwards h[i] holds words 0-3 of input i and h[4 + i] its
  // words 4-7.
  Transpose4(h[0], h[1], h[2], h[3]);
  Transpose4(h[4], h[5], h[6], h[7]);
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kOutLen * i), h[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kOutLen * i + 16), h[4 + i]);
  }
}

}  // namespace

void Hash4Sse41(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out) { Hash4(inputs, a, out); }

}  // namespace tv::blake3_internal

#endif  // defined(__x86_64__)
