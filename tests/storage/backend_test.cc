/*
 * Exercises the S3 backend end to end against a fake store: multipart uploads, range downloads,
 * part listings and the errors each one returns. A test first plants objects or faults in the
 * fake, then calls the backend, then checks the result, the bytes that reached the sink and the
 * requests the fake recorded. Tests on the fixture each get a fresh store, bucket and backend, so
 * nothing carries over between them. The endless listing test builds its own store because it
 * needs larger pages.
 */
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
  // The fake has to be running before the client is configured, since the client takes its
  // endpoint, region and keys from it.
  BackendTest() : fake_(Options()) {
    fake_.CreateBucket("b");
    const FakeS3Options& o = fake_.options();
    backend_ = NewS3Backend(
        std::make_shared<S3Client>(S3ClientConfig{{o.access_key, o.secret_key, ""}, o.region, fake_.endpoint(), true}),
        [this](std::string_view kind) { refusals_.emplace_back(kind); });
  }
  // Static because it is called while the first member is being initialized, before the rest of
  // the fixture exists.
  static FakeS3Options Options() {
    FakeS3Options o;
    o.max_parts = 2;  // ListParts pages of two
    return o;
  }

  // Members are destroyed in reverse order, so the store and the list below, which the backend's
  // callback writes to, both outlive the fixture's hold on the backend.
  FakeS3 fake_;
  std::vector<std::string> refusals_;  // what the backend reported of refused starts
  std::shared_ptr<Backend> backend_;
  Context ctx_;
};

// Cuts a 500-byte file into five sections of 100. Part numbers start at 1, so i = 2 uploads bytes
// 200 to 299 as part 3. One descriptor serves all the parts, each body being given its own offset
// and length.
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
    // Content-MD5 is the base64 of the 16 raw digest bytes, not of their hex text.
    std::string b64 = Base64Encode(std::string_view(reinterpret_cast<const char*>(md5->data()), 16));
    auto etag = backend_->UploadPart(ctx_, "b", "k", *id, i + 1, FileSectionBody(fd, i * 100, 100), b64);
    ASSERT_TRUE(etag) << etag.error().Message();
    // The ETag is kept as returned: the listing must repeat it, and completing the upload names
    // every part by number and ETag.
    parts.push_back({i + 1, *etag});
  }
  ::close(fd);
  // Has to come before CompleteUpload, after which the store no longer knows the upload id.
  auto listed = backend_->ListParts(ctx_, "b", "k", *id);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, parts);  // five parts over three pages
  ASSERT_TRUE(backend_->CompleteUpload(ctx_, "b", "k", *id, parts));
  EXPECT_EQ(fake_.Object("b", "k"), content);
  int with_md5 = 0;
  for (const auto& r : fake_.Requests()) {
    if (r.op == "UploadPart" && !r.Header("Content-MD5").empty()) ++with_md5;
  }
  // An exact count: a part sent without the header would lower it, and one sent twice would raise
  // it.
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

// The caller passes an offset and a length, while the Range header names the last byte: 0 and 5
// become "bytes=0-4".
TEST_F(BackendTest, DownloadPartStreamsExactlyTheInclusiveRange) {
  fake_.PutObject("b", "obj", "0123456789");
  std::string got;
  ASSERT_TRUE(backend_->DownloadPart(ctx_, "b", "obj", 0, 5, {}, [&](std::string_view p) {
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
  // Asks for bytes 7 to 11 of an object whose last byte is 9. The sink gets the three that exist
  // before the error comes back, so a caller can't take bytes in the sink as proof of success.
  Status st = backend_->DownloadPart(ctx_, "b", "obj", 7, 5, {}, [&](std::string_view p) {
    got.append(p);
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(got, "789");
  EXPECT_EQ(st.error().Message(), "read range body: unexpected EOF");
  // The sentinel can still be found beneath the added text, so callers needn't match on the
  // message.
  EXPECT_TRUE(Is(st.error(), ErrUnexpectedEOF()));
}

// The sink's own error must stay recognizable, so that a caller can tell a local failure such as a
// full disk from one of the store's.
TEST_F(BackendTest, SinkErrorStopsTheReadUnchanged) {
  fake_.PutObject("b", "obj", Pattern(1000));
  const Error disk_full("disk full");
  Status st = backend_->DownloadPart(ctx_, "b", "obj", 0, 1000, {}, [&](std::string_view) { return Fail(disk_full); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), disk_full));
}

// A range read held to a version and a size: the version goes out as
// If-Match, and an answer of another version or size is refused before any
// of its bytes reach the sink.
TEST_F(BackendTest, DownloadPartIsHeldToTheExpectedVersionAndSize) {
  fake_.PutObject("b", "obj", Pattern(6000, 1));
  std::vector<std::string> seen;  // the versions on_version was told
  // Reads 1000 bytes from the offset. It takes the expectation by value and fills in on_version
  // itself, which is why the rows below leave that field empty.
  auto read = [&](RangeExpectation expect, int64_t offset, std::string* got) {
    expect.on_version = [&](std::string_view etag) {
      seen.emplace_back(etag);
      return Ok();
    };
    return backend_->DownloadPart(ctx_, "b", "obj", offset, 1000, expect, [&](std::string_view p) {
      got->append(p);
      return Ok();
    });
  };
  std::string got;
  // With an empty etag no version is demanded; on_version reports the one that answered, and the
  // following reads are held to it.
  ASSERT_TRUE(read({.etag = "", .object_size = 6000, .on_version = {}}, 0, &got));
  ASSERT_EQ(seen.size(), 1u);
  const std::string etag = seen[0];
  ASSERT_FALSE(etag.empty());
  got.clear();
  ASSERT_TRUE(read({.etag = etag, .object_size = 6000, .on_version = {}}, 1000, &got));
  EXPECT_EQ(got, Pattern(6000, 1).substr(1000, 1000));
  EXPECT_EQ(fake_.Requests().back().Header("If-Match"), etag);

  struct Case {
    std::string name;
    RangeExpectation expect;
    int64_t offset;
    std::string text;  // what the user is shown
  };
  fake_.PutObject("b", "obj", Pattern(6000, 2));  // same key, same size, other bytes
  // In the two size rows at offset 0, bytes 0 to 999 exist whichever size is right, so the store
  // answers normally and just the object's total gives the mismatch away. In the last row the
  // range starts at 6000, one past the final byte, 5999.
  const Case cases[] = {
      {"overwritten",
       {.etag = etag, .object_size = 6000, .on_version = {}},
       2000,
       "The object obj changed in the store during the download; start the download again"},
      {"smaller than held",
       {.etag = "", .object_size = 5001, .on_version = {}},
       0,
       "The object obj holds 6000 bytes, but the download expects 5001"},
      {"larger than held",
       {.etag = "", .object_size = 7000, .on_version = {}},
       0,
       "The object obj holds 6000 bytes, but the download expects 7000"},
      // Past the object's end the store refuses the range; its size is asked.
      {"ends before the range",
       {.etag = "", .object_size = 7000, .on_version = {}},
       6000,
       "The object obj holds 6000 bytes, but the download expects 7000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    got.clear();
    Status st = read(c.expect, c.offset, &got);
    ASSERT_FALSE(st);
    EXPECT_EQ(got, "");
    // The version and size are checked before on_version is called, so a caller never records the
    // version of an answer that was refused.
    EXPECT_TRUE(seen.empty());
    EXPECT_THAT(st.error().Message(), StartsWith("GetObject range bytes="));
    // The typed error lies beneath the range prefix, and its text() gives the user's sentence
    // without that prefix.
    const auto* mismatch = As<ObjectMismatchError>(st.error());
    ASSERT_NE(mismatch, nullptr) << st.error().Message();
    EXPECT_EQ(mismatch->text(), c.text);
  }

  // on_version may refuse the answer itself.
  const Error other("another version");
  got.clear();
  // The callback runs before the first byte is delivered: its failure ends the read with the sink
  // still empty.
  Status st = backend_->DownloadPart(
      ctx_, "b", "obj", 0, 1000,
      {.etag = "", .object_size = 6000, .on_version = [&](std::string_view) { return Fail(other); }},
      [&](std::string_view p) {
        got.append(p);
        return Ok();
      });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), other));
  EXPECT_EQ(got, "");
}

// A store (or a proxy before it) that ignores Range answers 200 with the
// whole object: taken for a read of the whole object, held to its size as a
// 206 is, and refused for every other read, a managed chunk's among them,
// with the range named once.
TEST_F(BackendTest, A200IsTakenOnlyForAReadOfTheWholeObject) {
  const std::string object = Pattern(1000, 3);
  fake_.PutObject("b", "obj", object);
  struct Case {
    std::string name;
    bool whole_object;
    int64_t offset, length, object_size;
    std::string failure;  // empty: the whole object arrives
  };
  // A 200 is accepted when whole_object is set and the range also runs from 0 to object_size. "a
  // chunk" has fitting numbers but not the flag; the last two rows have the flag but cover 500 of
  // 1000 bytes. The 1200 row passes both conditions and then fails on the size.
  const Case cases[] = {
      {"whole object", true, 0, 1000, 1000, ""},
      {"whole object of another size", true, 0, 1200, 1200,
       "GetObject range bytes=0-1199: The object obj holds 1000 bytes, but the download expects 1200"},
      {"a chunk", false, 0, 1000, 1000, "GetObject range bytes=0-999: answered HTTP 200 without a valid Content-Range"},
      {"the start of the object", true, 0, 500, 1000,
       "GetObject range bytes=0-499: answered HTTP 200 without a valid Content-Range"},
      {"the rest of the object", true, 500, 500, 1000,
       "GetObject range bytes=500-999: answered HTTP 200 without a valid Content-Range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kIgnoreRange, "GetObject"));
    std::string got;
    Status st = backend_->DownloadPart(ctx_, "b", "obj", c.offset, c.length,
                                       {.etag = "", .object_size = c.object_size, .whole_object = c.whole_object},
                                       [&](std::string_view p) {
                                         got.append(p);
                                         return Ok();
                                       });
    if (c.failure.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      // Compared as a bool so that a failure doesn't print both 1000-byte strings.
      EXPECT_TRUE(got == object);
    } else {
      ASSERT_FALSE(st);
      // The whole message is compared, so a range prefix added twice would fail here.
      EXPECT_EQ(st.error().Message(), c.failure);
      EXPECT_EQ(got, "");
    }
  }
}

// Part numbers end at 10,000: a store that keeps answering "truncated" with
// a marker that moves on is refused there instead of followed for ever.
TEST(BackendListingTest, AListingThatPagesForEverIsRefusedAtTheLastPartNumber) {
  // Built apart from the fixture, whose pages of two would need 5000 requests to reach part
  // 10,000.
  FakeS3 fake;  // pages of 1000 parts
  fake.CreateBucket("b");
  const FakeS3Options& o = fake.options();
  auto backend = NewS3Backend(
      std::make_shared<S3Client>(S3ClientConfig{{o.access_key, o.secret_key, ""}, o.region, fake.endpoint(), true}));
  auto id = backend->StartUpload(Context(), "b", "k");
  ASSERT_TRUE(id) << id.error().Message();
  fake.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kEndlessListing, "ListParts", 1 << 30));
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::seconds(20));  // ends the test without the bound
  auto listed = backend->ListParts(ctx, "b", "k", *id);
  cancel();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(),
            "ListParts: the store keeps listing past part number 10000, the last one an upload can have");
  int pages = 0;
  for (const auto& r : fake.Requests()) pages += r.op == "ListParts";
  // Ten pages of 1000 reach part 10,000, and the listing is refused there without an eleventh
  // request.
  EXPECT_EQ(pages, 10);
}

// Each operation puts its own name before the message, and the S3Error beneath keeps its status
// and code for callers that branch on them.
TEST_F(BackendTest, ErrorsKeepTheServiceErrorUnderAFixedText) {
  fake_.PutObject("b", "obj", "x");
  auto size = backend_->GetObjectSize(ctx_, "b", "obj");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 1);

  auto missing = backend_->GetObjectSize(ctx_, "b", "nope");
  ASSERT_FALSE(missing);
  // A HEAD refusal carries no document: its status and reason phrase, the operation named once.
  EXPECT_EQ(missing.error().Message(), "HeadObject: HTTP 404 Not Found (request id fake-request-id)");
  ASSERT_NE(As<S3Error>(missing.error()), nullptr);
  EXPECT_EQ(As<S3Error>(missing.error())->status(), 404);

  // Offset 2 and length 3 end at byte 2 + 3 - 1 = 4, the range named in the prefix.
  Status range = backend_->DownloadPart(ctx_, "b", "nope", 2, 3, {}, [](std::string_view) { return Ok(); });
  ASSERT_FALSE(range);
  EXPECT_THAT(range.error().Message(), StartsWith("GetObject range bytes=2-4: "));
  EXPECT_EQ(As<S3Error>(range.error())->code(), "NoSuchKey");

  fake_.AddFault(FakeS3Fault::Refuse("CreateMultipartUpload", 403, "AccessDenied", "Access Denied"));
  auto id = backend_->StartUpload(ctx_, "b", "k");
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().Message(), StartsWith("CreateMultipartUpload: "));
  // The HEAD and the range read above failed too, yet the list holds a single entry: only a
  // refused StartUpload is reported, by the kind of its error.
  EXPECT_EQ(refusals_, std::vector<std::string>{"storage.S3Error"});

  auto listed = backend_->ListParts(ctx_, "b", "k", "no-such-upload");
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().Message(), StartsWith("ListParts: "));
  EXPECT_EQ(As<S3Error>(listed.error())->code(), "NoSuchUpload");

  // The prefix carries the part number, which tells apart the failures of parts sent under one
  // upload.
  auto part = backend_->UploadPart(ctx_, "b", "k", "no-such-upload", 7, http::BodySource::FromView("a"), "");
  ASSERT_FALSE(part);
  EXPECT_THAT(part.error().Message(), StartsWith("UploadPart 7: "));
}

}  // namespace
}  // namespace tv::storage
