#include "core/md5_many.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/blake3.h"
#include "core/blake3_impl.h"
#include "core/crypto.h"

namespace tv::crypto {
namespace {

using md5_internal::Backend;

std::vector<Backend> SupportedBackends() {
  std::vector<Backend> out;
  for (Backend b : {Backend::kOpenSsl, Backend::kAvx2, Backend::kAvx512}) {
    if (md5_internal::BackendSupported(b)) out.push_back(b);
  }
  return out;
}

const char* Name(Backend b) {
  switch (b) {
    case Backend::kOpenSsl:
      return "openssl";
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
  explicit ScopedBackend(Backend b) : saved_(md5_internal::ActiveBackend()) {
    EXPECT_TRUE(md5_internal::ForceBackend(b));
  }
  ~ScopedBackend() { md5_internal::ForceBackend(saved_); }

 private:
  Backend saved_;
};

// The same for the BLAKE3 kernels.
class ScopedBlake3Backend {
 public:
  explicit ScopedBlake3Backend(blake3_internal::Backend b) : saved_(blake3_internal::ActiveBackend()) {
    EXPECT_TRUE(blake3_internal::ForceBackend(b));
  }
  ~ScopedBlake3Backend() { blake3_internal::ForceBackend(saved_); }

 private:
  blake3_internal::Backend saved_;
};

std::string RandomBytes(size_t len, std::mt19937& rng) {
  std::string s(len, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Md5Many of `inputs` against OpenSSL's MD5 of each.
void ExpectMatchesOpenSsl(const std::vector<std::string>& inputs, const std::string& what) {
  std::vector<std::span<const uint8_t>> spans;
  for (const auto& s : inputs) spans.push_back(Bytes(s));
  auto got = Md5Many(spans);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ((*got)[i], *Md5(inputs[i])) << what << " input " << i << " of length " << inputs[i].size();
  }
}

// Lengths around the padding's one-or-two-block boundary and block edges,
// more inputs than the widest lanes, so several groups with unequal lanes.
TEST(Md5ManyTest, PaddingEdgesOnEveryBackend) {
  const size_t kLens[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096 + 7, 3, 64 * 100};
  std::mt19937 rng(5);
  std::vector<std::string> inputs;
  for (int copy = 0; copy < 2; ++copy) {
    for (size_t len : kLens) inputs.push_back(RandomBytes(len, rng));
  }
  for (Backend b : SupportedBackends()) {
    ScopedBackend pin(b);
    ExpectMatchesOpenSsl(inputs, Name(b));
  }
}

TEST(Md5ManyTest, RandomCountsAndLengthsMatchOpenSsl) {
  std::mt19937 rng(11);
  for (Backend b : SupportedBackends()) {
    ScopedBackend pin(b);
    for (int round = 0; round < 12; ++round) {
      std::vector<std::string> inputs(1 + rng() % 40);
      for (auto& s : inputs) s = RandomBytes(rng() % 3000, rng);
      ExpectMatchesOpenSsl(inputs, std::string(Name(b)) + " round " + std::to_string(round));
    }
  }
}

TEST(Md5ManyTest, StreamsFedInPiecesEqualOneShot) {
  std::mt19937 rng(3);
  const std::vector<std::string> data = {RandomBytes(64 * 40 + 9, rng), RandomBytes(64 * 7, rng), "",
                                         RandomBytes(64 * 3 + 60, rng)};
  for (Backend b : SupportedBackends()) {
    ScopedBackend pin(b);
    auto streams = Md5Streams::Create(data.size());
    ASSERT_TRUE(streams.has_value());
    // Rounds of whole blocks, each stream taking a different share, until
    // every stream has had all of its bytes; the last piece may be partial.
    std::vector<size_t> pos(data.size(), 0);
    for (size_t round = 0;; ++round) {
      std::vector<std::span<const uint8_t>> pieces(data.size());
      bool any = false;
      for (size_t i = 0; i < data.size(); ++i) {
        size_t n = std::min((round + i + 1) * 3 * kMd5BlockLen, data[i].size() - pos[i]);
        pieces[i] = Bytes(data[i]).subspan(pos[i], n);
        pos[i] += n;
        any = any || n > 0;
      }
      if (!any) break;
      ASSERT_TRUE(streams->Update(pieces).has_value()) << Name(b);
    }
    auto got = streams->Finalize();
    ASSERT_TRUE(got.has_value());
    for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ((*got)[i], *Md5(data[i])) << Name(b) << " stream " << i;
    EXPECT_FALSE(streams->Finalize().has_value());
  }
}

TEST(Md5ManyTest, MisuseFailsWithoutChangingTheStreams) {
  for (Backend b : SupportedBackends()) {
    ScopedBackend pin(b);
    auto streams = Md5Streams::Create(2);
    ASSERT_TRUE(streams.has_value());
    const std::string a = "abc", block(64, 'x');
    std::vector<std::span<const uint8_t>> first = {Bytes(a), Bytes(block)};
    ASSERT_TRUE(streams->Update(first).has_value());
    // Stream 0 ended inside a block: more input for it is refused, and the
    // block offered to stream 1 alongside is not taken either.
    std::vector<std::span<const uint8_t>> more = {Bytes(a), Bytes(block)};
    EXPECT_FALSE(streams->Update(more).has_value());
    std::vector<std::span<const uint8_t>> one = {Bytes(a)};
    EXPECT_FALSE(streams->Update(one).has_value());
    auto got = streams->Finalize();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)[0], *Md5(a)) << Name(b);
    EXPECT_EQ((*got)[1], *Md5(block)) << Name(b);
  }
}

// MD5 blocks handed to the BLAKE3 kernels leave both digests as they are:
// streams of equal and unequal lengths (one empty, one ending inside a
// block), one and two groups of eight lanes (the second one full or not),
// fewer and more BLAKE3 chunks than the MD5 blocks given, the input in two
// updates; on every pair of MD5 and BLAKE3 backends, so the AVX2 and the
// AVX-512 fused kernels both run, and neither where the lanes do not fit it.
TEST(Md5ManyTest, BlocksRunInsideTheBlake3KernelsGiveTheSameDigests) {
  struct Case {
    std::vector<size_t> md5_lengths;  // per stream, each fed in two halves
    size_t blake3_length;             // per update
  };
  const Case cases[] = {
      {{40 * 1024 + 5}, 300 * 1024},
      {std::vector<size_t>(16, 64 * 1024), 300 * 1024},
      {std::vector<size_t>(16, 64 * 1024), 20 * 1024},
      {{64 * 1024, 0, 1000, 64 * 1024 + 3, 33 * 1024}, 600 * 1024 + 7},
      {std::vector<size_t>(3, 256 * 1024), 64 * 1024},
      {{96 * 1024, 96 * 1024, 97 * 1024, 96 * 1024, 96 * 1024, 96 * 1024, 96 * 1024, 96 * 1024, 96 * 1024 + 64,
        200 * 1024, 96 * 1024},
       250 * 1024},
  };
  namespace b3 = blake3_internal;
  std::mt19937 rng(5);
  for (Backend b : SupportedBackends()) {
    ScopedBackend pin(b);
    for (b3::Backend blake3_backend : {b3::Backend::kSse41, b3::Backend::kAvx2, b3::Backend::kAvx512}) {
      if (!b3::BackendSupported(blake3_backend)) continue;
      ScopedBlake3Backend pin_blake3(blake3_backend);
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << Name(b) << " MD5, BLAKE3 backend " << static_cast<int>(blake3_backend)
                                          << ", " << c.md5_lengths.size() << " streams, BLAKE3 " << c.blake3_length);
        std::vector<std::string> md5_inputs;
        for (size_t len : c.md5_lengths) md5_inputs.push_back(RandomBytes(len, rng));
        const std::string blake3_input = RandomBytes(2 * c.blake3_length, rng);
        auto streams = Md5Streams::Create(md5_inputs.size());
        ASSERT_TRUE(streams.has_value());
        auto part = Blake3PartHasher::Start(0);
        ASSERT_TRUE(part.has_value());
        for (int half = 0; half < 2; ++half) {
          std::vector<std::span<const uint8_t>> pieces;
          for (const std::string& in : md5_inputs) {
            // Whole blocks first, so that the second half may follow.
            const size_t first = in.size() / 2 / kMd5BlockLen * kMd5BlockLen;
            pieces.push_back(half == 0 ? Bytes(in).first(first) : Bytes(in).subspan(first));
          }
          const auto blake3_piece = Bytes(blake3_input).subspan(half * c.blake3_length, c.blake3_length);
          bool ran = false;
          ASSERT_TRUE(streams
                          ->Update(pieces,
                                   [&](md5_internal::Md5Side16& side) {
                                     ran = true;
                                     part->Update(blake3_piece, &side);
                                   })
                          .has_value());
          if (!ran) part->Update(blake3_piece);
        }
        auto digests = streams->Finalize();
        ASSERT_TRUE(digests.has_value());
        for (size_t i = 0; i < md5_inputs.size(); ++i) EXPECT_EQ((*digests)[i], *Md5(md5_inputs[i])) << "stream " << i;
        Blake3Hasher joined;
        ASSERT_TRUE(joined.AppendPart(part->Finish()).has_value());
        EXPECT_EQ(joined.Finalize(), Blake3(Bytes(blake3_input)));
      }
    }
  }
}

}  // namespace
}  // namespace tv::crypto
