#include "core/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/blake3_impl.h"
#include "core/simd.h"

namespace tv {
namespace blake3_internal {
namespace {

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void StoreLe32(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
  p[2] = static_cast<uint8_t>(w >> 16);
  p[3] = static_cast<uint8_t>(w >> 24);
}

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void G(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = Rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = Rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = Rotr(v[b] ^ v[c], 7);
}

simd::BackendChoice<Backend>& Choice() {
  // The backends are numbered as the SIMD levels they need.
  static simd::BackendChoice<Backend> choice(static_cast<Backend>(simd::CpuLevel()));
  return choice;
}

}  // namespace

void CompressPortable(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len, uint64_t counter,
                      uint8_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = LoadLe32(block + 4 * i);
  uint32_t v[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIv[0],
                    kIv[1],
                    kIv[2],
                    kIv[3],
                    static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32),
                    block_len,
                    flags};
  for (int r = 0; r < 7; ++r) {
    const uint8_t* s = kSchedule.s[r];
    G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void HashOnePortable(const uint8_t* input, const HashManyArgs& a, uint64_t counter, uint8_t* out) {
  uint32_t cv[8];
  std::memcpy(cv, a.key, sizeof(cv));
  for (size_t b = 0; b < a.blocks; ++b) {
    uint8_t flags = a.flags;
    if (b == 0) flags |= a.flags_start;
    if (b + 1 == a.blocks) flags |= a.flags_end;
    CompressPortable(cv, input + b * kBlockLen, kBlockLen, counter, flags);
  }
  for (int i = 0; i < 8; ++i) StoreLe32(out + 4 * i, cv[i]);
}

bool BackendSupported(Backend b) { return Choice().Supported(b); }
Backend ActiveBackend() { return Choice().Active(); }
bool ForceBackend(Backend b) { return Choice().Force(b); }

void HashMany(const uint8_t* const* inputs, size_t n, const HashManyArgs& a, uint8_t* out) {
  HashManyArgs batch = a;
  auto advance = [&](size_t count) {
    inputs += count;
    out += count * kOutLen;
    n -= count;
    if (batch.increment_counter) batch.counter += count;
  };
  [[maybe_unused]] const Backend backend = ActiveBackend();
#if defined(__x86_64__)
  using HashN = void (*)(const uint8_t* const*, const HashManyArgs&, uint8_t*);
  struct Width {
    Backend backend;
    size_t lanes;
    HashN fn;
  };
  static constexpr Width kWidths[] = {{Backend::kAvx512, 32, Hash32Avx512},
                                      {Backend::kAvx512, 16, Hash16Avx512},
                                      {Backend::kAvx2, 8, Hash8Avx2},
                                      {Backend::kSse41, 4, Hash4Sse41}};
  // On the AVX2 backend the eight-lane pass is the narrowest: its
  // three-operand instructions make it cheaper than the four-lane one even
  // half full. The AVX-512 backend keeps the narrower ones for leftovers:
  // with them it hashes input from DRAM faster, though not from cache.
  const bool vex = backend == Backend::kAvx2;
  auto usable = [&](const Width& w) { return backend >= w.backend && (!vex || w.lanes >= 8); };
  for (const Width& w : kWidths) {
    if (usable(w)) {
      for (; n >= w.lanes; advance(w.lanes)) w.fn(inputs, batch, out);
    }
  }
  // One SIMD pass costs about as much as one or two portable compressions
  // (on the AVX2 backend, less than two): run the leftovers as one pass of the
  // narrowest width that holds them, the spare lanes repeating the last
  // input.
  if (backend >= Backend::kSse41 && n >= (vex ? 2u : 3u)) {
    const Width* fit = nullptr;
    for (const Width& w : kWidths) {
      if (usable(w) && w.lanes >= n) fit = &w;
    }
    const uint8_t* padded[16];
    for (size_t i = 0; i < fit->lanes; ++i) padded[i] = inputs[std::min(i, n - 1)];
    alignas(64) uint8_t scratch[16 * kOutLen];
    fit->fn(padded, batch, scratch);
    std::memcpy(out, scratch, n * kOutLen);
    return;
  }
#endif
  for (; n > 0; advance(1)) HashOnePortable(inputs[0], batch, batch.counter, out);
}

}  // namespace blake3_internal

using namespace blake3_internal;

static_assert(kChunkLen == kBlake3ChunkLen);

namespace {

// Whole chunks hashed together by one HashWholeChunks call.
constexpr size_t kMaxBatch = 256;
// A batch splits into whole subtrees growing up to an aligned boundary and
// shrinking after it: at most one of each size on either side, and the last
// one may be split in two.
constexpr size_t kMaxSubtrees = 2 * 9 + 1;

// A node whose chaining value (or, at the root, digest) is not yet computed.
struct PendingNode {
  uint32_t cv[8];
  uint8_t block[kBlockLen];
  uint8_t block_len;
  uint64_t counter;
  uint8_t flags;

  void ChainingValue(uint32_t out[8]) const {
    std::memcpy(out, cv, sizeof(cv));
    CompressPortable(out, block, block_len, counter, flags);
  }
};

PendingNode ParentNode(const uint32_t left[8], const uint32_t right[8]) {
  PendingNode node;
  std::memcpy(node.cv, kIv, sizeof(node.cv));
  for (int i = 0; i < 8; ++i) {
    StoreLe32(node.block + 4 * i, left[i]);
    StoreLe32(node.block + 32 + 4 * i, right[i]);
  }
  node.block_len = kBlockLen;
  node.counter = 0;
  node.flags = kParent;
  return node;
}

// The last block of a chunk, zero-padded.
PendingNode ChunkNode(const uint32_t cv[8], const uint8_t* block, uint8_t block_len, uint64_t counter,
                      bool first_block) {
  PendingNode node;
  std::memcpy(node.cv, cv, sizeof(node.cv));
  std::memset(node.block, 0, sizeof(node.block));
  std::memcpy(node.block, block, block_len);
  node.block_len = block_len;
  node.counter = counter;
  node.flags = static_cast<uint8_t>(kChunkEnd | (first_block ? kChunkStart : 0));
  return node;
}

// A run of 2^level chunk chaining values inside a batch, to be reduced to
// the chaining value of their subtree.
struct Subtree {
  int level;
  size_t pos;   // index of its first value in the current array
  size_t size;  // values left
  uint32_t cv[8];
};

void LoadCv(const uint8_t* p, uint32_t cv[8]) {
  for (int i = 0; i < 8; ++i) cv[i] = LoadLe32(p + 4 * i);
}

// Reduces each subtree's chaining values in `cvs` (32 bytes each, clobbered)
// to the one in its cv. All subtrees go up a level at a time so that their
// parents share SIMD passes.
void ReduceSubtrees(uint8_t* cvs, Subtree* subs, size_t count) {
  alignas(64) uint8_t scratch[kMaxBatch / 2 * kOutLen];
  const uint8_t* inputs[kMaxBatch / 2] = {};
  uint8_t* src = cvs;
  uint8_t* dst = scratch;
  const HashManyArgs args{1, kIv, 0, false, kParent, 0, 0};
  for (size_t s = 0; s < count; ++s) {
    if (subs[s].size == 1) LoadCv(cvs + kOutLen * subs[s].pos, subs[s].cv);
  }
  for (;;) {
    size_t parents = 0;
    Subtree* done[kMaxSubtrees];
    size_t num_done = 0;
    for (size_t s = 0; s < count; ++s) {
      Subtree& sub = subs[s];
      if (sub.size == 1) continue;
      for (size_t j = 0; j < sub.size / 2; ++j) inputs[parents + j] = src + kOutLen * (sub.pos + 2 * j);
      sub.pos = parents;
      sub.size /= 2;
      parents += sub.size;
      if (sub.size == 1) done[num_done++] = &sub;
    }
    if (parents == 0) return;
    HashMany(inputs, parents, args, dst);
    for (size_t d = 0; d < num_done; ++d) LoadCv(dst + kOutLen * done[d]->pos, done[d]->cv);
    std::swap(src, dst);
  }
}

// The chaining values (32 bytes each, into cvs) of the n whole chunks
// inputs[i], chunk start + i of the input, as non-root nodes.
void HashLeaves(const uint8_t* const* inputs, size_t n, uint64_t start, uint8_t* cvs) {
  HashMany(inputs, n, HashManyArgs{kChunkLen / kBlockLen, kIv, start, true, 0, kChunkStart, kChunkEnd}, cvs);
}

// Calls emit(cv, first_chunk, level) for the largest whole subtrees that the
// chunks start to start + n (n <= kMaxBatch) cover, left to right, given the
// chunks' chaining values in `cvs` (clobbered). With split_last the last
// subtree, when larger than a chunk, is given as its two halves instead.
template <class Emit>
void ReduceRun(uint8_t* cvs, size_t n, uint64_t start, bool split_last, Emit&& emit) {
  Subtree subs[kMaxSubtrees];
  size_t count = 0;
  for (size_t pos = 0; pos < n; ++count) {
    uint64_t at = start + pos;
    uint64_t size = std::bit_floor(uint64_t{n - pos});
    if (at != 0) size = std::min(size, at & (~at + 1));
    subs[count].level = std::countr_zero(size);
    subs[count].pos = pos;
    subs[count].size = size;
    pos += size;
  }
  if (split_last && subs[count - 1].size > 1) {
    Subtree& last = subs[count - 1];
    last.size /= 2;
    --last.level;
    subs[count] = last;
    subs[count].pos += last.size;
    ++count;
  }
  ReduceSubtrees(cvs, subs, count);
  uint64_t first = start;
  for (size_t s = 0; s < count; ++s) {
    emit(subs[s].cv, first, subs[s].level);
    first += uint64_t{1} << subs[s].level;
  }
}

// Hashes n whole chunks (n <= kMaxBatch) from `data` that start with chunk
// `start`, emitting their subtrees as ReduceRun does.
template <class Emit>
void HashChunkRun(const uint8_t* data, size_t n, uint64_t start, bool split_last, Emit&& emit) {
  const uint8_t* inputs[kMaxBatch] = {};
  alignas(64) uint8_t cvs[kMaxBatch * kOutLen];
  for (size_t i = 0; i < n; ++i) inputs[i] = data + i * kChunkLen;
  HashLeaves(inputs, n, start, cvs);
  ReduceRun(cvs, n, start, split_last, emit);
}

}  // namespace

void Blake3Hasher::ChunkState::Reset(uint64_t chunk_counter) {
  std::memcpy(cv, kIv, sizeof(cv));
  counter = chunk_counter;
  block_len = 0;
  blocks_compressed = 0;
}

void Blake3Hasher::ChunkState::Update(const uint8_t* data, size_t len) {
  while (len > 0) {
    if (block_len == kBlockLen) {
      CompressPortable(cv, block, kBlockLen, counter, blocks_compressed == 0 ? kChunkStart : 0);
      ++blocks_compressed;
      block_len = 0;
    }
    size_t take = std::min(kBlockLen - block_len, len);
    std::memcpy(block + block_len, data, take);
    block_len = static_cast<uint8_t>(block_len + take);
    data += take;
    len -= take;
  }
}

void Blake3Hasher::ChunkState::ChainingValue(uint32_t out[8]) const {
  ChunkNode(cv, block, block_len, counter, blocks_compressed == 0).ChainingValue(out);
}

Blake3Hasher::Blake3Hasher() { Reset(); }

void Blake3Hasher::Reset() {
  chunk_.Reset(0);
  stack_len_ = 0;
}

void Blake3Hasher::MergeStack(uint64_t chunks) {
  while (stack_len_ > std::popcount(chunks)) {
    ParentNode(stack_[stack_len_ - 2], stack_[stack_len_ - 1]).ChainingValue(stack_[stack_len_ - 2]);
    --stack_len_;
  }
}

void Blake3Hasher::PushSubtree(const uint32_t cv[8], uint64_t first_chunk) {
  MergeStack(first_chunk);
  std::memcpy(stack_[stack_len_], cv, sizeof(stack_[0]));
  ++stack_len_;
}

void Blake3Hasher::HashWholeChunks(const uint8_t* data, size_t n) {
  const uint64_t start = chunk_.counter;
  HashChunkRun(data, n, start, true, [&](const uint32_t cv[8], uint64_t first, int) { PushSubtree(cv, first); });
  chunk_.Reset(start + n);
}

void Blake3Hasher::Update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t len = data.size();
  if (len == 0) return;
  if (chunk_.Len() > 0) {
    size_t take = std::min(kChunkLen - chunk_.Len(), len);
    chunk_.Update(p, take);
    p += take;
    len -= take;
    if (len == 0) return;
    // The chunk is full and more input follows, so it is not the root.
    uint32_t cv[8];
    chunk_.ChainingValue(cv);
    PushSubtree(cv, chunk_.counter);
    chunk_.Reset(chunk_.counter + 1);
  }
  // Whole chunks go many at a time, all through the SIMD kernels; lazy
  // merging keeps the root computable whatever follows. Only a first chunk
  // that may be the whole input stays behind as bytes.
  while (len >= kChunkLen && !(chunk_.counter == 0 && len == kChunkLen)) {
    size_t n = std::min(len / kChunkLen, kMaxBatch);
    HashWholeChunks(p, n);
    p += n * kChunkLen;
    len -= n * kChunkLen;
  }
  if (len > 0) {
    chunk_.Update(p, len);
    MergeStack(chunk_.counter);
  }
}

Status Blake3Hasher::AppendPart(const Blake3Part& part) {
  const uint64_t taken = chunk_.counter * kChunkLen + chunk_.Len();
  if (taken != part.offset_) {
    return Fail(Errorf("BLAKE3 part at byte {} does not follow the {} bytes hashed so far", part.offset_, taken));
  }
  if (part.size_ == 0) return Ok();
  if (chunk_.Len() > 0) {
    uint32_t cv[8];
    chunk_.ChainingValue(cv);
    PushSubtree(cv, chunk_.counter);
  }
  for (const Blake3Part::Subtree& s : part.subtrees_) PushSubtree(s.cv, s.first_chunk);
  chunk_ = part.last_;
  MergeStack(chunk_.counter);
  return Ok();
}

Result<Blake3Part> Blake3Part::Hash(uint64_t offset, std::span<const uint8_t> data) {
  TV_ASSIGN_OR_RETURN(Blake3PartHasher h, Blake3PartHasher::Start(offset));
  h.Update(data);
  return h.Finish();
}

static_assert(Blake3PartHasher::kGroup == kMaxBatch && kMaxBatch % Blake3PartHasher::kBatch == 0);

Result<Blake3PartHasher> Blake3PartHasher::Start(uint64_t offset, std::optional<uint64_t> size) {
  if (offset % kChunkLen != 0) {
    return Fail(Errorf("BLAKE3 part offset {} is not a multiple of {}", offset, kChunkLen));
  }
  Blake3PartHasher h;
  h.part_.offset_ = offset;
  h.cv_start_ = offset / kChunkLen;
  h.expected_ = size;
  return h;
}

void Blake3PartHasher::Update(std::span<const uint8_t> data, crypto::md5_internal::Md5Side16* md5) {
  constexpr size_t kBatchLen = kBatch * kChunkLen;
  const uint8_t* p = data.data();
  size_t len = data.size();
  if (len == 0) return;
  part_.size_ += len;
  // Input follows `data`: then no chunk of it is the part's last.
  const bool more = expected_ && part_.size_ < *expected_;
  // Bytes from the end of the held ones to the next batch boundary.
  const size_t room = (kBatch - (cv_start_ + cv_count_) % kBatch) * kChunkLen - tail_len_;
  if (tail_len_ > 0 || room != kBatchLen) {
    // The held bytes, or a start between boundaries: gather to the boundary.
    const size_t fill = std::min(room, len);
    std::memcpy(tail_ + tail_len_, p, fill);
    tail_len_ += fill;
    p += fill;
    len -= fill;
    if (fill < room || (len == 0 && !more)) return;
    // The held chunks reach the boundary and input follows them, so none is
    // the last.
    HashChunks(tail_, tail_len_ / kChunkLen, md5);
    tail_len_ = 0;
  }
  // Then the whole batches of `data` that have input after them, where they
  // lie. What is left, at most a batch, is held.
  size_t batches = len / kBatchLen;
  if (batches > 0 && len % kBatchLen == 0 && !more) --batches;
  HashChunks(p, batches * kBatch, md5);
  p += batches * kBatchLen;
  len -= batches * kBatchLen;
  std::memcpy(tail_, p, len);
  tail_len_ = len;
}

void Blake3PartHasher::HashChunks(const uint8_t* p, size_t count, crypto::md5_internal::Md5Side16* md5) {
  constexpr size_t kBlocks = kChunkLen / kBlockLen;
  const uint8_t* inputs[kGroup];
#if defined(__x86_64__)
  // The fused kernel that fits the side's lanes, when this CPU runs it.
  const Backend backend = ActiveBackend();
  const bool fused16 = md5 != nullptr && md5->lanes == 16 && backend == Backend::kAvx512;
  const bool fused8 = md5 != nullptr && md5->lanes == 8 && backend >= Backend::kAvx2;
  const size_t md5_per_8 = fused8 ? Md5BlocksPerHash8(*md5, kBlocks) : 0;
#else
  md5 = nullptr;
#endif
  while (count > 0) {
    // Up to the end of the group the next chaining value belongs to.
    const size_t room = kGroup - (cv_start_ + cv_count_) % kGroup;
    const size_t n = std::min(room, count);
    for (size_t i = 0; i < n; ++i) inputs[i] = p + i * kChunkLen;
    size_t fused = 0;  // leading chunks hashed with MD5 blocks among them
#if defined(__x86_64__)
    while (fused16 && n - fused >= 16 && md5->blocks >= kBlocks) {
      const HashManyArgs args{kBlocks, kIv, cv_start_ + cv_count_ + fused, true, 0, kChunkStart, kChunkEnd};
      Hash16Md5Avx512(inputs + fused, args, cvs_ + kOutLen * (cv_count_ + fused), *md5);
      fused += 16;
    }
    while (fused8 && n - fused >= 8 && md5->blocks >= md5_per_8) {
      const HashManyArgs args{kBlocks, kIv, cv_start_ + cv_count_ + fused, true, 0, kChunkStart, kChunkEnd};
      Hash8Md5Avx2(inputs + fused, args, cvs_ + kOutLen * (cv_count_ + fused), *md5);
      fused += 8;
    }
#endif
    if (n > fused)
      HashLeaves(inputs + fused, n - fused, cv_start_ + cv_count_ + fused, cvs_ + kOutLen * (cv_count_ + fused));
    cv_count_ += n;
    if (n == room) ReduceGroup();
    p += n * kChunkLen;
    count -= n;
  }
}

void Blake3PartHasher::ReduceGroup() {
  if (cv_count_ == 0) return;
  ReduceRun(cvs_, cv_count_, cv_start_, false,
            [&](const uint32_t cv[8], uint64_t first, int level) { part_.Add(cv, first, level); });
  cv_start_ += cv_count_;
  cv_count_ = 0;
}

void Blake3PartHasher::Update(std::string_view data) {
  Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Blake3Part Blake3PartHasher::Finish() const {
  Blake3PartHasher h = *this;
  // The held chunks but the last are whole leaves; the last is the part's.
  const size_t leaves = tail_len_ == 0 ? 0 : (tail_len_ - 1) / kChunkLen;
  h.HashChunks(tail_, leaves);
  h.ReduceGroup();
  h.part_.last_.Reset(h.cv_start_);
  h.part_.last_.Update(tail_ + leaves * kChunkLen, tail_len_ - leaves * kChunkLen);
  return std::move(h.part_);
}

void Blake3Part::Add(const uint32_t cv[8], uint64_t first_chunk, int level) {
  Subtree s;
  std::memcpy(s.cv, cv, sizeof(s.cv));
  s.first_chunk = first_chunk;
  s.level = level;
  // Join left siblings: equal size, and the left one aligned to the parent.
  while (!subtrees_.empty()) {
    const Subtree& left = subtrees_.back();
    const uint64_t size = uint64_t{1} << s.level;
    if (left.level != s.level || left.first_chunk + size != s.first_chunk || left.first_chunk % (2 * size) != 0) break;
    ParentNode(left.cv, s.cv).ChainingValue(s.cv);
    s.first_chunk = left.first_chunk;
    ++s.level;
    subtrees_.pop_back();
  }
  subtrees_.push_back(s);
}

void Blake3Hasher::Update(std::string_view data) {
  Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Blake3Digest Blake3Hasher::Finalize() const {
  // The root is the chunk being filled, or with the chunk empty the parent of
  // the last two subtrees; either way merged with the rest of the stack.
  PendingNode node;
  int next;
  if (chunk_.Len() > 0 || stack_len_ == 0) {
    node = ChunkNode(chunk_.cv, chunk_.block, chunk_.block_len, chunk_.counter, chunk_.blocks_compressed == 0);
    next = stack_len_ - 1;
  } else {
    node = ParentNode(stack_[stack_len_ - 2], stack_[stack_len_ - 1]);
    next = stack_len_ - 3;
  }
  for (int i = next; i >= 0; --i) {
    uint32_t right[8];
    node.ChainingValue(right);
    node = ParentNode(stack_[i], right);
  }
  node.counter = 0;
  node.flags |= kRoot;
  uint32_t words[8];
  node.ChainingValue(words);
  Blake3Digest digest;
  for (int i = 0; i < 8; ++i) StoreLe32(digest.data() + 4 * i, words[i]);
  return digest;
}

Blake3Digest Blake3(std::span<const uint8_t> data) {
  Blake3Hasher h;
  h.Update(data);
  return h.Finalize();
}

Blake3Digest Blake3(std::string_view data) {
  Blake3Hasher h;
  h.Update(data);
  return h.Finalize();
}

std::string Blake3Hex(const Blake3Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * digest.size(), '\0');
  for (size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  return hex;
}

std::string Blake3Hex(std::string_view data) { return Blake3Hex(Blake3(data)); }

}  // namespace tv
