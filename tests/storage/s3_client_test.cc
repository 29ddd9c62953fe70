/*
 * Drives S3Client against a Moto server for real protocol behaviour, against FakeS3 for
 * signatures, digests and faults, and against a FakeServer whose answers do not end. A typical
 * fault test stores an object or opens an upload, arms a fault with AddFault, makes the call, and
 * then checks the type of the error and what the fake holds or has recorded. A fault is used up by
 * the call it hits, so it is armed again for each one. Error texts passed to Keep are searched for
 * secrets when the test ends.
 */
#include "storage/s3_client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/http.h"
#include "support/fake_s3.h"
#include "support/fake_server.h"
#include "support/moto_server.h"
#include "support/temp_env.h"
#include "support/test_data.h"

namespace tv::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tv::testing::Answer;
using tv::testing::FakeS3;
using tv::testing::FakeS3Fault;
using tv::testing::FakeS3Options;
using tv::testing::MotoServer;
using Kind = FakeS3Fault::Kind;

// Bytes that differ at every offset, so a misplaced range shows.
using tv::testing::Pattern;

// Content-MD5 carries the 16 raw digest bytes in Base64, 24 characters, and not the 32 hex digits
// seen in ETags.
std::string ContentMd5(std::string_view data) {
  auto d = crypto::Md5(data);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
}

// Gives nullptr for a success as well as for an error of another type, so one check against
// nullptr proves both that the call failed and that the store's refusal was recognised. Do that
// check before reading a field.
template <class T>
const S3Error* AsS3(const Result<T>& r) {
  return r ? nullptr : As<S3Error>(r.error());
}

// ---------------------------------------------------------------------------
// Against a real S3-protocol server.

class MotoS3Test : public ::testing::Test {
 protected:
  // This is SetUp and not a constructor because ASSERT macros return from the function, which a
  // constructor does not allow.
  void SetUp() override {
    auto server = MotoServer::Shared();
    ASSERT_TRUE(server) << server.error().Message();
    // The server is shared between tests, so each test gets a bucket of its own, and listings show
    // nothing left by another.
    bucket_ = "tv-bucket-" + std::to_string(++counter_);
    ASSERT_TRUE((*server)->CreateBucket(bucket_));
    client_ = std::make_unique<S3Client>(
        S3ClientConfig{{"testing", "testing", ""}, "us-east-1", (*server)->endpoint(), true});
  }

  // Static, because GoogleTest builds a new fixture object for each test and a plain member would
  // start at 0 every time.
  static inline int counter_ = 0;
  std::string bucket_;
  std::unique_ptr<S3Client> client_;
  Context ctx_;
};

TEST_F(MotoS3Test, MultipartUploadFromFileSectionsWithPagedListing) {
  constexpr size_t kPart = 1500;
  // 5200 bytes: three parts of 1500 and a last one of 700.
  const std::string content = Pattern(3 * kPart + 700);
  tv::testing::TempDir dir;
  auto path = dir.WriteFile("src.bin", content);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The slash, blank, plus sign and non-ASCII letter have to survive URL encoding, signing and the
  // XML of the listing, where the key is compared again.
  const std::string key = "dir/multi part+file ü.bin";

  auto id = client_->CreateMultipartUpload(ctx_, bucket_, key);
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_FALSE(id->empty());

  std::vector<CompletedPart> parts;
  // Offsets run 0, 1500, 3000, 4500. The next, 6000, lies past the end and stops the loop. The
  // last length is cut to the 700 bytes that remain.
  for (int i = 0; i * kPart < content.size(); ++i) {
    uint64_t off = i * kPart, len = std::min(kPart, content.size() - off);
    // The body reads from the descriptor while the request is sent, so the file must stay open
    // until the last upload has returned.
    auto etag = client_->UploadPart(ctx_, bucket_, key, *id, i + 1, FileSectionBody(fd, off, len),
                                    ContentMd5(std::string_view(content).substr(off, len)));
    ASSERT_TRUE(etag) << etag.error().Message();
    parts.push_back({i + 1, *etag});
  }
  ::close(fd);

  // One part to a page makes the client fetch several pages and join them. Without following the
  // markers it would return a single part.
  auto listed = client_->ListParts(ctx_, bucket_, key, *id, /*max_parts=*/1);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*listed)[i].part_number, static_cast<int>(i + 1));
    EXPECT_EQ((*listed)[i].etag, parts[i].etag);
    EXPECT_EQ((*listed)[i].size, static_cast<int64_t>(i < 3 ? kPart : 700));
  }

  auto uploads = client_->ListMultipartUploads(ctx_, bucket_, "dir/");
  ASSERT_TRUE(uploads) << uploads.error().Message();
  ASSERT_EQ(uploads->size(), 1u);
  EXPECT_EQ((*uploads)[0].key, key);
  EXPECT_EQ((*uploads)[0].upload_id, *id);

  auto etag = client_->CompleteMultipartUpload(ctx_, bucket_, key, *id, parts);
  ASSERT_TRUE(etag) << etag.error().Message();
  // The ETag of a multipart object ends in a hyphen and the number of its parts, here 4.
  EXPECT_THAT(*etag, HasSubstr("-4"));

  auto info = client_->HeadObject(ctx_, bucket_, key);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->size, static_cast<int64_t>(content.size()));
  auto got = client_->GetObjectBytes(ctx_, bucket_, key);
  ASSERT_TRUE(got) << got.error().Message();
  // Compared inside EXPECT_TRUE so that a failure does not print thousands of raw bytes.
  EXPECT_TRUE(*got == content);
}

TEST_F(MotoS3Test, RangedReadsReturnExactlyTheAskedBytes) {
  const std::string content = Pattern(100);
  ASSERT_TRUE(client_->PutObject(ctx_, bucket_, "r.bin", http::BodySource::FromView(content)));
  // A range is an offset and a length, whereas the header names the last byte inclusively: {37, 1}
  // becomes bytes=37-37. Without a length the range runs to the end of the object.
  struct Case {
    ByteRange range;
    size_t start, count;
  } cases[] = {
      {{0, 5}, 0, 5},                // bytes=0-4
      {{37, 1}, 37, 1},              // a single byte
      {{90, std::nullopt}, 90, 10},  // open-ended
      {{95, 50}, 95, 5},             // past the end: the store cuts it
  };
  for (const Case& c : cases) {
    auto got = client_->GetObjectBytes(ctx_, bucket_, "r.bin", c.range);
    ASSERT_TRUE(got) << c.range.offset << ": " << got.error().Message();
    EXPECT_TRUE(*got == content.substr(c.start, c.count)) << c.range.offset;
  }
  // Offset 100 is the first one past a 100-byte object. A range that starts there has nothing to
  // return and is refused, unlike {95, 50}, which is merely shortened.
  auto beyond = client_->GetObjectBytes(ctx_, bucket_, "r.bin", ByteRange{100, 1});
  ASSERT_NE(AsS3(beyond), nullptr);
  EXPECT_EQ(AsS3(beyond)->status(), 416);
  EXPECT_EQ(AsS3(beyond)->code(), "InvalidRange");
}

TEST_F(MotoS3Test, PutHeadAndCopyCarryTypeMetadataAndStorageClass) {
  ASSERT_TRUE(client_->PutObject(ctx_, bucket_, "a.txt", http::BodySource::FromView("hello"),
                                 {.content_type = "text/plain", .storage_class = ""}));
  auto head = client_->HeadObject(ctx_, bucket_, "a.txt");
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->size, 5);
  EXPECT_EQ(head->content_type, "text/plain");
  EXPECT_FALSE(head->etag.empty());
  EXPECT_FALSE(head->last_modified.empty());

  // The fields are source bucket and key, target bucket and key, storage class, metadata directive
  // and metadata. REPLACE is needed for the new metadata to count, since with COPY the store keeps
  // the source's.
  CopyObjectRequest copy{bucket_, "a.txt", bucket_, "b/c d.txt", "", "REPLACE", {{"origin", "copied"}}};
  auto etag = client_->CopyObject(ctx_, copy);
  ASSERT_TRUE(etag) << etag.error().Message();
  // Both objects hold the same bytes, and neither was made from parts, so their ETags agree.
  EXPECT_EQ(*etag, head->etag);
  auto copied = client_->HeadObject(ctx_, bucket_, "b/c d.txt");
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(copied->metadata.at("origin"), "copied");
  EXPECT_EQ(*client_->GetObjectBytes(ctx_, bucket_, "b/c d.txt"), "hello");

  // A copy onto itself that changes only the storage class.
  CopyObjectRequest self{bucket_, "a.txt", bucket_, "a.txt", "STANDARD_IA", "COPY", {}};
  // S3 refuses a copy onto itself that changes nothing, so the new storage class is what makes
  // this request valid.
  auto again = client_->CopyObject(ctx_, self);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(MotoS3Test, RefusalsAreTypedWithStatusAndCode) {
  auto missing = client_->GetObjectBytes(ctx_, bucket_, "nope");
  ASSERT_NE(AsS3(missing), nullptr);
  EXPECT_EQ(AsS3(missing)->status(), 404);
  EXPECT_EQ(AsS3(missing)->code(), "NoSuchKey");
  // The operation is the S3 one, GetObject, though the caller used GetObjectBytes.
  EXPECT_EQ(AsS3(missing)->op(), "GetObject");

  auto head = client_->HeadObject(ctx_, bucket_, "nope");
  ASSERT_NE(AsS3(head), nullptr);
  EXPECT_EQ(AsS3(head)->code(), "NotFound");  // HEAD answers carry no error document

  auto id = client_->CreateMultipartUpload(ctx_, bucket_, "x");
  ASSERT_TRUE(id);
  // The abort must succeed first, for the refusal below rests on the id having been valid and then
  // withdrawn.
  ASSERT_TRUE(client_->AbortMultipartUpload(ctx_, bucket_, "x", *id));
  auto gone = client_->ListParts(ctx_, bucket_, "x", *id);
  ASSERT_NE(AsS3(gone), nullptr);
  EXPECT_EQ(AsS3(gone)->code(), "NoSuchUpload");
  EXPECT_EQ(AsS3(gone)->status(), 404);
}

// ---------------------------------------------------------------------------
// Against the in-process fake, which checks signatures and digests and
// injects faults.

class FakeS3Test : public ::testing::Test {
 protected:
  // Derived fixtures pass their own options here. The client is made in the body, after fake_ has
  // started and its endpoint is known.
  explicit FakeS3Test(FakeS3Options options = {}) : fake_(options) {
    fake_.CreateBucket("bkt");
    client_ = MakeClient(fake_.options().secret_key);
  }

  // An empty access key means the fake's own. The other settings come from the fake too, so a
  // client built with a wrong secret differs in that one value, and the refusal can have no other
  // cause.
  std::unique_ptr<S3Client> MakeClient(std::string secret, std::string access = "") const {
    const FakeS3Options& o = fake_.options();
    return std::make_unique<S3Client>(
        S3ClientConfig{{access.empty() ? o.access_key : access, std::move(secret), o.session_token},
                       o.region,
                       fake_.endpoint(),
                       true});
  }

  // Every error text a test produced, checked for secrets at the end.
  void Keep(const Error& err) { errors_.push_back(err.Message()); }

  // Runs even when an ASSERT ended the test early. It sees only the texts given to Keep, so a new
  // test that provokes an error has to pass it on to have it checked.
  void TearDown() override {
    for (const std::string& text : errors_) {
      EXPECT_THAT(text, Not(HasSubstr("Signature=")));
      EXPECT_THAT(text, Not(HasSubstr("Authorization")));
      EXPECT_THAT(text, Not(HasSubstr(fake_.options().secret_key)));
      EXPECT_THAT(text, Not(HasSubstr("uploadId")));
    }
  }

  // Declared before client_, so the fake starts first and is still there when the client is
  // destroyed.
  FakeS3 fake_;
  std::unique_ptr<S3Client> client_;
  Context ctx_;
  std::vector<std::string> errors_;
};

TEST_F(FakeS3Test, UploadPartStreamsFileSectionSignedAndUnhashed) {
  const std::string content = Pattern(10000);
  tv::testing::TempDir dir;
  auto path = dir.WriteFile("f", content);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto id = client_->CreateMultipartUpload(ctx_, "bkt", "k");
  ASSERT_TRUE(id) << id.error().Message();

  // Two sections of one descriptor; the second with Content-MD5.
  auto e1 = client_->UploadPart(ctx_, "bkt", "k", *id, 1, FileSectionBody(fd, 0, 6000));
  // Covers bytes 6000 to 9999, exactly the second section. A digest of the whole file would be
  // refused.
  std::string md5 = ContentMd5(std::string_view(content).substr(6000));
  auto e2 = client_->UploadPart(ctx_, "bkt", "k", *id, 2, FileSectionBody(fd, 6000, 4000), md5);
  ASSERT_TRUE(e1) << e1.error().Message();
  ASSERT_TRUE(e2) << e2.error().Message();
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);  // positional reads leave the offset alone
  ::close(fd);
  CompletedPart parts[] = {{1, *e1}, {2, *e2}};
  ASSERT_TRUE(client_->CompleteMultipartUpload(ctx_, "bkt", "k", *id, parts));
  EXPECT_TRUE(fake_.Object("bkt", "k") == content);

  std::vector<std::string> md5s, payloads;
  // The fake records the create and complete calls as well, so those are skipped and the two lists
  // line up with the two parts.
  for (const auto& r : fake_.Requests()) {
    if (r.op != "UploadPart") continue;
    md5s.push_back(r.Header("Content-MD5"));
    payloads.push_back(r.Header("x-amz-content-sha256"));
  }
  EXPECT_EQ(md5s, (std::vector<std::string>{"", md5}));
  // UNSIGNED-PAYLOAD stands where the signature would otherwise need a SHA-256 of the body, so a
  // part can be sent without reading the file once beforehand to hash it.
  EXPECT_EQ(payloads, (std::vector<std::string>{"UNSIGNED-PAYLOAD", "UNSIGNED-PAYLOAD"}));
}

TEST_F(FakeS3Test, FileSectionPastEndOfFileFailsTheRequest) {
  tv::testing::TempDir dir;
  auto path = dir.WriteFile("short", "abc");
  int fd = ::open(path.c_str(), O_RDONLY);
  // Asks for 10 bytes of a 3-byte file. The length is announced before the body is read, so the
  // shortfall shows up in the middle of the request and has to fail it, not store a shorter
  // object.
  auto r = client_->PutObject(ctx_, "bkt", "k", FileSectionBody(fd, 0, 10));
  ::close(fd);
  ASSERT_FALSE(r);
  Keep(r.error());
  EXPECT_THAT(r.error().Message(), HasSubstr("file ended after 3 of 10 bytes"));
  EXPECT_FALSE(fake_.Object("bkt", "k"));
}

TEST_F(FakeS3Test, ContentMd5MismatchIsBadDigest) {
  auto id = client_->CreateMultipartUpload(ctx_, "bkt", "k");
  ASSERT_TRUE(id);
  auto r =
      client_->UploadPart(ctx_, "bkt", "k", *id, 1, http::BodySource::FromView("payload"), ContentMd5("other bytes"));
  // The digest belongs to other bytes, and the client passes it on as given. The mismatch
  // therefore comes back as the store's typed refusal and not as a local error.
  ASSERT_NE(AsS3(r), nullptr);
  Keep(r.error());
  EXPECT_EQ(AsS3(r)->code(), "BadDigest");
  EXPECT_EQ(AsS3(r)->status(), 400);
}

TEST_F(FakeS3Test, BadCredentialsAreTypedRefusals) {
  struct Case {
    std::unique_ptr<S3Client> client;
    std::string code;
  } cases[] = {
      {MakeClient("wrong-secret"), "SignatureDoesNotMatch"},
      {MakeClient(fake_.options().secret_key, "AKIDUNKNOWN"), "InvalidAccessKeyId"},
  };
  for (const Case& c : cases) {
    // The object was never stored. The answer is still 403 and not 404, because the fake checks
    // credentials before it looks up the key.
    auto r = c.client->HeadObject(ctx_, "bkt", "k");
    ASSERT_NE(AsS3(r), nullptr) << c.code;
    Keep(r.error());
    // HEAD carries no error document; a GET shows the store's code.
    EXPECT_EQ(AsS3(r)->status(), 403);
    auto g = c.client->GetObjectBytes(ctx_, "bkt", "k");
    ASSERT_NE(AsS3(g), nullptr) << c.code;
    Keep(g.error());
    EXPECT_EQ(AsS3(g)->code(), c.code);
  }
}

class FakeS3TokenTest : public FakeS3Test {
 protected:
  FakeS3TokenTest() : FakeS3Test(Options()) {}
  // Static, because it is called to build the argument of the base constructor, before any member
  // of this object exists.
  static FakeS3Options Options() {
    FakeS3Options o;
    // The slash, plus and equals signs must arrive unchanged in the header, so the token may not
    // be URL-encoded there.
    o.session_token = "session/token+==";
    return o;
  }
};

TEST_F(FakeS3TokenTest, SessionTokenIsSentAndSigned) {
  ASSERT_TRUE(client_->PutObject(ctx_, "bkt", "k", http::BodySource::FromView("x")));
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("x-amz-security-token"), "session/token+==");
  // The Authorization header lists the names of the signed headers, so finding the token's name in
  // it shows that the token is covered by the signature and not just sent along.
  EXPECT_THAT(reqs[0].Header("Authorization"), HasSubstr("x-amz-security-token"));
}

TEST_F(FakeS3Test, InjectedRefusalsCarryStatusAndCode) {
  // Puts the object straight into the fake without a request, so it adds nothing to the recorded
  // requests and uses up no fault.
  fake_.PutObject("bkt", "obj", "content");
  struct Case {
    FakeS3Fault fault;
    int status;
    std::string code;
  } cases[] = {
      {FakeS3Fault::Refuse("GetObject", 503, "SlowDown", "Please reduce your request rate."), 503, "SlowDown"},
      {FakeS3Fault::Refuse("GetObject", 500, "InternalError", "We encountered an internal error."), 500,
       "InternalError"},
      {FakeS3Fault::ExpiredToken("GetObject"), 403, "ExpiredToken"},
  };
  for (const Case& c : cases) {
    fake_.AddFault(c.fault);
    auto r = client_->GetObjectBytes(ctx_, "bkt", "obj");
    ASSERT_NE(AsS3(r), nullptr) << c.code;
    Keep(r.error());
    EXPECT_EQ(AsS3(r)->status(), c.status);
    EXPECT_EQ(AsS3(r)->code(), c.code);
    // The message must come through word for word from the error document, separately from status
    // and code.
    EXPECT_EQ(AsS3(r)->message(), c.fault.message);
    EXPECT_EQ(AsS3(r)->request_id(), "fake-request-id");
    // The fault was used up: the next call goes through.
    EXPECT_EQ(*client_->GetObjectBytes(ctx_, "bkt", "obj"), "content");
  }

  // A proxy's page in place of the store's document: the status and its
  // reason phrase tell the refusal, in every caller's text.
  fake_.AddFault(FakeS3Fault::HtmlPage("GetObject", 502));
  auto page = client_->GetObjectBytes(ctx_, "bkt", "obj");
  ASSERT_NE(AsS3(page), nullptr) << page.error().Message();
  EXPECT_EQ(AsS3(page)->status(), 502);
  // Compared in full, so none of the page's HTML may slip into the text.
  EXPECT_EQ(page.error().Message(), "GetObject: HTTP 502 Bad Gateway");
}

TEST_F(FakeS3Test, ErrorDocumentInA200AnswerIsAnError) {
  fake_.PutObject("bkt", "src", "content");
  auto id = client_->CreateMultipartUpload(ctx_, "bkt", "k");
  ASSERT_TRUE(id);
  auto etag = client_->UploadPart(ctx_, "bkt", "k", *id, 1, http::BodySource::FromView("abc"));
  ASSERT_TRUE(etag);

  // S3 can begin a slow completion or copy with status 200 and report the failure in the body
  // afterwards. A client that went by the status alone would take the object as stored.
  FakeS3Fault fault = FakeS3Fault::Of(Kind::kErrorIn200, "CompleteMultipartUpload");
  fault.code = "InternalError";
  fake_.AddFault(fault);
  CompletedPart parts[] = {{1, *etag}};
  auto done = client_->CompleteMultipartUpload(ctx_, "bkt", "k", *id, parts);
  ASSERT_NE(AsS3(done), nullptr);
  Keep(done.error());
  // The error keeps the status that was really sent, so callers have to go by the code here and
  // cannot expect a 4xx or 5xx.
  EXPECT_EQ(AsS3(done)->status(), 200);
  EXPECT_EQ(AsS3(done)->code(), "InternalError");

  // The same fault is reused with another operation and code. The first copy of it was used up by
  // the completion above.
  fault.op = "CopyObject";
  fault.code = "SlowDown";
  fake_.AddFault(fault);
  auto copied = client_->CopyObject(ctx_, {"bkt", "src", "bkt", "dst", "", "", {}});
  ASSERT_NE(AsS3(copied), nullptr);
  EXPECT_EQ(AsS3(copied)->code(), "SlowDown");
  EXPECT_FALSE(fake_.Object("bkt", "dst"));
}

TEST_F(FakeS3Test, ConnectionResetIsATransportError) {
  // Armed before the upload is created, which is harmless because the fault names UploadPart and
  // lets other operations pass.
  fake_.AddFault(FakeS3Fault::Of(Kind::kReset, "UploadPart"));
  auto id = client_->CreateMultipartUpload(ctx_, "bkt", "k");
  ASSERT_TRUE(id);
  auto r = client_->UploadPart(ctx_, "bkt", "k", *id, 1, http::BodySource::FromView("abc"));
  ASSERT_FALSE(r);
  Keep(r.error());
  // With the connection gone there is no answer to interpret, so the error must be a transport
  // error and must not look like a refusal by the store.
  EXPECT_NE(As<http::TransportError>(r.error()), nullptr) << r.error().Message();
  EXPECT_EQ(As<S3Error>(r.error()), nullptr);
}

TEST_F(FakeS3Test, StalledBodyEndsAtTheContextDeadline) {
  fake_.PutObject("bkt", "obj", Pattern(1000));
  fake_.AddFault(FakeS3Fault::Of(Kind::kStallBody, "GetObject"));
  // The deadline is the shortest limit in play: the fake holds the body back, so nothing but the
  // 300 ms can end the call this soon.
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(300));
  size_t got = 0;
  auto start = std::chrono::steady_clock::now();
  auto r = client_->GetObject(ctx, "bkt", "obj", ByteRange{0, 1000}, [&](std::string_view chunk) -> Status {
    got += chunk.size();
    return Ok();
  });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  Keep(r.error());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().Message();
  // Ten times the deadline, to leave room for a slow machine while still showing that the call did
  // not wait for some longer limit.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(got, 0u);
}

TEST_F(FakeS3Test, RangeAnsweredWith200WritesNothing) {
  fake_.PutObject("bkt", "obj", Pattern(100));
  // The fake answers 200 with the whole object, as a server without range support would. Its first
  // byte is byte 0, not byte 10, so handing it to the sink would put wrong data in place.
  fake_.AddFault(FakeS3Fault::Of(Kind::kIgnoreRange, "GetObject"));
  size_t got = 0;
  auto r = client_->GetObject(ctx_, "bkt", "obj", ByteRange{10, 20}, [&](std::string_view c) -> Status {
    got += c.size();
    return Ok();
  });
  ASSERT_FALSE(r);
  Keep(r.error());
  // Offset 10 with length 20 ends at byte 29, and the error names the range that was asked for.
  EXPECT_THAT(r.error().Message(), HasSubstr("bytes=10-29"));
  // The status has to be checked before the first chunk is passed on, since a sink cannot take
  // back what it has written.
  EXPECT_EQ(got, 0u);
}

TEST_F(FakeS3Test, PrefixReadTakesAWholeObjectAnswerUpToItsLength) {
  fake_.PutObject("bkt", "obj", Pattern(100));
  // The third member of ByteRange, true here, allows a 200 in place of a partial answer. That
  // works only from offset 0, where the wanted bytes come first: {0, 20} is cut to 20 bytes, and
  // {0, 500} yields the 100 there are.
  struct Case {
    ByteRange range;
    std::optional<std::string> want;  // nothing: refused
  } cases[] = {
      {ByteRange{0, 20, true}, Pattern(100).substr(0, 20)},
      {ByteRange{0, 500, true}, Pattern(100)},
      {ByteRange{10, 20, true}, std::nullopt},  // a 200 cannot answer a range further in
  };
  for (const Case& c : cases) {
    fake_.AddFault(FakeS3Fault::Of(Kind::kIgnoreRange, "GetObject"));
    auto r = client_->GetObjectBytes(ctx_, "bkt", "obj", c.range);
    if (!c.want) {
      EXPECT_FALSE(r) << "got " << r->size() << " bytes";
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(*r == *c.want) << r->size();
  }
}

// A silent store is cut by the stall guard, whose limit the test lowers.
TEST_F(FakeS3Test, StallGuardEndsASilentAnswer) {
  // The limit holds for the whole process, so the old value is kept to be put back.
  const std::chrono::seconds before = http::StallLimit();
  http::SetStallLimit(std::chrono::seconds(1));
  fake_.PutObject("bkt", "obj", Pattern(1000));
  fake_.AddFault(FakeS3Fault::Of(Kind::kStallBody, "GetObject"));
  auto r = client_->GetObjectBytes(ctx_, "bkt", "obj");
  // Restored right after the call and before the first ASSERT, which could return early and leave
  // the one-second limit to later tests.
  http::SetStallLimit(before);
  ASSERT_FALSE(r);
  Keep(r.error());
  const auto* why = As<http::TransportError>(r.error());
  ASSERT_NE(why, nullptr) << r.error().Message();
  // The context has no deadline here, so the end comes from the guard and is reported as a
  // transport timeout, not as an exceeded deadline.
  EXPECT_EQ(why->kind(), http::TransportErrorKind::kTimeout) << r.error().Message();
}

// A store whose answers do not end: what is read whole stops at its cap, a
// refusal's document at its own, and a prefix read at the prefix.
TEST(S3EndlessAnswerTest, ReadsStopAtTheirCaps) {
  tv::testing::FakeServer store;
  // Shared with the server's answers, which count what they send in it, hence the atomic.
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  const std::string part = "<Part><PartNumber>1</PartNumber><ETag>\"e\"</ETag><Size>5</Size></Part>";
  store.Route("GET", "/bkt/list", {Answer::Endless(200, "application/xml", "<ListPartsResult>", part, sent)});
  // The error document opens and then goes on with blanks, so it never names a code. The client
  // must stop reading and still report a refusal, with a code that fits status 500.
  store.Route("GET", "/bkt/refused", {Answer::Endless(500, "application/xml", "<Error>", std::string(4096, ' '), sent)});
  store.Route("GET", "/bkt/whole", {Answer::Endless(200, "text/plain", "", std::string(4096, 'w'), sent)});
  S3Client client(S3ClientConfig{{"AK", "SK", ""}, "us-east-1", store.Url(), true});
  Context ctx;
  // Sending runs ahead of reading because of socket buffers, so the count can exceed a cap. The
  // bound is loose and shows just that the client hung up.
  constexpr uint64_t kFar = 64 * 1024 * 1024;  // far past every cap, far short of the store's bound

  auto listed = client.ListParts(ctx, "bkt", "list", "u");
  ASSERT_FALSE(listed);
  const auto* why = As<http::TransportError>(listed.error());
  ASSERT_NE(why, nullptr) << listed.error().Message();
  EXPECT_EQ(why->kind(), http::TransportErrorKind::kTooLarge);
  // 4194304 bytes is 4 MiB, the cap for an answer that is read whole.
  EXPECT_THAT(listed.error().Message(), HasSubstr("answer body exceeds 4194304 bytes"));
  // Reads the count and sets it back to 0 in one step, so the next request is measured by itself.
  EXPECT_LT(sent->exchange(0), kFar);

  auto refused = client.GetObjectBytes(ctx, "bkt", "refused");
  ASSERT_FALSE(refused);
  ASSERT_NE(AsS3(refused), nullptr) << refused.error().Message();
  EXPECT_EQ(AsS3(refused)->status(), 500);
  EXPECT_EQ(AsS3(refused)->code(), "InternalError");
  EXPECT_LT(sent->exchange(0), kFar);

  // 10000 is no multiple of the 4096-byte block, so the client has to cut inside a block and then
  // drop the connection. That early end counts as success, for the prefix is complete.
  auto prefix = client.GetObjectBytes(ctx, "bkt", "whole", ByteRange{0, 10000, true});
  ASSERT_TRUE(prefix) << prefix.error().Message();
  EXPECT_EQ(*prefix, std::string(10000, 'w'));
  EXPECT_LT(sent->exchange(0), kFar);
}

TEST_F(FakeS3Test, TruncatedBodyIsAnError) {
  fake_.PutObject("bkt", "obj", Pattern(1000));
  // Covers a read without a range and one with it, since both must notice that fewer bytes came
  // than were announced and must not return the shortened data.
  for (std::optional<ByteRange> range : {std::optional<ByteRange>(), std::optional<ByteRange>(ByteRange{100, 800})}) {
    fake_.AddFault(FakeS3Fault::Of(Kind::kTruncateBody, "GetObject"));
    auto r = client_->GetObjectBytes(ctx_, "bkt", "obj", range);
    ASSERT_FALSE(r) << "got " << r->size() << " bytes";
    Keep(r.error());
    // The store accepted the request and then broke off, so this is no refusal and carries no
    // store code.
    EXPECT_EQ(As<S3Error>(r.error()), nullptr);
  }
}

TEST_F(FakeS3Test, RangedGetChecksTheAnsweredStart) {
  fake_.PutObject("bkt", "obj", Pattern(100));
  auto r = client_->GetObjectBytes(ctx_, "bkt", "obj", ByteRange{40, 10});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r == Pattern(100).substr(40, 10));
  // The header names the last byte inclusively, so a length of 0 cannot be written as a range. The
  // client has to refuse it by itself.
  auto zero = client_->GetObjectBytes(ctx_, "bkt", "obj", ByteRange{0, 0});
  EXPECT_FALSE(zero);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);  // the empty range never left the client
  EXPECT_EQ(reqs[0].Header("Range"), "bytes=40-49");
}

class FakeS3PagingTest : public FakeS3Test {
 protected:
  FakeS3PagingTest() : FakeS3Test(Options()) {}
  static FakeS3Options Options() {
    // Limits of the fake's pages: two parts or one upload to an answer, whatever the client asks
    // for.
    FakeS3Options o;
    o.max_parts = 2;
    o.max_uploads = 1;
    return o;
  }
};

TEST_F(FakeS3PagingTest, ListingsFollowMarkersAcrossPages) {
  auto id = client_->CreateMultipartUpload(ctx_, "bkt", "k");
  ASSERT_TRUE(id);
  // The gaps in the numbering tell a marker from a count, and part n has n bytes, so the size
  // checks the number further down.
  for (int n : {1, 2, 3, 5, 8}) {
    ASSERT_TRUE(client_->UploadPart(ctx_, "bkt", "k", *id, n, http::BodySource::FromView(Pattern(n))));
  }
  auto parts = client_->ListParts(ctx_, "bkt", "k", *id);
  ASSERT_TRUE(parts) << parts.error().Message();
  std::vector<int> numbers;
  for (const ListedPart& p : *parts) {
    numbers.push_back(p.part_number);
    EXPECT_EQ(p.size, p.part_number);
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 5, 8}));
  std::vector<std::string> markers;
  for (const auto& r : fake_.Requests()) {
    if (r.op == "ListParts") {
      size_t at = r.target.find("part-number-marker=");
      // 19 is the length of "part-number-marker=". The rest of the target is taken whole, so this
      // expects the marker to be the last query parameter.
      markers.push_back(at == std::string::npos ? "" : r.target.substr(at + 19));
    }
  }
  // The pages are {1, 2}, {3, 5} and {8}. Each later request carries the last number of the page
  // before it, so the third sends 5 and not 4, the count of parts read.
  EXPECT_EQ(markers, (std::vector<std::string>{"", "2", "5"}));

  // A second upload of the same key. With one upload to a page, going on after the key alone would
  // skip it, so the upload id has to be part of the marker too.
  ASSERT_TRUE(client_->CreateMultipartUpload(ctx_, "bkt", "k"));
  ASSERT_TRUE(client_->CreateMultipartUpload(ctx_, "bkt", "other/k"));
  auto uploads = client_->ListMultipartUploads(ctx_, "bkt", "k");
  ASSERT_TRUE(uploads) << uploads.error().Message();
  // Two of the three open uploads match. "other/k" contains the prefix but does not start with it.
  ASSERT_EQ(uploads->size(), 2u);
  EXPECT_EQ((*uploads)[0].key, "k");
  EXPECT_EQ((*uploads)[1].key, "k");
  EXPECT_NE((*uploads)[0].upload_id, (*uploads)[1].upload_id);
}

TEST_F(FakeS3Test, PutAndCopySendTypeStorageClassAndDirective) {
  ASSERT_TRUE(client_->PutObject(ctx_, "bkt", "a b/ü+.txt", http::BodySource::FromView("data"),
                                 {.content_type = "text/plain", .storage_class = "GLACIER"}));
  EXPECT_EQ(fake_.StorageClass("bkt", "a b/ü+.txt"), "GLACIER");
  auto etag = client_->CopyObject(ctx_, {"bkt", "a b/ü+.txt", "bkt", "a b/ü+.txt", "STANDARD_IA", "COPY", {}});
  ASSERT_TRUE(etag) << etag.error().Message();
  EXPECT_EQ(fake_.StorageClass("bkt", "a b/ü+.txt"), "STANDARD_IA");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The slash stays as a separator, the blank becomes %20 and not a plus, the plus sign becomes
  // %2B, and ü becomes its two UTF-8 bytes.
  EXPECT_EQ(reqs[0].target, "/bkt/a%20b/%C3%BC%2B.txt");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "text/plain");
  // The fake sees the copy source decoded; its signature check holds it to the encoded form.
  EXPECT_EQ(reqs[1].Header("x-amz-copy-source"), "/bkt/a b/ü+.txt");
  EXPECT_EQ(reqs[1].Header("x-amz-metadata-directive"), "COPY");
}

TEST_F(FakeS3Test, VirtualHostedAddressingOnlyForDnsCompatibleBuckets) {
  // "*.localhost" names the loopback host; the fake checks the signature
  // over the Host header it receives before it looks at the path.
  std::string port = fake_.endpoint().substr(fake_.endpoint().rfind(':') + 1);
  const FakeS3Options& o = fake_.options();
  // The last setting is false here, which asks for the bucket in the host name. The port is taken
  // from the fake's endpoint, as the host has to be a name and not an IP address for this to work.
  S3Client client({{o.access_key, o.secret_key, ""}, o.region, "http://localhost:" + port, false});
  // The capitals and the underscore make this name unfit for a host name, so the bucket must stay
  // in the path.
  fake_.CreateBucket("Not_Dns");
  fake_.PutObject("Not_Dns", "k", "v");
  EXPECT_EQ(*client.GetObjectBytes(ctx_, "Not_Dns", "k"), "v");
  (void)client.HeadObject(ctx_, "bkt", "dir/k");
  auto reqs = fake_.Requests();
  // The HEAD finds no such object and its result is dropped, for only the shape of the two
  // requests matters.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/Not_Dns/k");
  EXPECT_EQ(reqs[0].Header("Host"), "localhost:" + port);
  // With the bucket moved into the host, it must be gone from the path, or the store would read it
  // as part of the key.
  EXPECT_EQ(reqs[1].target, "/dir/k");
  EXPECT_EQ(reqs[1].Header("Host"), "bkt.localhost:" + port);
}

TEST(S3ClientConfigTest, MissingRegionOrCredentialsFailEveryOperationClassifiably) {
  // One case lacks the region and one lacks both keys. The last has an access key and a token but
  // no secret, which must count as having no credentials.
  struct Case {
    S3ClientConfig config;
    const Error* want;
  } cases[] = {
      {{{"AK", "SK", ""}, "", "http://127.0.0.1:1", true}, &ErrMissingRegion()},
      {{{"", "", ""}, "us-east-1", "http://127.0.0.1:1", true}, &ErrMissingCredentials()},
      {{{"AK", "", "token"}, "us-east-1", "", false}, &ErrMissingCredentials()},
  };
  Context ctx;
  for (const Case& c : cases) {
    S3Client client(c.config);
    std::vector<Error> errs;
    // Calling error() straight away relies on each call failing. The configuration has to be
    // checked before anything is sent, or the failure would be a transport error and Is would not
    // match.
    errs.push_back(client.CreateMultipartUpload(ctx, "b", "k").error());
    errs.push_back(client.HeadObject(ctx, "b", "k").error());
    errs.push_back(client.GetObjectBytes(ctx, "b", "k", ByteRange{0, 1}).error());
    errs.push_back(client.AbortMultipartUpload(ctx, "b", "k", "u").error());
    for (const Error& e : errs) EXPECT_TRUE(Is(e, *c.want)) << e.Message();
  }
  EXPECT_THAT(ErrMissingRegion().Message(), HasSubstr("A region must be set"));
  EXPECT_THAT(ErrMissingCredentials().Message(), HasSubstr("get credentials"));
}

}  // namespace
}  // namespace tv::storage
