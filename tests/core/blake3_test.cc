#include "core/blake3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/blake3_impl.h"
#include "support/temp_env.h"

namespace tv {
namespace {

using blake3_internal::Backend;

// Input of the published test vectors: byte i is i mod 251.
std::string VectorInput(size_t len) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string RandomBytes(size_t len, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(len, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Every backend this CPU can run, portable first.
std::vector<Backend> SupportedBackends() {
  std::vector<Backend> out;
  for (Backend b : {Backend::kPortable, Backend::kSse41, Backend::kAvx2, Backend::kAvx512}) {
    if (blake3_internal::BackendSupported(b)) out.push_back(b);
  }
  return out;
}

const char* Name(Backend b) {
  switch (b) {
    case Backend::kPortable:
      return "portable";
    case Backend::kSse41:
      return "sse4.1";
    case Backend::kAvx2:
      return "avx2";
    case Backend::kAvx512:
      return "avx512";
  }
  return "?";
}

// Pins a backend for the scope and restores the previous one.
class ScopedBackend {
 public:
  explicit ScopedBackend(Backend b) : saved_(blake3_internal::ActiveBackend()) {
    EXPECT_TRUE(blake3_internal::ForceBackend(b));
  }
  ~ScopedBackend() { blake3_internal::ForceBackend(saved_); }

 private:
  Backend saved_;
};

struct Vector {
  size_t len;
  const char* hex;
};

// Digests of VectorInput(len) as given by the reference command-line tool.
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

TEST(Blake3Test, PublishedVectorsOnEveryBackend) {
  for (Backend b : SupportedBackends()) {
    ScopedBackend pin(b);
    for (const Vector& v : kVectors) {
      EXPECT_EQ(Blake3Hex(VectorInput(v.len)), v.hex) << Name(b) << " len " << v.len;
    }
  }
}

// Sizes around the batch of whole chunks hashed together (256) and the
// SIMD widths, where the cut into subtrees changes.
TEST(Blake3Test, SimdBackendsMatchPortableOnLongInputs) {
  const size_t kLens[] = {16 * 1024 + 1,  255 * 1024 + 1,          256 * 1024 + 1,
                          257 * 1024 + 3, (512 + 31) * 1024 + 777, 2 * 1024 * 1024 + 5};
  for (size_t len : kLens) {
    std::string data = RandomBytes(len, static_cast<uint32_t>(len));
    Blake3Digest want;
    {
      ScopedBackend pin(Backend::kPortable);
      want = Blake3(data);
    }
    for (Backend b : SupportedBackends()) {
      ScopedBackend pin(b);
      EXPECT_EQ(Blake3(data), want) << Name(b) << " len " << len;
    }
  }
}

// Per-lane counters must carry into the high word independently, in every
// kernel width and in the leftovers after the widest ones (3 and 35 inputs
// end in a padded pass, 47 takes 32 + 8 + 4 + 3 with AVX-512 and 40 + 7
// with AVX2, which also runs 2 as a padded pass).
TEST(Blake3Test, HashManyCounterCarriesIntoHighWord) {
  constexpr size_t kMax = 47;
  std::string data = RandomBytes(kMax * 1024, 7);
  const uint8_t* inputs[kMax];
  for (size_t i = 0; i < kMax; ++i) inputs[i] = reinterpret_cast<const uint8_t*>(data.data()) + 1024 * i;
  const blake3_internal::HashManyArgs args{16, blake3_internal::kIv,         (uint64_t{1} << 32) - 21,  true,
                                           0,  blake3_internal::kChunkStart, blake3_internal::kChunkEnd};
  uint8_t want[kMax * 32];
  for (size_t i = 0; i < kMax; ++i) blake3_internal::HashOnePortable(inputs[i], args, args.counter + i, want + 32 * i);
  for (Backend b : SupportedBackends()) {
    ScopedBackend pin(b);
    for (size_t n : {2, 3, 16, 32, 35, 47}) {
      uint8_t got[kMax * 32] = {};
      blake3_internal::HashMany(inputs, n, args, got);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 32 * n), std::string(reinterpret_cast<char*>(want), 32 * n))
          << Name(b) << " with " << n << " inputs";
    }
  }
}

TEST(Blake3Test, StreamingInOddPiecesEqualsOneShot) {
  std::string data = RandomBytes(1300 * 1024 + 17, 42);
  const Blake3Digest want = Blake3(data);
  const size_t kPieces[] = {1, 7, 63, 64, 65, 1023, 1024, 1025, 4097, 70001, 300 * 1024 + 3};
  for (size_t first : kPieces) {
    Blake3Hasher h;
    size_t pos = 0;
    for (size_t i = 0; pos < data.size(); ++i) {
      size_t n = std::min(kPieces[(i + first) % std::size(kPieces)], data.size() - pos);
      h.Update(std::string_view(data).substr(pos, n));
      pos += n;
    }
    EXPECT_EQ(h.Finalize(), want) << "starting with piece " << first;
  }
}

TEST(Blake3Test, FinalizeLeavesStateAndResetStartsOver) {
  std::string data = VectorInput(8193);
  Blake3Hasher h;
  h.Update(std::string_view(data).substr(0, 3000));
  EXPECT_EQ(h.Finalize(), Blake3(std::string_view(data).substr(0, 3000)));
  h.Update(std::string_view(data).substr(3000));
  EXPECT_EQ(Blake3Hex(h.Finalize()), kVectors[18].hex);
  h.Reset();
  EXPECT_EQ(Blake3Hex(h.Finalize()), kVectors[0].hex);
}

constexpr const char* kReferenceTool = "/usr/bin/b3sum";

// The reference tool's hex digest of `data`, written to a file in `dir`.
std::string ReferenceHex(const testing::TempDir& dir, const std::string& data) {
  std::filesystem::path file = dir.path() / ("f" + std::to_string(data.size()));
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::string cmd = std::string(kReferenceTool) + " --no-names '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char line[128] = {};
  const bool got = fgets(line, sizeof(line), p) != nullptr;
  pclose(p);
  return got ? std::string(line, 64) : "no output";
}

// Random files of odd sizes against the reference tool, when it is installed.
TEST(Blake3Test, MatchesReferenceToolOnRandomFiles) {
  if (!std::filesystem::exists(kReferenceTool)) GTEST_SKIP() << "b3sum not installed";
  testing::TempDir dir;
  const size_t kLens[] = {3, 1000, 64 * 1024 - 1, 777777, 3 * 1024 * 1024 + 4321};
  for (size_t len : kLens) {
    std::string data = RandomBytes(len, static_cast<uint32_t>(len) * 31);
    EXPECT_EQ(Blake3Hex(data), ReferenceHex(dir, data)) << "len " << len;
  }
}

// Pieces of whole chunks go entirely through the SIMD kernels, the last
// subtree's halves kept apart until the end: the root must come out right
// whether the input stops at a power of two chunks or just past one.
TEST(Blake3Test, WholeChunkPiecesEqualOneShot) {
  const size_t kLens[] = {1024, 2048, 3 * 1024, 64 * 1024, 256 * 1024, 257 * 1024, 1024 * 1024 + 2048};
  const size_t kPieces[] = {1024, 2048, 16 * 1024, 64 * 1024, 256 * 1024};
  for (size_t len : kLens) {
    std::string data = RandomBytes(len, static_cast<uint32_t>(len) + 5);
    const Blake3Digest want = Blake3(data);
    for (size_t piece : kPieces) {
      Blake3Hasher h;
      for (size_t pos = 0; pos < len; pos += piece) h.Update(std::string_view(data).substr(pos, piece));
      EXPECT_EQ(h.Finalize(), want) << "len " << len << " piece " << piece;
    }
  }
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The digest of `data` hashed as parts of `part_size` bytes (the last one
// shorter), each on its own, joined in order.
Result<Blake3Digest> HashInParts(const std::string& data, size_t part_size) {
  Blake3Hasher h;
  size_t offset = 0;
  do {
    const size_t n = std::min(part_size, data.size() - offset);
    TV_ASSIGN_OR_RETURN(Blake3Part part, Blake3Part::Hash(offset, Bytes(data).subspan(offset, n)));
    TV_RETURN_IF_ERROR(h.AppendPart(part));
    offset += n;
  } while (offset < data.size());
  return h.Finalize();
}

TEST(Blake3Test, PartsJoinedInOrderEqualOneShotAndReferenceTool) {
  const bool have_tool = std::filesystem::exists(kReferenceTool);
  testing::TempDir dir;
  const size_t kMiB = 1024 * 1024;
  const size_t kSizes[] = {0, 1, 1024, 1025, 2048, 3 * kMiB + 5, 4 * kMiB, 5 * kMiB - 1};
  // One chunk, a power of two chunks, whole MiB of both kinds, one part.
  const size_t kPartSizes[] = {1024, 64 * 1024, kMiB, 3 * kMiB, 8 * kMiB};
  for (size_t size : kSizes) {
    const std::string data = RandomBytes(size, static_cast<uint32_t>(size) * 7 + 1);
    const Blake3Digest want = Blake3(data);
    if (have_tool) {
      EXPECT_EQ(Blake3Hex(want), ReferenceHex(dir, data)) << "size " << size;
    }
    for (size_t part_size : kPartSizes) {
      auto got = HashInParts(data, part_size);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, want) << "size " << size << " parts of " << part_size;
    }
  }
}

// The part of `data` at `offset`, streamed in pieces whose sizes are taken
// from `pattern` in turn, to a hasher told the part's size or not.
Result<Blake3Part> StreamPart(uint64_t offset, std::string_view data, const std::vector<size_t>& pattern, bool sized) {
  TV_ASSIGN_OR_RETURN(Blake3PartHasher h,
                      Blake3PartHasher::Start(offset, sized ? std::optional<uint64_t>(data.size()) : std::nullopt));
  for (size_t pos = 0, i = 0; pos < data.size(); ++i) {
    const std::string_view piece = data.substr(pos, pattern[i % pattern.size()]);
    h.Update(piece);
    pos += piece.size();
  }
  return h.Finish();
}

// A part streamed in pieces is the part hashed at once, and parts streamed
// so join to the digest of the whole input, whatever the piece boundaries:
// inside a chunk, on one, a byte either side, pieces of whole batches and of
// many chunks, and empty pieces; whether the hasher knows the part's size or
// not.
TEST(Blake3Test, StreamedPartsEqualPartsHashedAtOnce) {
  const size_t kMiB = 1024 * 1024;
  // Beyond one batch of the SIMD kernels too (256 chunks).
  const size_t kSizes[] = {0, 1, 1023, 1024, 1025, 4096, 16 * 1024 + 1, 256 * 1024 - 1, 600 * 1024 + 3000};
  const std::vector<std::vector<size_t>> kPatterns = {
      {1},          {1000},    {1024}, {1023, 1, 1025}, {0, 7, 0, 4096}, {16 * 1024}, {32 * 1024}, {256 * 1024 - 99},
      {300 * 1024}, {3 * kMiB}};
  const uint64_t kOffsets[] = {0, 1024, 3 * 1024, 255 * 1024, 64 * kMiB};
  for (uint64_t offset : kOffsets) {
    // The input ahead of the part.
    Blake3Hasher before;
    before.Update(VectorInput(offset));
    for (size_t size : kSizes) {
      const std::string data = RandomBytes(size, static_cast<uint32_t>(size) * 13 + 2);
      auto want = Blake3Part::Hash(offset, Bytes(data));
      ASSERT_TRUE(want.has_value());
      Blake3Hasher whole = before;
      whole.Update(data);
      for (const auto& pattern : kPatterns) {
        for (bool sized : {false, true}) {
          auto got = StreamPart(offset, data, pattern, sized);
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(got->offset(), offset);
          EXPECT_EQ(got->size(), size);
          Blake3Hasher joined = before, at_once = before;
          ASSERT_TRUE(joined.AppendPart(*got).has_value());
          ASSERT_TRUE(at_once.AppendPart(*want).has_value());
          EXPECT_EQ(joined.Finalize(), at_once.Finalize()) << "size " << size << " at " << offset;
          EXPECT_EQ(joined.Finalize(), whole.Finalize()) << "size " << size << " at " << offset;
        }
      }
    }
  }
  EXPECT_FALSE(Blake3PartHasher::Start(1000).has_value());
}

TEST(Blake3Test, PartsOutOfPlaceAreRefused) {
  const std::string data = RandomBytes(5000, 3);
  EXPECT_FALSE(Blake3Part::Hash(1000, Bytes(data)).has_value());

  auto first = Blake3Part::Hash(0, Bytes(data).first(2048));
  auto second = Blake3Part::Hash(2048, Bytes(data).subspan(2048));
  ASSERT_TRUE(first && second);
  Blake3Hasher h;
  EXPECT_FALSE(h.AppendPart(*second).has_value());  // a gap before it
  ASSERT_TRUE(h.AppendPart(*first).has_value());
  EXPECT_FALSE(h.AppendPart(*first).has_value());  // twice
  ASSERT_TRUE(h.AppendPart(*second).has_value());
  EXPECT_EQ(h.Finalize(), Blake3(data));
  // After a part that ends inside a chunk nothing more can follow.
  auto more = Blake3Part::Hash(5120, Bytes(data).first(10));
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(h.AppendPart(*more).has_value());
  EXPECT_EQ(h.Finalize(), Blake3(data));
  // Parts also follow input given to Update.
  Blake3Hasher mixed;
  mixed.Update(std::string_view(data).substr(0, 2048));
  ASSERT_TRUE(mixed.AppendPart(*second).has_value());
  EXPECT_EQ(mixed.Finalize(), Blake3(data));
}

}  // namespace
}  // namespace tv
