// BLAKE3 over eight inputs at once with AVX2: each 256-bit register holds
// one state (or message) word of the eight inputs.
//
// The sixteen registers hold the state words; everything else the rounds
// read is a memory operand: the message words (transposed once per block
// onto the stack), the byte-shuffle masks of the 16- and 8-bit rotations and
// the constant words of a block's starting state. The one temporary register
// that the 12- and 7-bit rotations need leaves room for fifteen state words:
// Hash8 names the one that waits in memory (see Round), so that each round
// stores two words and loads none. Hash8Md5 runs the steps of a part group's
// eight-lane MD5 among the BLAKE3 rounds, one MD5 block to a BLAKE3 block.

#include "core/blake3_impl.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <utility>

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

// The second half of the quarter-round G, with message word y; the same in
// every variant of G below.
TV_AVX2_INLINE void GSecondHalf(__m256i& a, __m256i& b, __m256i& c, __m256i& d, const __m256i& y) {
  a = Add(AddMessage(a, y), b);
  d = Rot8(Xor(d, a));
  c = Add(c, d);
  b = Rot7(Xor(b, c));
}

TV_AVX2_INLINE void G(__m256i& a, __m256i& b, __m256i& c, __m256i& d, const __m256i& x, const __m256i& y) {
  a = Add(AddMessage(a, x), b);
  d = Rot16(Xor(d, a));
  c = Add(c, d);
  b = Rot12(Xor(b, c));
  GSecondHalf(a, b, c, d, y);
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
  GSecondHalf(a, b, c, d, y);
}

// G whose d is read from memory, d0, by its first use.
TV_AVX2_INLINE void GReloading(__m256i& a, __m256i& b, __m256i& c, __m256i& d, const __m256i& d0, const __m256i& x,
                               const __m256i& y) {
  a = Add(AddMessage(a, x), b);
  d = Rot16(XorMemory(a, d0));
  c = Add(c, d);
  b = Rot12(Xor(b, c));
  GSecondHalf(a, b, c, d, y);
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

// MD5 steps First + I of state s.
template <int First, int... I>
TV_AVX2_INLINE void Md5StepRun(__m256i* s, const __m256i* md5_m, std::integer_sequence<int, I...>) {
  (crypto::md5_internal::avx2::Step<First + I>(s, md5_m), ...);
}

// Steps First to First + N - 1 of an MD5 block, with the state in registers
// for the run of steps, read from `in` and written to `out`; the block's
// last steps also add its starting state, in `out`. The word the next step
// reads as b, the last one computed, is passed on in `newest` too and read
// from there: through memory it would put a store and a load on the chain
// of dependent steps at every run. The first run of a block reads all four
// from `in`.
template <int First, int N>
TV_AVX2_INLINE void Md5Steps(const __m256i* in, __m256i* out, const __m256i* md5_m, __m256i& newest) {
  __m256i s[4] = {in[0], in[1], in[2], in[3]};
  if constexpr (First > 0) s[(65 - First) % 4] = newest;
  Md5StepRun<First>(s, md5_m, std::make_integer_sequence<int, N>());
  for (int w = 0; w < 4; ++w) Spill(out[w], First + N == 64 ? AddMessage(s[w], out[w]) : s[w]);
  newest = s[(65 - First - N) % 4];
}

// Round R of Hash8. Fifteen state words fit in registers beside the
// temporary that the 12- and 7-bit rotations need, so one waits in memory;
// left to itself GCC spills and reloads several times as often. Here the
// one in memory is v13 from the column step's third quarter-round to the
// diagonal step's third, and v15 from there to the next round's column step
// (or the feed-forward); each is read back by its first use. Round 0 takes
// v8-v15 from memory (the IV rows and `words`) the same way. For Hash8Md5,
// Md5Count MD5 steps from Md5First run after the diagonal step's second
// quarter-round, where two words wait in memory already; GCC stores a few
// more for the run's six registers.
template <int R, int Md5First = 0, int Md5Count = 0>
TV_AVX2_INLINE void Round(TV_STATE_PARAMS, const __m256i* m, const BlockWords& words, __m256i& spill13,
                          __m256i& spill15, __m256i* md5 = nullptr, const __m256i* md5_m = nullptr,
                          __m256i* newest = nullptr) {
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
  if constexpr (Md5Count > 0) Md5Steps<Md5First, Md5Count>(md5, md5, md5_m, *newest);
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

// The block's chaining values, v0-v7, from its state after the rounds (v15
// waiting in spill15).
TV_AVX2_INLINE void FeedForward(TV_STATE_PARAMS, const __m256i& spill15) {
  (void)v15;  // its value is the one in spill15
  v0 = Xor(v0, v8);
  v1 = Xor(v1, v9);
  v2 = Xor(v2, v10);
  v3 = Xor(v3, v11);
  v4 = Xor(v4, v12);
  v5 = Xor(v5, v13);
  v6 = Xor(v6, v14);
  v7 = XorMemory(v7, spill15);
}

// What every block of a call reads besides its message and chaining values:
// the lanes' counters and the flags of the first, middle and last blocks.
struct CallWords {
  __m256i counter_lo, counter_hi, first, middle, last;
};

// The call's words, and the key in every lane as v0-v7, the chaining values
// before the first block (they stay in v0-v7 from block to block; the
// message transposes have v8-v15 to work in).
TV_AVX2_INLINE void StartCall(const HashManyArgs& a, CallWords& w, __m256i& v0, __m256i& v1, __m256i& v2, __m256i& v3,
                              __m256i& v4, __m256i& v5, __m256i& v6, __m256i& v7) {
  // Lane i counts a.counter + i (or a.counter), the high words taking the
  // carry out of the low ones: unsigned lo < base, compared as signed words
  // with their top bits flipped.
  const __m256i base = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(a.counter)));
  const __m256i step = a.increment_counter ? _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7) : _mm256_setzero_si256();
  w.counter_lo = Add(base, step);
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i carry = _mm256_cmpgt_epi32(Xor(base, sign), Xor(w.counter_lo, sign));
  w.counter_hi = _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(a.counter >> 32))), carry);
  // One block is first and last at once.
  w.first = _mm256_set1_epi32(a.flags | a.flags_start | (a.blocks == 1 ? a.flags_end : 0));
  w.middle = _mm256_set1_epi32(a.flags);
  w.last = _mm256_set1_epi32(a.flags | a.flags_end);
  // In memory, as the first quarter-rounds of each block read them.
  asm("" : "+m"(w.counter_lo), "+m"(w.counter_hi));
  v0 = _mm256_set1_epi32(static_cast<int>(a.key[0]));
  v1 = _mm256_set1_epi32(static_cast<int>(a.key[1]));
  v2 = _mm256_set1_epi32(static_cast<int>(a.key[2]));
  v3 = _mm256_set1_epi32(static_cast<int>(a.key[3]));
  v4 = _mm256_set1_epi32(static_cast<int>(a.key[4]));
  v5 = _mm256_set1_epi32(static_cast<int>(a.key[5]));
  v6 = _mm256_set1_epi32(static_cast<int>(a.key[6]));
  v7 = _mm256_set1_epi32(static_cast<int>(a.key[7]));
}

TV_AVX2 void Hash8(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out) {
  CallWords call;
  __m256i v0, v1, v2, v3, v4, v5, v6, v7;
  StartCall(a, call, v0, v1, v2, v3, v4, v5, v6, v7);
  const __m256i* flags = &call.first;
  for (size_t b = 0; b < a.blocks; ++b) {
    __m256i m[16];
    LoadMessage(inputs, b * kBlockLen, m);
    __m256i v8, v9, v10, v11, v12, v13, v14, v15;
    __m256i spill13, spill15;
    const BlockWords words{call.counter_lo, call.counter_hi, *flags};
    Round<0>(TV_STATE, m, words, spill13, spill15);
    Round<1>(TV_STATE, m, words, spill13, spill15);
    Round<2>(TV_STATE, m, words, spill13, spill15);
    Round<3>(TV_STATE, m, words, spill13, spill15);
    Round<4>(TV_STATE, m, words, spill13, spill15);
    Round<5>(TV_STATE, m, words, spill13, spill15);
    Round<6>(TV_STATE, m, words, spill13, spill15);
    FeedForward(TV_STATE, spill15);
    flags = b + 2 == a.blocks ? &call.last : &call.middle;
  }
  StoreChainingValues(v0, v1, v2, v3, v4, v5, v6, v7, out);
}

TV_AVX2 void Hash8Md5(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out,
                      crypto::md5_internal::Md5Side16& side) {
  CallWords call;
  __m256i v0, v1, v2, v3, v4, v5, v6, v7;
  StartCall(a, call, v0, v1, v2, v3, v4, v5, v6, v7);
  const __m256i* flags = &call.first;
  // The lanes' MD5 blocks go one group of eight after the other, each group
  // a.blocks / groups of them, one MD5 block to a BLAKE3 block. The MD5
  // state waits in memory, in md5, and is in registers only for a run of
  // steps: eight before the first round and after the feed-forward, where
  // v8-v15 leave registers free, and eight in each of rounds 1 to 6. Runs
  // of sixteen take fewer instructions but leave the core too little
  // BLAKE3 work beside the MD5 chain; runs of four need more stores.
  const int groups = (side.active >> 8) != 0 ? 2 : 1;
  const size_t per_group = a.blocks / groups;
  size_t b = 0;  // BLAKE3 block
  for (int g = 0; g < groups; ++g) {
    uint32_t* state = side.state + 32 * g;
    // md5 holds the state between runs of steps, block holds it from block
    // to block, as the last run adds it.
    __m256i md5[4], block[4];
    for (int w = 0; w < 4; ++w) block[w] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 8 * w));
    for (size_t k = 0; k < per_group; ++k, ++b) {
      __m256i m[16], md5_m[16];
      LoadMessage(inputs, b * kBlockLen, m);
      LoadMessage(side.ptrs + 8 * g, k * crypto::kMd5BlockLen, md5_m);
      __m256i newest;  // set by the first run
      Md5Steps<0, 8>(block, md5, md5_m, newest);
      __m256i v8, v9, v10, v11, v12, v13, v14, v15;
      __m256i spill13, spill15;
      const BlockWords words{call.counter_lo, call.counter_hi, *flags};
      Round<0>(TV_STATE, m, words, spill13, spill15);
      Round<1, 8, 8>(TV_STATE, m, words, spill13, spill15, md5, md5_m, &newest);
      Round<2, 16, 8>(TV_STATE, m, words, spill13, spill15, md5, md5_m, &newest);
      Round<3, 24, 8>(TV_STATE, m, words, spill13, spill15, md5, md5_m, &newest);
      Round<4, 32, 8>(TV_STATE, m, words, spill13, spill15, md5, md5_m, &newest);
      Round<5, 40, 8>(TV_STATE, m, words, spill13, spill15, md5, md5_m, &newest);
      Round<6, 48, 8>(TV_STATE, m, words, spill13, spill15, md5, md5_m, &newest);
      FeedForward(TV_STATE, spill15);
      Md5Steps<56, 8>(md5, block, md5_m, newest);
      flags = b + 2 == a.blocks ? &call.last : &call.middle;
    }
    // Only the active lanes' state is written.
    int bits[8];
    for (int i = 0; i < 8; ++i) bits[i] = (side.active >> (8 * g + i)) & 1 ? -1 : 0;
    const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits));
    for (int w = 0; w < 4; ++w) _mm256_maskstore_epi32(reinterpret_cast<int*>(state + 8 * w), mask, block[w]);
  }
  for (int i = 0; i < 16; ++i) side.ptrs[i] += per_group * crypto::kMd5BlockLen;
  side.blocks -= per_group;
  StoreChainingValues(v0, v1, v2, v3, v4, v5, v6, v7, out);
}

}  // namespace

void Hash8Avx2(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out) { Hash8(inputs, a, out); }
void Hash8Md5Avx2(const uint8_t* const* inputs, const HashManyArgs& a, uint8_t* out,
                  crypto::md5_internal::Md5Side16& md5) {
  Hash8Md5(inputs, a, out, md5);
}

}  // namespace tv::blake3_internal

#endif  // defined(__x86_64__)
