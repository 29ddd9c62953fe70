// What the SIMD kernels that hash one input per lane (BLAKE3, multi-buffer
// MD5) share: the run-time choice of a kernel, and the word transposes that
// turn one register per input into one register per message word. Internal
// to src/core; the transposes may be used only from functions that carry the
// matching target attribute.

#ifndef TOLVENAR_CORE_SIMD_H_
#define TOLVENAR_CORE_SIMD_H_

#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tv::simd {

// The widest x86 vector extension this CPU runs, probed once.
enum class Level { kNone = 0, kSse41 = 1, kAvx2 = 2, kAvx512 = 3 };
inline Level CpuLevel() {
  static const Level level = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Level::kAvx512;
    if (__builtin_cpu_supports("avx2")) return Level::kAvx2;
    if (__builtin_cpu_supports("sse4.1")) return Level::kSse41;
#endif
    return Level::kNone;
  }();
  return level;
}

// The implementation in use among several (an enum ordered slowest first):
// the best one this CPU runs unless Force pinned another, for tests and
// benchmarks. Thread-safe.
template <class Backend>
class BackendChoice {
 public:
  explicit BackendChoice(Backend best) : best_(best) {}

  bool Supported(Backend b) const { return static_cast<int>(b) <= static_cast<int>(best_); }
  Backend Active() const {
    const int forced = forced_.load(std::memory_order_relaxed);
    return forced >= 0 ? static_cast<Backend>(forced) : best_;
  }
  // False, and no change, when the CPU cannot run `b`.
  bool Force(Backend b) {
    if (!Supported(b)) return false;
    forced_.store(static_cast<int>(b), std::memory_order_relaxed);
    return true;
  }

 private:
  const Backend best_;
  std::atomic<int> forced_{-1};
};

#if defined(__x86_64__)

// 4x4 transposes of words within each 128-bit lane: out[k] lane L word j is
// lane L word k of in[j].
__attribute__((target("avx512f"), always_inline)) inline void Transpose4x4(const __m512i* in, __m512i* out) {
  const __m512i ab01 = _mm512_unpacklo_epi32(in[0], in[1]);
  const __m512i ab23 = _mm512_unpackhi_epi32(in[0], in[1]);
  const __m512i cd01 = _mm512_unpacklo_epi32(in[2], in[3]);
  const __m512i cd23 = _mm512_unpackhi_epi32(in[2], in[3]);
  out[0] = _mm512_unpacklo_epi64(ab01, cd01);
  out[1] = _mm512_unpackhi_epi64(ab01, cd01);
  out[2] = _mm512_unpacklo_epi64(ab23, cd23);
  out[3] = _mm512_unpackhi_epi64(ab23, cd23);
}
__attribute__((target("avx2"), always_inline)) inline void Transpose4x4(const __m256i* in, __m256i* out) {
  const __m256i ab01 = _mm256_unpacklo_epi32(in[0], in[1]);
  const __m256i ab23 = _mm256_unpackhi_epi32(in[0], in[1]);
  const __m256i cd01 = _mm256_unpacklo_epi32(in[2], in[3]);
  const __m256i cd23 = _mm256_unpackhi_epi32(in[2], in[3]);
  out[0] = _mm256_unpacklo_epi64(ab01, cd01);
  out[1] = _mm256_unpackhi_epi64(ab01, cd01);
  out[2] = _mm256_unpacklo_epi64(ab23, cd23);
  out[3] = _mm256_unpackhi_epi64(ab23, cd23);
}

// Rows to columns of a 16x16 matrix of words (one row per register).
__attribute__((target("avx512f"), always_inline)) inline void Transpose16(__m512i* r) {
  // 4x4 transposes within each 128-bit lane, for each group of four rows:
  // t[4g + k] lane L holds column 4L + k of rows 4g..4g+3.
  __m512i t[16];
  for (int g = 0; g < 4; ++g) Transpose4x4(r + 4 * g, t + 4 * g);
  // Then a 4x4 transpose of 128-bit lanes for each k.
  for (int k = 0; k < 4; ++k) {
    __m512i a = t[k], b = t[4 + k], c = t[8 + k], d = t[12 + k];
    __m512i ab_lo = _mm512_shuffle_i32x4(a, b, 0x44);      // a0 a1 b0 b1
    __m512i cd_lo = _mm512_shuffle_i32x4(c, d, 0x44);      // c0 c1 d0 d1
    __m512i ab_hi = _mm512_shuffle_i32x4(a, b, 0xEE);      // a2 a3 b2 b3
    __m512i cd_hi = _mm512_shuffle_i32x4(c, d, 0xEE);      // c2 c3 d2 d3
    r[k] = _mm512_shuffle_i32x4(ab_lo, cd_lo, 0x88);       // a0 b0 c0 d0
    r[4 + k] = _mm512_shuffle_i32x4(ab_lo, cd_lo, 0xDD);   // a1 b1 c1 d1
    r[8 + k] = _mm512_shuffle_i32x4(ab_hi, cd_hi, 0x88);   // a2 b2 c2 d2
    r[12 + k] = _mm512_shuffle_i32x4(ab_hi, cd_hi, 0xDD);  // a3 b3 c3 d3
  }
}

// Rows to columns of an 8x8 matrix of words (one row per register).
__attribute__((target("avx2"), always_inline)) inline void Transpose8(__m256i* r) {
  // 4x4 transposes within each 128-bit half, for rows 0-3 and rows 4-7.
  __m256i t[8];
  for (int g = 0; g < 2; ++g) Transpose4x4(r + 4 * g, t + 4 * g);
  // t[k] holds column k (low half) and column 4 + k (high half) of rows 0-3;
  // t[4 + k] the same of rows 4-7.
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm256_permute2x128_si256(t[k], t[4 + k], 0x20);
    r[4 + k] = _mm256_permute2x128_si256(t[k], t[4 + k], 0x31);
  }
}

#endif  // defined(__x86_64__)

}  // namespace tv::simd

#endif  // TOLVENAR_CORE_SIMD_H_
