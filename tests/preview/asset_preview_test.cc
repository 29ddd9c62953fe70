// Asset previews: the fake platform server opens the download transfer and
// serves download URLs with byte ranges; the S3-protocol server (moto) and
// the in-process fake S3 serve the session bucket.

#include "preview/asset_preview.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/policy.h"
#include "api/records.h"
#include "core/context.h"
#include "core/http.h"
#include "core/json.h"
#include "storage/s3_client.h"
#include "support/fake_s3.h"
#include "support/fake_server.h"
#include "support/moto_server.h"

namespace tv::preview {
namespace {

using tv::testing::Answer;
using tv::testing::FakeS3;
using tv::testing::FakeS3Fault;
using tv::testing::FakeServer;
using tv::testing::MotoServer;
using tv::testing::RecordedRequest;

// The routes under /api/assets/a1/ and the error texts below spell this id out, so they have to
// change with it.
constexpr const char* kAsset = "a1";
constexpr const char* kContent = "c1";
constexpr int64_t kMiB = 1024 * 1024;

// The eight bytes of the PNG signature and 40 zero bytes, 48 in all: enough to be recognised by
// its first bytes, though not an image that could be decoded.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0');

// A download session of one or more files.
std::string Session(const std::vector<api::FileEntry>& files, const std::string& endpoint = "",
                    const std::string& bucket = "", const std::string& prefix = "") {
  // With a URL in its file entry a session needs no endpoint, bucket or prefix; the storage tests
  // leave the URL empty and fill these in.
  api::DownloadSession s;
  s.transfer_id = "t1";
  s.credentials = {"testing", "testing", "", "", bucket};
  s.endpoint = endpoint;
  s.prefix = prefix;
  s.files = files;
  return *json::Encode(s);
}

class PreviewTest : public ::testing::Test {
 protected:
  // Serves `data` at a download URL of the fake server and opens sessions
  // that name it.
  void ServeURL(const std::string& name, int64_t declared, const std::string& data, const std::string& type) {
    const std::string path = "/obj/" + name;
    // The data is captured by value, because the answer is made later, when the request comes in.
    // The route is the bare path; the URL in the session also carries a query.
    srv_.Handle("GET", path,
                [data, type](const RecordedRequest& req) { return Answer::Ranged(data, req.headers, type); });
    // Replaces the session set before, so the next preview is given this file.
    srv_.Route("POST", "/api/transfers/",
               {Answer::Json(201, Session({{name, declared, "", "", srv_.Url() + path + "?sig=1"}}))});
  }
  // The default content id is not blank, so no list of versions is asked for.
  Result<PreviewBytes> Preview(const std::string& kind, const std::string& content = kContent) {
    return AssetPreviewBytes(Context(), srv_.Url(), "tok", kAsset, content, kind);
  }
  size_t ObjectReads(const std::string& name) { return srv_.RequestsTo("/obj/" + name).size(); }

  FakeServer srv_;
};

TEST_F(PreviewTest, KindsThroughTheDownloadURL) {
  const std::string text3(3 * kMiB, 't');
  struct Case {
    const char* name;
    std::string kind;
    // The size the session claims, with 0 for none. The svg row claims 10 bytes for an object of
    // 11, and the size reported must be the real one.
    int64_t declared;
    std::string data;
    std::string served_type;
    // Expected:
    std::string type;
    size_t bytes;
    int64_t size;
    // Text is cut at its cap, so 3 MiB give the first MiB and truncated.
    bool truncated;
    // An image is not cut, since a part of it would be no use: one byte over 8 MiB gives no data
    // at all and too_large, while exactly 8 MiB come back whole.
    bool too_large;
  } cases[] = {
      {"png image, typed by its bytes", "image", 0, kPNG, "application/octet-stream", "image/png", kPNG.size(),
       static_cast<int64_t>(kPNG.size()), false, false},
      {"image of exactly the cap", "image", 8 * kMiB, "\xFF\xD8\xFF" + std::string(8 * kMiB - 3, 'j'), "", "image/jpeg",
       static_cast<size_t>(8 * kMiB), 8 * kMiB, false, false},
      {"image one byte over, size not declared", "image", 0, std::string(8 * kMiB + 1, 'x'), "", "", 0, 8 * kMiB + 1,
       false, true},
      {"svg is no raster image", "image", 10, "<svg></svg>", "image/svg+xml", "", 0, 11, false, false},
      {"text of 3 MiB, first MiB", "text", 0, text3, "text/plain; charset=utf-8", "text/plain",
       static_cast<size_t>(kMiB), 3 * kMiB, true, false},
      {"table of 100 bytes", "table", 100, std::string(100, ','), "text/csv", "text/csv", 100, 100, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new name for each row, so that the reads counted below are this row's alone.
    const std::string name = "f" + std::to_string(++n);
    ServeURL(name, c.declared, c.data, c.served_type);
    auto got = Preview(c.kind);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->kind, c.kind) << c.name;
    EXPECT_EQ(got->filename, name) << c.name;
    EXPECT_EQ(got->content_type, c.type) << c.name;
    EXPECT_EQ(got->data.size(), c.bytes) << c.name;
    if (c.bytes > 0) {
      EXPECT_EQ(got->data, c.data.substr(0, c.bytes)) << c.name;
    }
    EXPECT_EQ(got->size, c.size) << c.name;
    EXPECT_EQ(got->truncated, c.truncated) << c.name;
    EXPECT_EQ(got->too_large, c.too_large) << c.name;
    EXPECT_EQ(got->cap, previewKind(c.kind)->cap) << c.name;
    auto reads = srv_.RequestsTo("/obj/" + name);
    // One request has to give both the bytes and the full size, even where only a part is
    // returned.
    ASSERT_EQ(reads.size(), 1u) << c.name;
    // The end of a range is inclusive, so this asks for one byte more than the cap: for text
    // 0-1048576, which is 1048577 bytes. The extra byte shows that an object goes beyond its cap.
    EXPECT_EQ(reads[0].headers.Get("Range"), fmt::format("bytes=0-{}", previewKind(c.kind)->cap)) << c.name;
    // The token is for the platform server; a download URL is fetched without it.
    EXPECT_FALSE(reads[0].headers.Has("Authorization")) << c.name;
  }
}

TEST_F(PreviewTest, DeclaredTooLargeImageIsNotRead) {
  // The object is really there and readable, so no reads below means that the preview chose not to
  // ask. The session set here is replaced by the next statement, which adds a content type.
  ServeURL("big.png", 9 * kMiB, kPNG, "image/png");
  srv_.Route("POST", "/api/transfers/",
             {Answer::Json(201, Session({{"big.png", 9 * kMiB, " image/png ", "", srv_.Url() + "/obj/big.png"}}))});
  auto got = Preview("image");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->too_large);
  EXPECT_EQ(got->size, 9 * kMiB);
  // Nothing was read, so the type can only be the declared one, with its blanks trimmed.
  EXPECT_EQ(got->content_type, "image/png");
  EXPECT_TRUE(got->data.empty());
  EXPECT_EQ(ObjectReads("big.png"), 0u);
}

TEST_F(PreviewTest, BlankContentIdTakesTheFirstAvailableVersion) {
  // c0 is not available and the second entry has no id, so c2 is the first that can be used; c3
  // would do as well but comes later.
  srv_.Route("GET", "/api/assets/a1/content/",
             {Answer::Json(200, R"([{"id":"c0","status":"pending"},{"id":"","status":"available"},)"
                                R"({"id":"c2","status":"available"},{"id":"c3","status":"available"}])")});
  srv_.Handle("GET", "/obj/one", [](const RecordedRequest& r) { return Answer::Ranged("1", r.headers, "text/plain"); });
  srv_.Handle("GET", "/obj/two", [](const RecordedRequest& r) { return Answer::Ranged("2", r.headers, "text/plain"); });
  srv_.Route("POST", "/api/transfers/",
             {Answer::Json(201, Session({{"one", 1, "", "", srv_.Url() + "/obj/one"},
                                         {"two", 1, "", "", srv_.Url() + "/obj/two"}}))});
  // An id of blanks counts as none.
  auto got = Preview("text", "   ");
  ASSERT_TRUE(got) << got.error().Message();
  // A session may name several files; the preview takes the first and leaves the others unread.
  EXPECT_EQ(got->data, "1");
  EXPECT_EQ(ObjectReads("two"), 0u);
  auto init = srv_.RequestsTo("/api/transfers/");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(json::Parse(init[0].body)->at("content_id"), "c2");
}

TEST_F(PreviewTest, Failures) {
  // Kinds are matched with their case, and an unknown one is refused before the server is asked
  // for anything.
  auto unknown = Preview("Image");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown preview kind: Image");
  EXPECT_TRUE(srv_.Requests().empty());

  // A null list is read as an empty one, so the error speaks of missing content and not of
  // parsing.
  srv_.Route("GET", "/api/assets/a1/content/", {Answer::Json(200, "null")});
  auto none = Preview("text", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "asset a1 has no available content to preview");

  srv_.Route("GET", "/api/assets/a1/content/", {Answer::Json(403, R"({"code":"terms_acceptance_required"})")});
  auto terms = Preview("text", "");
  ASSERT_FALSE(terms);
  // Compared by identity and not by text, so a caller can still recognise the case after the error
  // has been passed up.
  EXPECT_TRUE(Is(terms.error(), api::ErrTermsAcceptanceRequired()));

  // From here on the default content id is used, so the failing answer for the list of versions no
  // longer plays a part.
  srv_.Route("POST", "/api/transfers/", {Answer::Json(201, Session({}))});
  auto empty = Preview("text");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "asset a1 has no downloadable content");

  // Only the form of the URL is wrong: the file is refused before a connection is tried, and the
  // message does not repeat the URL.
  srv_.Route("POST", "/api/transfers/", {Answer::Json(201, Session({{"f", 1, "", "", "ftp://h/f"}}))});
  auto ftp = Preview("text");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), "transfer returned an invalid download URL");

  srv_.Route("GET", "/obj/denied", {Answer::Status(403, "no")});
  srv_.Route("POST", "/api/transfers/", {Answer::Json(201, Session({{"f", 1, "", "", srv_.Url() + "/obj/denied"}}))});
  auto denied = Preview("text");
  ASSERT_FALSE(denied);
  // The message gives the status and leaves out the body, "no".
  EXPECT_EQ(denied.error().Message(), "GET preview object: HTTP 403");

  srv_.Route("POST", "/api/transfers/", {Answer::Status(500, "down")});
  auto refused = Preview("text");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("initiate preview download: ", 0), 0u) << refused.error().Message();
}

TEST(PreviewHelpersTest, HeadersAndSniffing) {
  EXPECT_EQ(contentRangeTotal("bytes 0-99/2048"), 2048);
  // Every form without a usable total gives 0, the same as an unknown size: no slash, "*", a
  // blank, a negative number or letters.
  for (const char* zero : {"", "bytes 0-99", "bytes 0-99/*", "bytes 0-99/ ", "bytes 0-99/-5", "bytes 0-99/x"}) {
    EXPECT_EQ(contentRangeTotal(zero), 0) << zero;
  }
  EXPECT_EQ(contentTypeOf(" text/csv ; charset=utf-8"), "text/csv");
  // Samples with NUL bytes are given an explicit length, since a string made from a bare literal
  // stops at the first NUL. The ftyp literals are in two pieces because the f would otherwise be
  // read as another hex digit of \x1c.
  struct Case {
    std::string bytes;
    const char* type;
  } cases[] = {
      {kPNG, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"BM", "image/bmp"},
      {std::string("\0\0\0\x1c"
                   "ftypavif",
                   12),
       "image/avif"},
      {std::string("\0\0\0\x1c"
                   "ftypheic",
                   12),
       ""},
      {std::string("II*\0", 4), ""},
      {"<svg", ""},
      {"\x89PN", ""},
  };
  // An empty type means not recognised. That holds for text such as "<svg" and a signature cut
  // short, but also for the heic and TIFF samples, which are images but not among the types
  // accepted.
  for (const Case& c : cases) EXPECT_EQ(sniffRasterImage(c.bytes), c.type) << c.bytes;
}

// The session bucket, when the transfer gives no download URL.
class StoragePreviewTest : public PreviewTest {
 protected:
  // A failed assertion in SetUp keeps the test body from running, so no test goes on without a
  // bucket.
  void SetUp() override {
    auto server = MotoServer::Shared();
    ASSERT_TRUE(server) << server.error().Message();
    moto_ = (*server)->endpoint();
    // The server is shared by the tests, so each takes a bucket of its own and does not see
    // another's objects.
    bucket_ = "tv-preview-" + std::to_string(++counter_);
    ASSERT_TRUE((*server)->CreateBucket(bucket_));
  }
  void Put(const std::string& key, const std::string& data) {
    // The same keys as in Session(), so the object is written with the credentials that the
    // preview will read it with.
    storage::S3Client c = storage::SessionS3Client({"testing", "testing", ""}, "", moto_);
    ASSERT_TRUE(c.PutObject(Context(), bucket_, key, http::BodySource::FromView(data)));
  }

  static inline int counter_ = 0;
  std::string moto_, bucket_;
};

TEST_F(StoragePreviewTest, EachKindFromTheBucket) {
  // Ten bytes over the text cap: the preview returns 1048576 bytes, is marked truncated, and still
  // reports the full 1048586.
  const std::string text(kMiB + 10, 'a');
  const std::string table = "a,b\n1,2\n";
  // The key is the prefix immediately followed by the file name.
  Put("pre/fixnote.txt", text);
  // The session's prefix is "pre/fix", so "pic.png" must become "pre/fixpic.png"; adding a slash
  // between them would miss the object.
  Put("pre/fixpic.png", kPNG);
  Put("pre/fixrows.csv", table);
  struct Case {
    std::string kind, file, want;
    int64_t size;
    bool truncated;
    // Left empty for text, whose type is then not checked.
    std::string type;
  } cases[] = {
      {"text", "note.txt", text.substr(0, kMiB), static_cast<int64_t>(text.size()), true, ""},
      {"image", "pic.png", kPNG, static_cast<int64_t>(kPNG.size()), false, "image/png"},
      {"table", "rows.csv", table, static_cast<int64_t>(table.size()), false, "text/csv"},
  };
  for (const Case& c : cases) {
    // The last field, the download URL, is empty, which sends the preview to the bucket. The
    // declared size is 0, so the size expected below has to come from the store's answer.
    srv_.Route("POST", "/api/transfers/",
               {Answer::Json(201, Session({{c.file, 0, c.kind == "table" ? "text/csv" : "", "", ""}}, moto_, bucket_,
                                          "pre/fix"))});
    auto got = Preview(c.kind);
    ASSERT_TRUE(got) << c.kind << ": " << got.error().Message();
    EXPECT_EQ(got->data, c.want) << c.kind;
    EXPECT_EQ(got->size, c.size) << c.kind;
    EXPECT_EQ(got->truncated, c.truncated) << c.kind;
    EXPECT_FALSE(got->too_large) << c.kind;
    if (!c.type.empty()) {
      EXPECT_EQ(got->content_type, c.type) << c.kind;
    }
  }
}

TEST_F(PreviewTest, StorageRefusalsAndBreaks) {
  FakeS3 s3;
  s3.CreateBucket("b");
  s3.PutObject("b", "p/f.txt", std::string(4096, 'r'));
  // Written by hand because Session() has fixed keys, while this store has its own. The file entry
  // has no download URL, so the bucket is read.
  srv_.Route("POST", "/api/transfers/",
             {Answer::Json(201, R"({"transfer_id":"t","credentials":{"access_key_id":")" + s3.options().access_key +
                                    R"(","secret_access_key":")" + s3.options().secret_key +
                                    R"(","bucket":"b"},"endpoint":")" + s3.endpoint() +
                                    R"(","prefix":"p/","files":[{"filename":"f.txt","size":4096}]})")});
  // Read once without a fault, so that the failures after it can be put down to the faults alone.
  auto ok = Preview("table");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->data, std::string(4096, 'r'));
  EXPECT_FALSE(ok->truncated);

  // Refused before any data comes, so the error is that of the request. The fault is gone by the
  // next preview, which meets a different one.
  s3.AddFault(FakeS3Fault::ExpiredToken("GetObject"));
  auto expired = Preview("table");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message().rfind("GET preview object: ", 0), 0u) << expired.error().Message();

  s3.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kTruncateBody, "GetObject"));
  auto cut = Preview("table");
  ASSERT_FALSE(cut);
  // The answer began well and broke off in the body. That is reported as a failed read and not
  // returned as a short preview.
  EXPECT_EQ(cut.error().Message().rfind("read preview bytes: ", 0), 0u) << cut.error().Message();
}

// A store that ignores the range and sends an object without end: the
// preview takes its first bytes and reads no further.
TEST_F(PreviewTest, StoreIgnoringTheRangeIsReadOnlyToTheCap) {
  FakeServer store;
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  // Status 200 to a request with a range means the whole object is being sent, and nothing says
  // how long it is.
  store.Route("GET", "/b/p/f.txt", {Answer::Endless(200, "text/plain", "", std::string(64 * 1024, 't'), sent)});
  srv_.Route("POST", "/api/transfers/", {Answer::Json(201, Session({{"f.txt", 0, "", "", ""}}, store.Url(), "b", "p/"))});
  auto got = Preview("text");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->data, std::string(kMiB, 't'));
  // No total is known here, so truncation has to be seen from more bytes arriving than the cap
  // allows.
  EXPECT_TRUE(got->truncated);
  EXPECT_FALSE(got->too_large);
  EXPECT_EQ(store.RequestsTo("/b/p/f.txt").at(0).headers.Get("Range"), "bytes=0-1048576");
  // The store can send more than the preview takes, because the socket's buffers fill up before
  // the connection is closed. The limit is therefore far above the 1 MiB kept, yet an endless read
  // would pass it.
  EXPECT_LT(sent->load(), 64u * kMiB);
}

}  // namespace
}  // namespace tv::preview
