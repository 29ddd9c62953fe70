// BLAKE3 over sixteen inputs at once with AVX-512: each 512-bit register
// holds one state (or message) word of the sixteen inputs. Thirty-two inputs
// go as two such groups, their instructions interleaved.

#include "core/blake3_impl.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "core/md5_avx512_step.h"
#include "core/simd.h"

// GCC 12's AVX-512 intrinsics pass self-initialised "undefined" vectors as
// unused merge sources, which trips this warning once they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tv::blake3_internal {
namespace {

#define TV_AVX512 __attribute__((target("avx512f")))
#define TV_AVX512_INLINE __attribute__((target("avx512f"), always_inline)) inline

TV_AVX512_INLINE __m512i Add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
TV_AVX512_INLINE __m512i Xor(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }

TV_AVX512_INLINE void Store256(uint8_t* p, __m256i x) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x); }

// The quarter-round on columns (or diagonals) a, b, c, d of N independent
// states, step by step across the states: each step of a state depends on
// the one before it, so N states give the core N independent chains to
// interleave. Every step works in place, so N = 2 fits the two states in
// the 32 vector registers with the message words as memory operands.
template <int N>
TV_AVX512_INLINE void G(__m512i (&v)[N][16], int a, int b, int c, int d, const __m512i (&m)[N][16], int x, int y) {
#define TV_EACH(stmt) \
  _Pragma("GCC unroll 2") for (int g = 0; g < N; ++g) { stmt; }
  TV_EACH(v[g][a] = Add(v[g][a], m[g][x]))
  TV_EACH(v[g][a] = Add(v[g][a], v[g][b]))
  TV_EACH(v[g][d] = _mm512_ror_epi32(Xor(v[g][d], v[g][a]), 16))
  TV_EACH(v[g][c] = Add(v[g][c], v[g][d]))
  TV_EACH(v[g][b] = _mm512_ror_epi32(Xor(v[g][b], v[g][c]), 12))
  TV_EACH(v[g][a] = Add(v[g][a], m[g][y]))
  TV_EACH(v[g][a] = Add(v[g][a], v[g][b]))
  TV_EACH(v[g][d] = _mm512_ror_epi32(Xor(v[g][d], v[g][a]), 8))
  TV_EACH(v[g][c] = Add(v[g][c], v[g][d]))
  TV_EACH(v[g][b] = _mm512_ror_epi32(Xor(v[g][b], v[g][c]), 7))
#undef TV_EACH
}

template <int R, int N>
TV_AVX512_INLINE void Round(__m512i (&v)[N][16], const __m512i (&m)[N][16]) {
  constexpr const uint8_t* s = kSchedule.s[R];
  G<N>(v, 0, 4, 8, 12, m, s[0], s[1]);
  G<N>(v, 1, 5, 9, 13, m, s[2], s[3]);
  G<N>(v, 2, 6, 10, 14, m, s[4], s[5]);
  G<N>(v, 3, 7, 11, 15, m, s[6], s[7]);
  G<N>(v, 0, 5, 10, 15, m, s[8], s[9]);
  G<N>(v, 1, 6, 11, 12, m, s[10], s[11]);
  G<N>(v, 2, 7, 8, 13, m, s[12], s[13]);
  G<N>(v, 3, 4, 9, 14, m, s[14], s[15]);
}

// How far ahead of each input the kernel prefetches, in bytes.
constexpr size_t kPrefetchAhead = 256;

// Word w of block `offset` of the sixteen inputs into m[w], lane i. Each
// 128-bit lane L of a register is loaded (broadcast under a mask) from input
// 4L + k, so only the 4x4 transposes within 128-bit lanes are left for the
// shuffle units: fewer shuffles than a 16x16 transpose of whole-block loads,
// which measured about a sixth slower. Fully unrolled, so that the
// sixteen input pointers and the registers are not re-read from the stack
// for every load.
TV_AVX512_INLINE void LoadMessage(const uint8_t* const* inputs, size_t offset, __m512i* m) {
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    // Sixteen streams 1 KiB apart are more than the hardware prefetchers
    // follow: ask for each input's block a few ahead.
    _mm_prefetch(reinterpret_cast<const char*>(inputs[i] + offset + kPrefetchAhead), _MM_HINT_T0);
  }
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    // r[k] lane L: words 4q..4q+3 of input 4L + k.
    __m512i r[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const auto load = [&](int lane) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[4 * lane + k] + offset + 16 * q));
      };
      __m512i x = _mm512_castsi128_si512(load(0));
      x = _mm512_mask_broadcast_i32x4(x, 0x00F0, load(1));
      x = _mm512_mask_broadcast_i32x4(x, 0x0F00, load(2));
      r[k] = _mm512_mask_broadcast_i32x4(x, 0xF000, load(3));
    }
    simd::Transpose4x4(r, m + 4 * q);
  }
}

// Writes the chaining values h (word w of input i in h[w], lane i) of
// sixteen inputs to out + kOutLen * i.
TV_AVX512_INLINE void StoreChainingValues(__m512i* h, uint8_t* o) {
  // Transpose within 128-bit lanes: u[k] lane L holds words 0-3 of input
  // 4L + k, u[4 + k] its words 4-7.
  __m512i u[8];
  for (int q = 0; q < 2; ++q) simd::Transpose4x4(h + 4 * q, u + 4 * q);
  for (int k = 0; k < 4; ++k) {
    // (lo.L0, lo.L1, hi.L0, hi.L1) -> (lo.L0, hi.L0, lo.L1, hi.L1): inputs k and 4 + k.
    __m512i first = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44);
    __m512i second = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xEE);
    first = _mm512_shuffle_i32x4(first, first, 0xD8);
    second = _mm512_shuffle_i32x4(second, second, 0xD8);
    Store256(o + kOutLen * k, _mm512_castsi512_si256(first));
    Store256(o + kOutLen * (4 + k), _mm512_extracti64x4_epi64(first, 1));
    Store256(o + kOutLen * (8 + k), _mm512_castsi512_si256(second));
    Store256(o + kOutLen * (12 + k), _mm512_extracti64x4_epi64(second, 1));
  }
}

// The key and the counters of group g (inputs 16g..16g+15): h[i] word i of
// the key in every lane, and the counters' low and high words by lane.
TV_AVX512_INLINE void StartGroup(const HashManyArgs& a, int g, __m512i* h, __m512i& counter_lo, __m512i& counter_hi) {
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(a.key[i]));
  uint32_t lo[16], hi[16];
  for (int i = 0; i < 16; ++i) {
    uint64_t c = a.counter + (a.increment_counter ? 16 * g + i : 0);
    lo[i] = static_cast<uint32_t>(c);
    hi[i] = static_cast<uint32_t>(c >> 32);
  }
  counter_lo = _mm512_loadu_si512(lo);
  counter_hi = _mm512_loadu_si512(hi);
}

// The flags of block b of a.blocks.
inline uint32_t BlockFlags(const HashManyArgs& a, size_t b) {
  uint32_t flags = a.flags;
  if (b == 0) flags |= a.flags_start;
  if (b + 1 == a.blocks) flags |= a.flags_end;
  return flags;
}

// The state a block's compression starts from: the chaining values h, the
// IV, the counters, the block length and the flags.
TV_AVX512_INLINE void StartBlock(__m512i* v, const __m512i* h, __m512i counter_lo, __m512i counter_hi, uint32_t flags) {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) v[i] = h[i];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) v[8 + i] = _mm512_set1_epi32(static_cast<int>(kIv[i]));
  v[12] = counter_lo;
  v[13] = counter_hi;
  v[14] = _mm512_set1_epi32(static_cast<int>(kBlockLen));
  v[15] = _mm512_set1_epi32(static_cast<int>(flags));
}

// The chaining values of N groups of sixteen inputs: group g is inputs
// 16g..16g+15, written to out + 16 * kOutLen * g.
template <int N>
TV_AVX512_INLINE void HashGroups(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out) {
  __m512i h[N][8];
  __m512i counter_lo[N], counter_hi[N];
  for (int g = 0; g < N; ++g) StartGroup(a, g, h[g], counter_lo[g], counter_hi[g]);
  for (size_t b = 0; b < a.blocks; ++b) {
    const uint32_t flags = BlockFlags(a, b);
    __m512i m[N][16];
    __m512i v[N][16];
#pragma GCC unroll 2
    for (int g = 0; g < N; ++g) {
      LoadMessage(inputs + 16 * g, b * kBlockLen, m[g]);
      StartBlock(v[g], h[g], counter_lo[g], counter_hi[g], flags);
    }
    Round<0>(v, m);
    Round<1>(v, m);
    Round<2>(v, m);
    Round<3>(v, m);
    Round<4>(v, m);
    Round<5>(v, m);
    Round<6>(v, m);
#pragma GCC unroll 2
    for (int g = 0; g < N; ++g) {
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) h[g][i] = Xor(v[g][i], v[g][i + 8]);
    }
  }
  for (int g = 0; g < N; ++g) StoreChainingValues(h[g], out + 16 * kOutLen * g);
}

// Round R of the BLAKE3 compression of one group with nine MD5 steps (of
// 64, the last round's eighth ending the block at step 62) placed between
// its quarter-rounds.
template <int R>
TV_AVX512_INLINE void RoundWithMd5(__m512i (&v)[1][16], const __m512i (&m)[1][16], __m512i* md5, const __m512i* md5_m) {
  using crypto::md5_internal::avx512::Step;
  constexpr const uint8_t* s = kSchedule.s[R];
  constexpr int k = 9 * R;
  G<1>(v, 0, 4, 8, 12, m, s[0], s[1]);
  Step<k>(md5, md5_m);
  G<1>(v, 1, 5, 9, 13, m, s[2], s[3]);
  Step<k + 1>(md5, md5_m);
  G<1>(v, 2, 6, 10, 14, m, s[4], s[5]);
  Step<k + 2>(md5, md5_m);
  G<1>(v, 3, 7, 11, 15, m, s[6], s[7]);
  Step<k + 3>(md5, md5_m);
  Step<k + 4>(md5, md5_m);
  G<1>(v, 0, 5, 10, 15, m, s[8], s[9]);
  Step<k + 5>(md5, md5_m);
  G<1>(v, 1, 6, 11, 12, m, s[10], s[11]);
  Step<k + 6>(md5, md5_m);
  G<1>(v, 2, 7, 8, 13, m, s[12], s[13]);
  Step<k + 7>(md5, md5_m);
  G<1>(v, 3, 4, 9, 14, m, s[14], s[15]);
  if constexpr (k + 8 < 63) Step<k + 8>(md5, md5_m);
}

TV_AVX512 void Hash16Md5(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out,
                         crypto::md5_internal::Md5Side16& side) {
  __m512i h[8];
  __m512i counter_lo, counter_hi;
  StartGroup(a, 0, h, counter_lo, counter_hi);
  __m512i md5[4];
  for (int w = 0; w < 4; ++w) md5[w] = _mm512_loadu_si512(side.state + 16 * w);
  for (size_t b = 0; b < a.blocks; ++b) {
    __m512i md5_m[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      _mm_prefetch(reinterpret_cast<const char*>(side.ptrs[i] + b * 64 + kPrefetchAhead), _MM_HINT_T0);
      md5_m[i] = _mm512_loadu_si512(side.ptrs[i] + b * 64);
    }
    simd::Transpose16(md5_m);
    const __m512i saved[4] = {md5[0], md5[1], md5[2], md5[3]};
    __m512i m[1][16];
    __m512i v[1][16];
    LoadMessage(inputs, b * kBlockLen, m[0]);
    StartBlock(v[0], h, counter_lo, counter_hi, BlockFlags(a, b));
    RoundWithMd5<0>(v, m, md5, md5_m);
    RoundWithMd5<1>(v, m, md5, md5_m);
    RoundWithMd5<2>(v, m, md5, md5_m);
    RoundWithMd5<3>(v, m, md5, md5_m);
    RoundWithMd5<4>(v, m, md5, md5_m);
    RoundWithMd5<5>(v, m, md5, md5_m);
    RoundWithMd5<6>(v, m, md5, md5_m);
    crypto::md5_internal::avx512::Step<63>(md5, md5_m);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) h[i] = Xor(v[0][i], v[0][i + 8]);
    for (int w = 0; w < 4; ++w) md5[w] = _mm512_add_epi32(md5[w], saved[w]);
  }
  const __mmask16 mask = static_cast<__mmask16>(side.active);
  for (int w = 0; w < 4; ++w) _mm512_mask_storeu_epi32(side.state + 16 * w, mask, md5[w]);
  for (int i = 0; i < 16; ++i) side.ptrs[i] += a.blocks * crypto::kMd5BlockLen;
  side.blocks -= a.blocks;
  StoreChainingValues(h, out);
}

TV_AVX512 void Hash16(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out) {
  HashGroups<1>(inputs, a, out);
}
TV_AVX512 void Hash32(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out) {
  HashGroups<2>(inputs, a, out);
}

}  // namespace

void Hash16Avx512(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out) { Hash16(inputs, a, out); }
void Hash32Avx512(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out) { Hash32(inputs, a, out); }
void Hash16Md5Avx512(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out,
                     crypto::md5_internal::Md5Side16& md5) {
  Hash16Md5(inputs, a, out, md5);
}

}  // namespace tv::blake3_internal

#endif  // defined(__x86_64__)
