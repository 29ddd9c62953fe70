#include "storage/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_s3.h"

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
