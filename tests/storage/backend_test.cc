#include "storage/backend.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "storage/s3_client.h"
#include "storage/s3_error.h"
#include "support/fake_s3.h"
#include "support/temp_env.h"
#include "support/test_data.h"

namespace tv::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tv::testing::FakeS3;
using tv::testing::FakeS3Fault;
using tv::testing::FakeS3Options;

using tv::testing::Pattern;

class BackendTest : public ::testing::Test {
 protected:
  BackendTest() : fake_(Options()) {
    fake_.CreateBucket("b");
    const FakeS3Options& o = fake_.options();
    backend_ = NewS3Backend(
        std::make_shared<S3Client>(S3ClientConfig{{o.access_key, o.secret_key, ""}, o.region, fake_.endpoint(), true}),
        [this](std::string_view kind) { refusals_.emplace_back(kind); });
  }
  static FakeS3Options Options() {
    FakeS3Options o;
    o.max_parts = 2;  // ListParts pages of two
    return o;
  }

  FakeS3 fake_;
  std::vector<std::string> refusals_;  // what the backend reported of refused starts
  std::shared_ptr<Backend> backend_;
  Context ctx_;
};

TEST_F(BackendTest, MultipartUploadFromFileSectionsListsAllPagesAndCompletes) {
  const std::string content = Pattern(5 * 100);
  tv::testing::TempDir dir;
  auto path = dir.WriteFile("f", content);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  auto id = backend_->StartUpload(ctx_, "b", "k");
  ASSERT_TRUE(id) << id.error().Message();
  std::vector<Part> parts;
  for (int i = 0; i < 5; ++i) {
    auto md5 = crypto::Md5(std::string_view(content).substr(i * 100, 100));
    std::string b64 = Base64Encode(std::string_view(reinterpret_cast<const char*>(md5->data()), 16));
    auto etag = backend_->UploadPart(ctx_, "b", "k", *id, i + 1, FileSectionBody(fd, i * 100, 100), b64);
    ASSERT_TRUE(etag) << etag.error().Message();
    parts.push_back({i + 1, *etag});
  }
  ::close(fd);
  auto listed = backend_->ListParts(ctx_, "b", "k", *id);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, parts);  // five parts over three pages
  ASSERT_TRUE(backend_->CompleteUpload(ctx_, "b", "k", *id, parts));
  EXPECT_EQ(fake_.Object("b", "k"), content);
  int with_md5 = 0;
  for (const auto& r : fake_.Requests()) {
    if (r.op == "UploadPart" && !r.Header("Content-MD5").empty()) ++with_md5;
  }
  EXPECT_EQ(with_md5, 5);
}

TEST_F(BackendTest, UploadPartWithoutMd5SendsNoContentMd5) {
  auto id = backend_->StartUpload(ctx_, "b", "k");
  ASSERT_TRUE(id);
  ASSERT_TRUE(backend_->UploadPart(ctx_, "b", "k", *id, 1, http::BodySource::FromView("abc"), ""));
  for (const auto& r : fake_.Requests()) {
    if (r.op == "UploadPart") {
      EXPECT_EQ(r.Header("Content-MD5"), "");
    }
  }
}

TEST_F(BackendTest, DownloadPartStreamsExactlyTheInclusiveRange) {
  fake_.PutObject("b", "obj", "0123456789");
  std::string got;
  ASSERT_TRUE(backend_->DownloadPart(ctx_, "b", "obj", 0, 5, [&](std::string_view p) {
    got.append(p);
    return Ok();
  }));
  EXPECT_EQ(got, "01234");
  bool saw_range = false;
  for (const auto& r : fake_.Requests()) {
    if (r.op == "GetObject") saw_range = r.Header("Range") == "bytes=0-4";
  }
  EXPECT_TRUE(saw_range);

  // The object ends before the range does: what arrived, then unexpected EOF.
  got.clear();
  Status st = backend_->DownloadPart(ctx_, "b", "obj", 7, 5, [&](std::string_view p) {
    got.append(p);
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(got, "789");
  EXPECT_EQ(st.error().Message(), "read range body: unexpected EOF");
  EXPECT_TRUE(Is(st.error(), ErrUnexpectedEOF()));
}

TEST_F(BackendTest, SinkErrorStopsTheReadUnchanged) {
  fake_.PutObject("b", "obj", Pattern(1000));
  const Error disk_full("disk full");
  Status st = backend_->DownloadPart(ctx_, "b", "obj", 0, 1000, [&](std::string_view) { return Fail(disk_full); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), disk_full));
}

TEST_F(BackendTest, ErrorsKeepTheServiceErrorUnderAFixedText) {
  fake_.PutObject("b", "obj", "x");
  auto size = backend_->GetObjectSize(ctx_, "b", "obj");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 1);

  auto missing = backend_->GetObjectSize(ctx_, "b", "nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("HeadObject: "));
  ASSERT_NE(As<S3Error>(missing.error()), nullptr);
  EXPECT_EQ(As<S3Error>(missing.error())->status(), 404);

  Status range = backend_->DownloadPart(ctx_, "b", "nope", 2, 3, [](std::string_view) { return Ok(); });
  ASSERT_FALSE(range);
  EXPECT_THAT(range.error().Message(), StartsWith("GetObject range bytes=2-4: "));
  EXPECT_EQ(As<S3Error>(range.error())->code(), "NoSuchKey");

  fake_.AddFault(FakeS3Fault::Refuse("CreateMultipartUpload", 403, "AccessDenied", "Access Denied"));
  auto id = backend_->StartUpload(ctx_, "b", "k");
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().Message(), StartsWith("CreateMultipartUpload: "));
  EXPECT_EQ(refusals_, std::vector<std::string>{"storage.S3Error"});

  auto listed = backend_->ListParts(ctx_, "b", "k", "no-such-upload");
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().Message(), StartsWith("ListParts: "));
  EXPECT_EQ(As<S3Error>(listed.error())->code(), "NoSuchUpload");

  auto part = backend_->UploadPart(ctx_, "b", "k", "no-such-upload", 7, http::BodySource::FromView("a"), "");
  ASSERT_FALSE(part);
  EXPECT_THAT(part.error().Message(), StartsWith("UploadPart 7: "));
}

}  // namespace
}  // namespace tv::storage
