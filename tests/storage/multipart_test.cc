#include "storage/multipart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_s3.h"
#include "support/temp_env.h"

namespace tv::storage {
namespace {

using tv::testing::FakeS3;
using tv::testing::FakeS3Fault;

TEST(PartLayoutTest, CutsTheObjectIntoWholePartsAndAShorterLast) {
  struct Case {
    int64_t size;
    int64_t part_size;
    int64_t count;
    int64_t last_offset;
    int64_t last_length;
  };
  const std::vector<Case> cases = {
      {0, 100, 1, 0, 0},  // an empty object is one empty part
      {1, 100, 1, 0, 1},
      {100, 100, 1, 0, 100},
      {101, 100, 2, 100, 1},
      {250, 100, 3, 200, 50},
      {int64_t{5} << 40, int64_t{64} << 20, 81920, (int64_t{5} << 40) - (int64_t{64} << 20), int64_t{64} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.part_size));
    const PartLayout layout(c.size, c.part_size);
    ASSERT_EQ(layout.Count(), c.count);
    int64_t covered = 0;
    for (int64_t i = 0; i < layout.Count(); ++i) {
      EXPECT_EQ(layout.Offset(i), covered);
      covered += layout.Length(i);
    }
    EXPECT_EQ(covered, c.size);
    EXPECT_EQ(layout.Offset(c.count - 1), c.last_offset);
    EXPECT_EQ(layout.Length(c.count - 1), c.last_length);
  }
}

TEST(CheckMultipartUploadTest, HoldsAnUploadToTheStoresBounds) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    std::optional<std::string> min_part;  // TOLVENAR_MIN_PART_SIZE
    int64_t size;
    int64_t part_size;
    std::string refusal;  // "" accepted
  };
  const std::vector<Case> cases = {
      // Parts below the store's smallest: refused, however few.
      {std::nullopt, 7 * kMiB, 2 * kMiB,
       "f would be sent in 4 parts of 2 MiB, below the 5 MiB that the object store takes for every part but the "
       "last"},
      {std::nullopt, 5 * kMiB + 1, 5 * kMiB - 1,
       "f would be sent in 2 parts of 5242879 bytes, below the 5 MiB that the object store takes"},
      {std::nullopt, 5 * kMiB + 1, 5 * kMiB, ""},  // a short last part is the store's rule
      {std::nullopt, 2 * kMiB, 2 * kMiB, ""},      // one part may be of any size
      {std::nullopt, 0, 1, ""},
      // A store configured lower takes the parts it is configured for.
      {"1024", 3000, 1024, ""},
      {"1024", 3000, 1000, "f would be sent in 3 parts of 1000 bytes, below the 1024 bytes that the object store"},
      // Not a number of bytes: the store's own smallest holds.
      {"5M", 7 * kMiB, 2 * kMiB, "below the 5 MiB"},
      {"0", 7 * kMiB, 2 * kMiB, "below the 5 MiB"},
      {"-1", 7 * kMiB, 2 * kMiB, "below the 5 MiB"},
      // The most parts, and the largest object.
      {std::nullopt, 10000 * 5 * kMiB, 5 * kMiB, ""},
      {std::nullopt, 10000 * 5 * kMiB + 1, 5 * kMiB,
       "f needs 10001 parts of 5 MiB, more than the 10000 parts of one upload"},
      // The largest part: one part too, for the store takes no larger upload of one.
      {std::nullopt, kMaxPartSize, kMaxPartSize, ""},
      {std::nullopt, kMaxPartSize + 1, kMaxPartSize, ""},
      {std::nullopt, kMaxPartSize + kMiB, 2 * kMaxPartSize,
       "f would be sent in parts of 5121 MiB, above the 5 GiB that the object store takes for one part"},
      {std::nullopt, 2 * kMaxPartSize, 2 * kMaxPartSize, "parts of 10240 MiB, above the 5 GiB"},
      {std::nullopt, kMaxObjectSize, int64_t{1} << 30, ""},
      {std::nullopt, kMaxObjectSize + 1, int64_t{1} << 30,
       "f has 5497558138881 bytes, more than the 5497558138880 bytes (5 TiB) of one object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_part.value_or("unset") + " " + std::to_string(c.size) + "/" + std::to_string(c.part_size));
    tv::testing::ScopedEnv env(kMinPartSizeEnv, c.min_part);
    Status st = CheckMultipartUpload("f", c.size, c.part_size);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(c.refusal));
    }
  }
}

TEST(CheckMultipartUploadTest, TheSmallestPartThatFitsKeepsEveryBound) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  tv::testing::ScopedEnv env(kMinPartSizeEnv, std::nullopt);
  for (int64_t size : {int64_t{0}, int64_t{1}, 7 * kMiB, 10001 * kMiB, 50000 * kMiB + 1, kMaxObjectSize}) {
    SCOPED_TRACE(size);
    const int64_t part = SmallestPartSize(size);
    EXPECT_GE(part, kDefaultMinPartSize);
    EXPECT_TRUE(CheckMultipartUpload("f", size, part));
  }
  EXPECT_EQ(SmallestPartSize(50000 * kMiB + 1), 5 * kMiB + 1);
}

class OpenUploadTest : public ::testing::Test {
 protected:
  OpenUploadTest() {
    fake_.CreateBucket("bkt");
    const auto& o = fake_.options();
    client_ = std::make_unique<S3Client>(
        S3ClientConfig{{o.access_key, o.secret_key, o.session_token}, o.region, fake_.endpoint(), true});
  }

  FakeS3 fake_;
  std::unique_ptr<S3Client> client_;
};

TEST_F(OpenUploadTest, RefusedCompletionAbortsUnderTheAbortScope) {
  auto id = client_->CreateMultipartUpload(Context(), "bkt", "k");
  ASSERT_TRUE(id) << id.error().Message();
  auto etag = client_->UploadPart(Context(), "bkt", "k", *id, 1, http::BodySource::FromView("abc"));
  ASSERT_TRUE(etag) << etag.error().Message();
  fake_.AddFault(FakeS3Fault::Refuse("CompleteMultipartUpload", 500, "InternalError", "try again"));

  // The caller's scope has ended; the abort goes out under its own.
  auto [ended, cancel] = Context::WithCancel(Context());
  const OpenUpload open(*client_, "bkt", "k", *id);
  const std::vector<CompletedPart> parts = {{1, *etag}};
  cancel();
  Status st = open.CompleteOrAbort(Context(), parts, Context::WithoutCancel(ended), "complete");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("complete: ", 0), 0u) << st.error().Message();
  EXPECT_TRUE(fake_.UploadIds().empty());
  EXPECT_FALSE(fake_.Object("bkt", "k"));
}

TEST_F(OpenUploadTest, CompletionStoresTheObject) {
  auto id = client_->CreateMultipartUpload(Context(), "bkt", "k");
  ASSERT_TRUE(id) << id.error().Message();
  auto etag = client_->UploadPart(Context(), "bkt", "k", *id, 1, http::BodySource::FromView("abc"));
  ASSERT_TRUE(etag) << etag.error().Message();
  const OpenUpload open(*client_, "bkt", "k", *id);
  const std::vector<CompletedPart> parts = {{1, *etag}};
  ASSERT_TRUE(open.CompleteOrAbort(Context(), parts, Context(), "complete"));
  EXPECT_EQ(fake_.Object("bkt", "k"), "abc");
  EXPECT_TRUE(fake_.UploadIds().empty());
}

}  // namespace
}  // namespace tv::storage
