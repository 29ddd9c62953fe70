// BLAKE3 over eight inputs at once with AVX2: each 256-bit register holds
// one state (or message) word of the eight inputs.
//
// The sixteen registers hold the state words; everything else the rounds
// read is a memory operand: the message words (transposed once per block
// onto the stack), the byte-shuffle masks of the 16- and 8-bit rotations and
// the constant words of a block's starting state. The one temporary register
// that the 12- and 7-bit rotations need leaves room for fifteen state words:
// Hash8 names the one that waits in memory (see Round), so that each round
// stores two words and loads none. Hash8Md5 runs the rounds of a part group's
// eight-lane MD5 among the BLAKE3 ones.

#include "core/blake3_impl.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "core/md5_avx2_step.h"
#include "core/simd.h"

namespace tv::blake3_internal {
namespace {

#define TV_AVX2 __attribute__((target("avx2")))
#define TV_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

TV_AVX2_INLINE __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
TV_AVX2_INLINE __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }

// Byte shuffles that rotate each word right by 16 and by 8 bits.
alignas(32) constexpr uint8_t kRot16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                            2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(32) constexpr uint8_t kRot8[32] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                           1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};

// The masks as memory operands, written out: GCC would hold each in a
// register, two of the sixteen the state needs.
TV_AVX2_INLINE __m256i Rot16(__m256i x) {
  __m256i r;
  asm("vpshufb %2, %1, %0" : "=x"(r) : "x"(x), "m"(kRot16));
  return r;
}
TV_AVX2_INLINE __m256i Rot8(__m256i x) {
  __m256i r;
  asm("vpshufb %2, %1, %0" : "=x"(r) : "x"(x), "m"(kRot8));
  return r;
}
TV_AVX2_INLINE __m256i Rot12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
TV_AVX2_INLINE __m256i Rot7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

// a + m, m a memory operand: GCC would keep message words in registers and
// spill them a second time.
TV_AVX2_INLINE __m256i AddMessage(__m256i a, const __m256i& m) {
  __m256i r;
  asm("vpaddd %2, %1, %0" : "=x"(r) : "x"(a), "m"(m));
  return r;
}

TV_AVX2_INLINE void G(__m256i& a, __m256i& b, __m256i& c, __m256i& d, const __m256i& x, const __m256i& y) {
  a = Add(AddMessage(a, x), b);
  d = Rot16(Xor(d, a));
  c = Add(c, d);
  b = Rot12(Xor(b, c));
  a = Add(AddMessage(a, y), b);
  d = Rot8(Xor(d, a));
  c = Add(c, d);
  b = Rot7(Xor(b, c));
}

// The state words are named, not an array: GCC keeps an array of them in
// memory too, storing every word it computes.
#define TV_STATE_PARAMS                                                                                                \
  __m256i &v0, __m256i &v1, __m256i &v2, __m256i &v3, __m256i &v4, __m256i &v5, __m256i &v6, __m256i &v7, __m256i &v8, \
      __m256i &v9, __m256i &v10, __m256i &v11, __m256i &v12, __m256i &v13, __m256i &v14, __m256i &v15
#define TV_STATE v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15

TV_AVX2_INLINE __m128i Load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Word w of block `offset` of the eight inputs into m[w], lane i. The low
// 128 bits of a register are loaded from input k and the high ones from
// input 4 + k, so only 4x4 transposes within 128-bit lanes are left, no
// shuffles across them.
TV_AVX2_INLINE void LoadMessage(const uint8_t* const* inputs, size_t offset, __m256i* m) {
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    // r[k]: words 4q..4q+3 of input k (low half) and of input 4 + k (high half).
    __m256i r[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      r[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(Load128(inputs[k] + offset + 16 * q)),
                                     Load128(inputs[4 + k] + offset + 16 * q), 1);
    }
    simd::Transpose4x4(r, m + 4 * q);
  }
}

// a ^ m, m a memory operand.
TV_AVX2_INLINE __m256i XorMemory(__m256i a, const __m256i& m) {
  __m256i r;
  asm("vpxor %2, %1, %0" : "=x"(r) : "x"(a), "m"(m));
  return r;
}

// Stores x in slot, leaving its register free.
TV_AVX2_INLINE void Spill(__m256i& slot, __m256i x) { asm("vmovdqa %1, %0" : "=m"(slot) : "x"(x)); }

// G whose c and d are read from memory, c0 and d0, by their first use, as
// they are in the first quarter-rounds of a block (the words of its setup).
TV_AVX2_INLINE void GFromMemory(__m256i& a, __m256i& b, __m256i& c, __m256i& d, const __m256i& c0, const __m256i& d0,
                                const __m256i& x, const __m256i& y) {
  a = Add(AddMessage(a, x), b);
  d = Rot16(XorMemory(a, d0));
  c = AddMessage(d, c0);
  b = Rot12(Xor(b, c));
  a = Add(AddMessage(a, y), b);
  d = Rot8(Xor(d, a));
  c = Add(c, d);
  b = Rot7(Xor(b, c));
}

// G whose d is read from memory, d0, by its first use.
TV_AVX2_INLINE void GReloading(__m256i& a, __m256i& b, __m256i& c, __m256i& d, const __m256i& d0, const __m256i& x,
                               const __m256i& y) {
  a = Add(AddMessage(a, x), b);
  d = Rot16(XorMemory(a, d0));
  c = Add(c, d);
  b = Rot12(Xor(b, c));
  a = Add(AddMessage(a, y), b);
  d = Rot8(Xor(d, a));
  c = Add(c, d);
  b = Rot7(Xor(b, c));
}

// The IV's first half and the block length, each word in every lane: the
// words 8-11 and 14 of a block's starting state.
struct alignas(32) Row {
  uint32_t w[8];
};
constexpr Row SplatRow(uint32_t x) { return Row{{x, x, x, x, x, x, x, x}}; }
constexpr Row kSetupRows[5] = {SplatRow(kIv[0]), SplatRow(kIv[1]), SplatRow(kIv[2]), SplatRow(kIv[3]),
                               SplatRow(kBlockLen)};
TV_AVX2_INLINE const __m256i& SetupRow(int i) { return reinterpret_cast<const __m256i&>(kSetupRows[i]); }

// The words 12, 13 and 15 of a block's starting state, in memory.
struct BlockWords {
  const __m256i& counter_lo;
  const __m256i& counter_hi;
  const __m256i& flags;
};

// Round R of Hash8. Fifteen state words fit in registers beside the
// temporary that the 12- and 7-bit rotations need, so one waits in memory;
// left to itself GCC spills and reloads several times as often. Here the
// one in memory is v13 from the column step's third quarter-round to the
// diagonal step's third, and v15 from there to the next round's column step
// (or the feed-forward); each is read back by its first use. Round 0 takes
// v8-v15 from memory (the IV rows and `words`) the same way.
template <int R>
TV_AVX2_INLINE void Round(TV_STATE_PARAMS, const __m256i* m, const BlockWords& words, __m256i& spill13,
                          __m256i& spill15) {
  constexpr const uint8_t* s = kSchedule.s[R];
  if constexpr (R == 0) {
    GFromMemory(v0, v4, v8, v12, SetupRow(0), words.counter_lo, m[s[0]], m[s[1]]);
    GFromMemory(v1, v5, v9, v13, SetupRow(1), words.counter_hi, m[s[2]], m[s[3]]);
    Spill(spill13, v13);
    GFromMemory(v2, v6, v10, v14, SetupRow(2), SetupRow(4), m[s[4]], m[s[5]]);
    GFromMemory(v3, v7, v11, v15, SetupRow(3), words.flags, m[s[6]], m[s[7]]);
  } else {
    G(v0, v4, v8, v12, m[s[0]], m[s[1]]);
    G(v1, v5, v9, v13, m[s[2]], m[s[3]]);
    Spill(spill13, v13);
    G(v2, v6, v10, v14, m[s[4]], m[s[5]]);
    GReloading(v3, v7, v11, v15, spill15, m[s[6]], m[s[7]]);
  }
  G(v0, v5, v10, v15, m[s[8]], m[s[9]]);
  G(v1, v6, v11, v12, m[s[10]], m[s[11]]);
  Spill(spill15, v15);
  GReloading(v2, v7, v8, v13, spill13, m[s[12]], m[s[13]]);
  // The last two quarter-rounds are independent, and GCC would interleave
  // them, needing more registers than there are; finishing the first one
  // here keeps them apart.
  asm("" : "+x"(v2), "+x"(v7), "+x"(v8), "+x"(v13));
  G(v3, v4, v9, v14, m[s[14]], m[s[15]]);
}

// Writes the chaining value of lane i, word w in v<w> lane i, to out + 32 * i.
// Written out rather than simd::Transpose8 over an array: GCC does not unroll
// that loop here, and goes through memory twice.
TV_AVX2_INLINE void StoreChainingValues(__m256i v0, __m256i v1, __m256i v2, __m256i v3, __m256i v4, __m256i v5,
                                        __m256i v6, __m256i v7, uint8_t* out) {
  // After the 4x4 transposes, lo[k] holds words 0-3 of lane k (low half)
  // and of lane 4 + k (high half); hi[k] words 4-7 of the same lanes.
  const __m256i in_lo[4] = {v0, v1, v2, v3};
  const __m256i in_hi[4] = {v4, v5, v6, v7};
  __m256i lo[4], hi[4];
  simd::Transpose4x4(in_lo, lo);
  simd::Transpose4x4(in_hi, hi);
  auto* o = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(o + 0, _mm256_permute2x128_si256(lo[0], hi[0], 0x20));
  _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(lo[1], hi[1], 0x20));
  _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(lo[2], hi[2], 0x20));
  _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(lo[3], hi[3], 0x20));
  _mm256_storeu_si256(o + 4, _mm256_permute2x128_si256(lo[0], hi[0], 0x31));
  _mm256_storeu_si256(o + 5, _mm256_permute2x128_si256(lo[1], hi[1], 0x31));
  _mm256_storeu_si256(o + 6, _mm256_permute2x128_si256(lo[2], hi[2], 0x31));
  _mm256_storeu_si256(o + 7, _mm256_permute2x128_si256(lo[3], hi[3], 0x31));
}

TV_AVX2 void Hash8(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out) {
  // Lane i counts a.counter + i (or a.counter), the high words taking the
  // carry out of the low ones: unsigned lo < base, compared as signed words
  // with their top bits flipped.
  const __m256i base = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(a.counter)));
  const __m256i step = a.increment_counter ? _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7) : _mm256_setzero_si256();
  __m256i counter_lo = Add(base, step);
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i carry = _mm256_cmpgt_epi32(Xor(base, sign), Xor(counter_lo, sign));
  __m256i counter_hi =
      _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(a.counter >> 32))), carry);
  // The flags of the first, middle and last blocks (one block is first and
  // last at once).
  const __m256i first = _mm256_set1_epi32(a.flags | a.flags_start | (a.blocks == 1 ? a.flags_end : 0));
  const __m256i middle = _mm256_set1_epi32(a.flags);
  const __m256i last = _mm256_set1_epi32(a.flags | a.flags_end);
  // In memory, as the first quarter-rounds of each block read them.
  asm("" : "+m"(counter_lo), "+m"(counter_hi));
  // The chaining values stay in v0-v7 from block to block; the message
  // transposes have v8-v15 to work in.
  __m256i v0, v1, v2, v3, v4, v5, v6, v7;
  v0 = _mm256_set1_epi32(static_cast<int>(a.key[0]));
  v1 = _mm256_set1_epi32(static_cast<int>(a.key[1]));
  v2 = _mm256_set1_epi32(static_cast<int>(a.key[2]));
  v3 = _mm256_set1_epi32(static_cast<int>(a.key[3]));
  v4 = _mm256_set1_epi32(static_cast<int>(a.key[4]));
  v5 = _mm256_set1_epi32(static_cast<int>(a.key[5]));
  v6 = _mm256_set1_epi32(static_cast<int>(a.key[6]));
  v7 = _mm256_set1_epi32(static_cast<int>(a.key[7]));
  const __m256i* flags = &first;
  for (size_t b = 0; b < a.blocks; ++b) {
    __m256i m[16];
    LoadMessage(inputs, b * kBlockLen, m);
    __m256i v8, v9, v10, v11, v12, v13, v14, v15;
    __m256i spill13, spill15;
    const BlockWords words{counter_lo, counter_hi, *flags};
    Round<0>(TV_STATE, m, words, spill13, spill15);
    Round<1>(TV_STATE, m, words, spill13, spill15);
    Round<2>(TV_STATE, m, words, spill13, spill15);
    Round<3>(TV_STATE, m, words, spill13, spill15);
    Round<4>(TV_STATE, m, words, spill13, spill15);
    Round<5>(TV_STATE, m, words, spill13, spill15);
    Round<6>(TV_STATE, m, words, spill13, spill15);
    v0 = Xor(v0, v8);
    v1 = Xor(v1, v9);
    v2 = Xor(v2, v10);
    v3 = Xor(v3, v11);
    v4 = Xor(v4, v12);
    v5 = Xor(v5, v13);
    v6 = Xor(v6, v14);
    v7 = XorMemory(v7, spill15);
    flags = b + 2 == a.blocks ? &last : &middle;
  }
  StoreChainingValues(v0, v1, v2, v3, v4, v5, v6, v7, out);
}

// Round R of the BLAKE3 compression with nine MD5 steps (of 64, the last
// round's eighth ending the block at step 62) placed between its
// quarter-rounds.
template <int R>
TV_AVX2_INLINE void RoundWithMd5(TV_STATE_PARAMS, const __m256i* m, __m256i* md5, const __m256i* md5_m) {
  using crypto::md5_internal::avx2::Step;
  constexpr const uint8_t* s = kSchedule.s[R];
  constexpr int k = 9 * R;
  G(v0, v4, v8, v12, m[s[0]], m[s[1]]);
  Step<k>(md5, md5_m);
  G(v1, v5, v9, v13, m[s[2]], m[s[3]]);
  Step<k + 1>(md5, md5_m);
  G(v2, v6, v10, v14, m[s[4]], m[s[5]]);
  Step<k + 2>(md5, md5_m);
  G(v3, v7, v11, v15, m[s[6]], m[s[7]]);
  Step<k + 3>(md5, md5_m);
  Step<k + 4>(md5, md5_m);
  G(v0, v5, v10, v15, m[s[8]], m[s[9]]);
  Step<k + 5>(md5, md5_m);
  G(v1, v6, v11, v12, m[s[10]], m[s[11]]);
  Step<k + 6>(md5, md5_m);
  G(v2, v7, v8, v13, m[s[12]], m[s[13]]);
  Step<k + 7>(md5, md5_m);
  G(v3, v4, v9, v14, m[s[14]], m[s[15]]);
  if constexpr (k + 8 < 63) Step<k + 8>(md5, md5_m);
}

TV_AVX2 void Hash8Md5(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out,
                      crypto::md5_internal::Md5Side16& side) {
  uint32_t lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    uint64_t c = a.counter + (a.increment_counter ? i : 0);
    lo[i] = static_cast<uint32_t>(c);
    hi[i] = static_cast<uint32_t>(c >> 32);
  }
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(a.key[i]));
  // The lanes' MD5 blocks go one group of eight after the other, each group
  // a.blocks / groups of them.
  const int groups = (side.active >> 8) != 0 ? 2 : 1;
  const size_t per_group = a.blocks / groups;
  __m256i md5[4];
  for (size_t b = 0; b < a.blocks; ++b) {
    const int g = static_cast<int>(b / per_group);
    const size_t k = b % per_group;
    uint32_t* state = side.state + 32 * g;
    if (k == 0) {
      for (int w = 0; w < 4; ++w) md5[w] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 8 * w));
    }
    __m256i md5_m[16];
    LoadMessage(side.ptrs + 8 * g, k * crypto::kMd5BlockLen, md5_m);
    const __m256i saved[4] = {md5[0], md5[1], md5[2], md5[3]};
    uint32_t flags = a.flags;
    if (b == 0) flags |= a.flags_start;
    if (b + 1 == a.blocks) flags |= a.flags_end;
    __m256i m[16];
    LoadMessage(inputs, b * kBlockLen, m);
    asm("" : "+m"(h));
    __m256i v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3], v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
    __m256i v8 = _mm256_set1_epi32(static_cast<int>(kIv[0]));
    __m256i v9 = _mm256_set1_epi32(static_cast<int>(kIv[1]));
    __m256i v10 = _mm256_set1_epi32(static_cast<int>(kIv[2]));
    __m256i v11 = _mm256_set1_epi32(static_cast<int>(kIv[3]));
    __m256i v12 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo));
    __m256i v13 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi));
    __m256i v14 = _mm256_set1_epi32(static_cast<int>(kBlockLen));
    __m256i v15 = _mm256_set1_epi32(static_cast<int>(flags));
    RoundWithMd5<0>(TV_STATE, m, md5, md5_m);
    RoundWithMd5<1>(TV_STATE, m, md5, md5_m);
    RoundWithMd5<2>(TV_STATE, m, md5, md5_m);
    RoundWithMd5<3>(TV_STATE, m, md5, md5_m);
    RoundWithMd5<4>(TV_STATE, m, md5, md5_m);
    RoundWithMd5<5>(TV_STATE, m, md5, md5_m);
    RoundWithMd5<6>(TV_STATE, m, md5, md5_m);
    crypto::md5_internal::avx2::Step<63>(md5, md5_m);
    h[0] = Xor(v0, v8);
    h[1] = Xor(v1, v9);
    h[2] = Xor(v2, v10);
    h[3] = Xor(v3, v11);
    h[4] = Xor(v4, v12);
    h[5] = Xor(v5, v13);
    h[6] = Xor(v6, v14);
    h[7] = Xor(v7, v15);
    asm("" : "+m"(h));
    for (int w = 0; w < 4; ++w) md5[w] = Add(md5[w], saved[w]);
    if (k + 1 == per_group) {
      // Only the active lanes' state is written.
      int bits[8];
      for (int i = 0; i < 8; ++i) bits[i] = (side.active >> (8 * g + i)) & 1 ? -1 : 0;
      const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits));
      for (int w = 0; w < 4; ++w) _mm256_maskstore_epi32(reinterpret_cast<int*>(state + 8 * w), mask, md5[w]);
    }
  }
  for (int i = 0; i < 16; ++i) side.ptrs[i] += per_group * crypto::kMd5BlockLen;
  side.blocks -= per_group;
  simd::Transpose8(h);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kOutLen * i), h[i]);
}

}  // namespace

void Hash8Avx2(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out) { Hash8(inputs, a, out); }
void Hash8Md5Avx2(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out,
                  crypto::md5_internal::Md5Side16& md5) {
  Hash8Md5(inputs, a, out, md5);
}

}  // namespace tv::blake3_internal

#endif  // defined(__x86_64__)
