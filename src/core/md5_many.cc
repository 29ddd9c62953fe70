/*
 * Feeds several MD5 streams through SIMD kernels or OpenSSL hashers, the backend being settled
 * when the streams are created. On the SIMD path, streams are packed into groups in one
 * interleaved state array; updates run whole blocks straight from the caller's memory and set
 * aside the bytes after them, which finalizing pads and runs through the same group loop. The byte
 * count of a stream decides both whether it takes more input and how it is padded.
 */
#include "core/md5_many.h"

#include <algorithm>
#include <cstring>

#include "core/simd.h"

namespace tv::crypto {
namespace md5_internal {
namespace {

// The static is initialised on first use, once even when threads race, and forced choices then act
// on that same object.
simd::BackendChoice<Backend>& Choice() {
  static simd::BackendChoice<Backend> choice(simd::CpuLevel() >= simd::Level::kAvx512 ? Backend::kAvx512
                                             : simd::CpuLevel() >= simd::Level::kAvx2 ? Backend::kAvx2
                                                                                      : Backend::kOpenSsl);
  return choice;
}

}  // namespace

bool BackendSupported(Backend b) { return Choice().Supported(b); }
Backend ActiveBackend() { return Choice().Active(); }
bool ForceBackend(Backend b) { return Choice().Force(b); }

}  // namespace md5_internal

using namespace md5_internal;

Result<Md5Streams> Md5Streams::Create(size_t count) {
  Md5Streams s;
  s.count_ = count;
  s.length_.assign(count, 0);
  switch (ActiveBackend()) {
    case Backend::kAvx512:
      s.lanes_ = 16;
      break;
    case Backend::kAvx2:
      s.lanes_ = 8;
      break;
    case Backend::kOpenSsl:
      s.lanes_ = 1;
      break;
  }
  if (s.lanes_ == 1) {
    s.openssl_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      TV_ASSIGN_OR_RETURN(Md5Hasher h, Md5Hasher::Create());
      s.openssl_.push_back(std::move(h));
    }
    return s;
  }
  // Rounded up: 17 streams on 16 lanes make two groups, the second with 15 spare lanes whose state
  // is initialised but not read out.
  const size_t groups = (count + s.lanes_ - 1) / s.lanes_;
  s.state_.resize(groups * 4 * s.lanes_);
  for (size_t g = 0; g < groups; ++g) {
    for (size_t w = 0; w < 4; ++w) std::fill_n(s.state_.begin() + (g * 4 + w) * s.lanes_, s.lanes_, kInit[w]);
  }
  s.partial_.resize(count);
  return s;
}

void Md5Streams::RunGroup(size_t g, const uint8_t* const* ptrs, const size_t* blocks) {
  const uint8_t* p[16] = {};
  size_t left[16] = {};
  for (size_t i = 0; i < lanes_ && g * lanes_ + i < count_; ++i) {
    p[i] = ptrs[i];
    left[i] = blocks[i];
  }
  uint32_t* state = state_.data() + g * 4 * lanes_;
  // Lanes of different lengths: run the blocks all active lanes still have,
  // the others reading another lane's input and keeping their state.
  for (;;) {
    // Each pass runs the smallest count left among unfinished lanes. With 3, 5 and 0 blocks left,
    // the first pass runs 3 blocks on lanes 0 and 1, the second runs 2 on lane 1, and the third
    // finds no active lane and returns.
    size_t k = SIZE_MAX;
    uint32_t active = 0;
    const uint8_t* any = nullptr;
    for (size_t i = 0; i < lanes_; ++i) {
      if (left[i] == 0) continue;
      k = std::min(k, left[i]);
      active |= uint32_t{1} << i;
      any = p[i];
    }
    if (active == 0) return;
    const uint8_t* run[16];
    // A finished lane still needs a readable address; any unfinished lane's will do, since that
    // lane has at least k blocks left.
    for (size_t i = 0; i < lanes_; ++i) run[i] = left[i] > 0 ? p[i] : any;
#if defined(__x86_64__)
    if (lanes_ == 16) {
      Md5Blocks16Avx512(state, run, k, active);
    } else {
      Md5Blocks8Avx2(state, run, k, active);
    }
#endif
    for (size_t i = 0; i < lanes_; ++i) {
      if (left[i] == 0) continue;
      p[i] += k * kMd5BlockLen;
      left[i] -= k;
    }
  }
}

Status Md5Streams::Update(std::span<const std::span<const uint8_t>> pieces,
                          const std::function<void(Md5Side16&)>& run) {
  if (finished_) return Fail(Errorf("MD5 streams already finalized"));
  if (pieces.size() != count_) return Fail(Errorf("{} pieces for {} MD5 streams", pieces.size(), count_));
  // Checked for all streams before any block runs, so a refusal leaves none half fed.
  for (size_t i = 0; i < count_; ++i) {
    if (!pieces[i].empty() && length_[i] % kMd5BlockLen != 0) {
      return Fail(Errorf("MD5 stream {} ended inside a block and takes no more input", i));
    }
  }
  // The blocks every non-empty piece has go to `run` first; what it leaves
  // of them, and the rest of the pieces, the loop below runs.
  size_t side_run = 0;  // blocks of each active lane that `run` took
  if (run && lanes_ > 1 && count_ <= 16) {
    Md5Side16 side;
    side.state = state_.data();
    side.lanes = lanes_;
    side.blocks = SIZE_MAX;
    const uint8_t* any = nullptr;
    for (size_t i = 0; i < count_; ++i) {
      if (pieces[i].size() < kMd5BlockLen) continue;
      side.blocks = std::min(side.blocks, pieces[i].size() / kMd5BlockLen);
      side.active |= uint32_t{1} << i;
      side.ptrs[i] = pieces[i].data();
      any = pieces[i].data();
    }
    if (side.active != 0) {
      for (size_t i = 0; i < 16; ++i) {
        if ((side.active >> i & 1) == 0) side.ptrs[i] = any;
      }
      const size_t offered = side.blocks;
      run(side);
      // The callee lowers side.blocks by what it ran: 4 offered and 1 left means 3 taken. The min
      // keeps the subtraction from wrapping should the count come back larger.
      side_run = offered - std::min(side.blocks, offered);
    }
  }
  if (lanes_ == 1) {
    for (size_t i = 0; i < count_; ++i) openssl_[i].Update(pieces[i]);
  } else {
    for (size_t g = 0; g * lanes_ < count_; ++g) {
      const uint8_t* ptrs[16] = {};
      size_t blocks[16] = {};
      for (size_t i = 0; i < lanes_ && g * lanes_ + i < count_; ++i) {
        const std::span<const uint8_t> piece = pieces[g * lanes_ + i];
        // Pieces shorter than a block were not offered, so nothing was taken from them. The others
        // hold at least the offered number of blocks, so the subtraction below cannot wrap.
        const size_t taken = piece.size() >= kMd5BlockLen ? side_run : 0;
        ptrs[i] = piece.data() + taken * kMd5BlockLen;
        blocks[i] = piece.size() / kMd5BlockLen - taken;
      }
      RunGroup(g, ptrs, blocks);
    }
    for (size_t i = 0; i < count_; ++i) {
      const size_t whole = pieces[i].size() / kMd5BlockLen * kMd5BlockLen;
      // No later piece can overwrite these bytes: the length is then no block multiple, and the
      // check at the top refuses further non-empty input.
      if (pieces[i].size() > whole) std::memcpy(partial_[i].data(), pieces[i].data() + whole, pieces[i].size() - whole);
    }
  }
  for (size_t i = 0; i < count_; ++i) length_[i] += pieces[i].size();
  return Ok();
}

Result<std::vector<Md5Digest>> Md5Streams::Finalize() {
  if (finished_) return Fail(Errorf("MD5 streams already finalized"));
  finished_ = true;
  std::vector<Md5Digest> digests(count_);
  if (lanes_ == 1) {
    for (size_t i = 0; i < count_; ++i) {
      TV_ASSIGN_OR_RETURN(digests[i], openssl_[i].Finalize());
    }
    return digests;
  }
  // The padding: 0x80, zeros, and the length in bits, in one or two blocks.
  std::vector<std::array<uint8_t, 2 * kMd5BlockLen>> tails(count_);
  std::vector<size_t> tail_blocks(count_);
  for (size_t i = 0; i < count_; ++i) {
    const size_t rest = length_[i] % kMd5BlockLen;
    auto& t = tails[i];
    t.fill(0);
    std::memcpy(t.data(), partial_[i].data(), rest);
    t[rest] = 0x80;
    // The 0x80 byte and the 8 length bytes must fit behind the rest: 55 bytes still fit one block,
    // with the length at offset 56, while 56 bytes need a second block, with the length at offset
    // 120.
    tail_blocks[i] = rest < kMd5BlockLen - 8 ? 1 : 2;
    const uint64_t bits = length_[i] * 8;
    for (int b = 0; b < 8; ++b) t[tail_blocks[i] * kMd5BlockLen - 8 + b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  for (size_t g = 0; g * lanes_ < count_; ++g) {
    const uint8_t* ptrs[16] = {};
    size_t blocks[16] = {};
    for (size_t i = 0; i < lanes_ && g * lanes_ + i < count_; ++i) {
      ptrs[i] = tails[g * lanes_ + i].data();
      blocks[i] = tail_blocks[g * lanes_ + i];
    }
    RunGroup(g, ptrs, blocks);
  }
  for (size_t s = 0; s < count_; ++s) {
    // With 16 lanes, stream 19 is lane 3 of group 1, so its word w sits at (4 + w) * 16 + 3. The
    // digest takes each word low byte first.
    const size_t g = s / lanes_, lane = s % lanes_;
    for (size_t w = 0; w < 4; ++w) {
      const uint32_t word = state_[(g * 4 + w) * lanes_ + lane];
      for (int b = 0; b < 4; ++b) digests[s][4 * w + b] = static_cast<uint8_t>(word >> (8 * b));
    }
  }
  return digests;
}

// Each input is its stream's only piece, so any length is accepted.
Result<std::vector<Md5Digest>> Md5Many(std::span<const std::span<const uint8_t>> inputs) {
  TV_ASSIGN_OR_RETURN(Md5Streams streams, Md5Streams::Create(inputs.size()));
  TV_RETURN_IF_ERROR(streams.Update(inputs));
  return streams.Finalize();
}

}  // namespace tv::crypto
