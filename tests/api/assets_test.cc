// Assets and content versions against the fake platform server: request
// bodies and paths, each call's statuses, and the tolerant file decoding.

#include "api/assets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/errors.h"
#include "api/platform_test.h"
#include "core/context.h"
#include "support/fake_server.h"

namespace tv::api {
namespace {

using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::RecordedRequest;

// The doubled braces are how fmt::format writes a single literal brace; only the two bare pairs
// take id and status. Both go in unescaped, so a value holding a quote or backslash would break
// the JSON.
std::string Version(const char* id, const char* status) {
  return fmt::format(R"({{"id":"{}","files":[{{"filename":"a.csv","size":3}}],"status":"{}","size_bytes":3}})", id,
                     status);
}

class AssetsTest : public PlatformCallTest {
 protected:
  std::string Msg(const Error& e) { return e.Message(); }
};

// Both 200 and 201 succeed, and only 201 sets created. The 202 row shows that other 2xx codes are
// refused even when the body would decode.
TEST_F(AssetsTest, UpsertAssetStatuses) {
  struct Case {
    int status;
    bool ok;
    bool created;
  } cases[] = {{200, true, false}, {201, true, true}, {202, false, false}};
  AssetMetadata meta;
  meta.title = "Scan";
  // An empty string that was assigned still reaches the body as "record_type":"". The next test
  // never assigns the field, and there the key is missing.
  meta.record_type = "";
  meta.owner_type = "user";
  meta.owner_id = "u1";
  for (const Case& c : cases) {
    // Each pass routes the same path again, so the new answer has to take over from the one of the
    // pass before.
    srv_.Route("POST", "/api/assets/", {Answer::Json(c.status, R"({"id":"a1","title":"Scan"})")});
    auto got = UpsertAsset(ctx_, url_, "tok", meta);
    EXPECT_EQ(Last().body, R"({"title":"Scan","record_type":"","owner_type":"user","owner_id":"u1"})");
    EXPECT_EQ(Last().headers.Get("Content-Type"), "application/json");
    // The assertion must stop the test on a mismatch, because the branches below read either the
    // value or the error according to c.ok, not according to got.
    ASSERT_EQ(got.has_value(), c.ok) << c.status;
    if (c.ok) {
      EXPECT_EQ(got->id, "a1");
      EXPECT_EQ(got->created, c.created);
    } else {
      // This body has no detail field, so the message carries the whole body after the status.
      EXPECT_EQ(Msg(got.error()), R"(POST assets: HTTP 202: {"id":"a1","title":"Scan"})");
    }
  }
}

TEST_F(AssetsTest, UpsertAssetWritesOptionalFieldsOnlyWhenSet) {
  srv_.Route("POST", "/api/assets/", {Answer::Json(201, R"({"id":"a1"})")});
  AssetMetadata meta;
  meta.title = "T";
  meta.description = "d";
  meta.tags = {"x", "y"};
  // The keys are given as z then b but expected as b then z, because nlohmann::json keeps object
  // keys sorted. The explicit json::array call keeps the one-element list from being read as
  // anything but [true].
  meta.metadata = {{"z", 1}, {"b", nlohmann::json::array({true})}};
  meta.owner_type = "project";
  meta.owner_id = "p1";
  meta.collection_id = "col";
  ASSERT_TRUE(UpsertAsset(ctx_, url_, "tok", meta));
  // The body is compared as text, so the order of the keys is part of the expectation, as is the
  // absence of the unset record_type.
  EXPECT_EQ(Last().body, R"({"title":"T","description":"d","tags":["x","y"],"metadata":{"b":[true],"z":1},)"
                         R"("owner_type":"project","owner_id":"p1","collection_id":"col"})");
}

TEST_F(AssetsTest, GetAssetStatuses) {
  Answer busy = Answer::Status(503, "busy");
  // A Retry-After of 0 lets the retries follow at once; without the header each wait would last at
  // least a second, as in the cancellation test below.
  busy.headers.Set("Retry-After", "0");
  // The last answer has its own text so that the error can be traced to the final attempt and not
  // to the first 503.
  Answer busy_last = Answer::Status(503, "still busy");
  busy_last.headers.Set("Retry-After", "0");
  srv_.Route("GET", "/api/assets/ok/", {Answer::Json(200, R"({"id":"ok","title":"T","is_locked":false})")});
  srv_.Route("GET", "/api/assets/gone/", {Answer::Status(404, "no")});
  srv_.Route("GET", "/api/assets/flaky/", {busy, Answer::Json(200, R"({"id":"flaky","title":"T"})")});
  // Four answers match the limit of four attempts: three 503s are retried and the fourth is
  // reported. The flaky route above recovers on its second attempt instead.
  srv_.Route("GET", "/api/assets/down/", {busy, busy, busy, busy_last});
  srv_.Route("GET", "/api/assets/html/", {Answer::Status(200, "<html>proxy</html>")});

  auto ok = GetAsset(ctx_, url_, "tok", "ok");
  ASSERT_TRUE(ok) << Msg(ok.error());
  EXPECT_EQ(ok->id, "ok");
  // is_locked is optional, so a false sent by the server has to arrive as a present false and not
  // as an absent value.
  ASSERT_TRUE(ok->is_locked.has_value());
  EXPECT_FALSE(*ok->is_locked);
  EXPECT_EQ(Last().body, "");

  auto gone = GetAsset(ctx_, url_, "tok", "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(Msg(gone.error()), "asset gone not found");

  auto flaky = GetAsset(ctx_, url_, "tok", "flaky");
  ASSERT_TRUE(flaky) << Msg(flaky.error());
  EXPECT_EQ(srv_.RequestsTo("/api/assets/flaky/").size(), 2u);

  auto down = GetAsset(ctx_, url_, "tok", "down");
  ASSERT_FALSE(down);
  EXPECT_EQ(Msg(down.error()), "GET asset: HTTP 503: still busy");
  EXPECT_EQ(srv_.RequestsTo("/api/assets/down/").size(), 4u);

  auto html = GetAsset(ctx_, url_, "tok", "html");
  ASSERT_FALSE(html);
  EXPECT_TRUE(Msg(html.error()).starts_with("decode asset: ")) << Msg(html.error());
  // A page that is not JSON may come from something between client and server, so the decode error
  // must not quote its text.
  EXPECT_EQ(Msg(html.error()).find("proxy"), std::string::npos);
}

TEST_F(AssetsTest, GetAssetCancelledDuringAWait) {
  srv_.Route("GET", "/api/assets/a1/", {Answer::Status(503)});  // no Retry-After: waits at least 1 s
  // The scope is built on a fresh Context, so cancelling it leaves the fixture's ctx_ alone. The
  // thread takes cancel through an init-capture because C++17 does not let a lambda capture a
  // structured binding by name.
  auto [ctx, cancel] = Context::WithCancel(Context());
  // Cancel once the first attempt has reached the server: the call is then
  // reading the 503 or waiting to retry. That the wait itself ends with the
  // scope is the retry loop's own test; here the read reports the scope's
  // end and makes no second attempt.
  std::thread t([&, c = cancel] {
    srv_.AwaitRequests("/api/assets/a1/", 1, std::chrono::seconds(30));
    c();
  });
  auto got = GetAsset(ctx, url_, "tok", "a1");
  // The join comes before the first ASSERT: a failed one returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Msg(got.error()).starts_with("GET asset: ")) << Msg(got.error());
  EXPECT_TRUE(Msg(got.error()).ends_with("context canceled")) << Msg(got.error());
  // The cancellation has to be recognisable through the "GET asset: " prefix, so callers can test
  // for it without comparing text.
  EXPECT_TRUE(Is(got.error(), ErrCanceled()));
  EXPECT_EQ(srv_.RequestsTo("/api/assets/a1/").size(), 1u);
}

TEST_F(AssetsTest, PatchAssetBodiesAndStatuses) {
  // The single answer listed here serves both calls to this path below, the empty patch and the
  // filled one.
  srv_.Route("PATCH", "/api/assets/a1/", {Answer::Json(200, R"({"id":"a1","title":"New"})")});
  srv_.Route("PATCH", "/api/assets/gone/", {Answer::Status(404)});
  srv_.Route("PATCH", "/api/assets/bad/", {Answer::Status(400, "title too long")});

  // A patch with nothing set is still sent, as an empty object, and the asset in the answer is
  // returned.
  auto got = PatchAsset(ctx_, url_, "tok", "a1", AssetPatch{});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "New");
  EXPECT_EQ(Last().body, "{}");

  AssetPatch patch;
  // An assigned but empty list or string is written out as [] or "", which differs from leaving
  // the field unset. The title is not assigned here, so the expected body has no title key.
  patch.tags = std::vector<std::string>{};
  patch.description = "";
  patch.version_message = "why";
  ASSERT_TRUE(PatchAsset(ctx_, url_, "tok", "a1", patch));
  EXPECT_EQ(Last().body, R"({"description":"","tags":[],"version_message":"why"})");

  auto gone = PatchAsset(ctx_, url_, "tok", "gone", AssetPatch{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(Msg(gone.error()), "asset gone not found");
  auto bad = PatchAsset(ctx_, url_, "tok", "bad", AssetPatch{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(Msg(bad.error()), "PATCH asset: HTTP 400: title too long");
}

// A 404 counts as success, so trashing an asset that is already gone does not fail. A 200 is
// refused although it is a 2xx code; of the codes tried here only 204 and 404 pass.
TEST_F(AssetsTest, TrashAssetStatuses) {
  struct Case {
    int status;
    bool ok;
  } cases[] = {{204, true}, {404, true}, {200, false}, {403, false}};
  for (const Case& c : cases) {
    srv_.Route("DELETE", "/api/assets/a1/", {Answer::Status(c.status, "plain refusal")});
    auto st = TrashAsset(ctx_, url_, "tok", "a1");
    EXPECT_EQ(st.has_value(), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(Msg(st.error()), fmt::format("DELETE asset: HTTP {}: plain refusal", c.status));
    }
  }
}

TEST_F(AssetsTest, CreateAssetContentBodies) {
  srv_.Route("POST", "/api/assets/a1/content/", {Answer::Json(201, Version("c1", "pending"))});
  // The two empty arguments are treated differently: an empty file list is still written as
  // "files":[], while an empty allocation id drops its key altogether.
  auto made = CreateAssetContent(ctx_, url_, "tok", "a1", {}, "");
  ASSERT_TRUE(made) << Msg(made.error());
  EXPECT_EQ(made->id, "c1");
  ASSERT_EQ(made->files.size(), 1u);
  EXPECT_EQ(made->files[0].filename, "a.csv");
  EXPECT_EQ(Last().body, R"({"files":[]})");

  // 1LL << 40 is 1099511627776, which does not fit in 32 bits, so a size narrowed on its way to
  // the body would show up. The second file's empty content type leaves out its content_type key.
  ASSERT_TRUE(
      CreateAssetContent(ctx_, url_, "tok", "a1", {{"a.csv", 3, "text/csv"}, {"b.bin", 1LL << 40, ""}}, "alloc-1"));
  EXPECT_EQ(Last().body, R"({"files":[{"filename":"a.csv","size":3,"content_type":"text/csv"},)"
                         R"({"filename":"b.bin","size":1099511627776}],"allocation_id":"alloc-1"})");
}

// A quota error needs both the 409 status and the ERR_QUOTA_EXCEEDED code: the third row has the
// status with another code, the last row the code with a 403, and both stay plain HTTP errors. The
// quota message is the detail, or the whole body when there is none, without the "POST asset
// content" prefix the other refusals carry.
TEST_F(AssetsTest, CreateAssetContentRefusals) {
  struct Case {
    int status;
    const char* body;
    bool quota;
    const char* want;
  } cases[] = {
      {409, R"({"code":"ERR_QUOTA_EXCEEDED"})", true, R"({"code":"ERR_QUOTA_EXCEEDED"})"},
      {409, R"({"code":"ERR_QUOTA_EXCEEDED","detail":"Project is full"})", true, "Project is full"},
      {409, R"({"code":"ERR_CONFLICT","detail":"Version exists"})", false,
       "POST asset content: HTTP 409: Version exists"},
      {400, "not json at all", false, "POST asset content: HTTP 400: not json at all"},
      {403, R"({"code":"ERR_QUOTA_EXCEEDED","detail":"x"})", false, "POST asset content: HTTP 403: x"},
  };
  for (const Case& c : cases) {
    srv_.Route("POST", "/api/assets/a1/content/", {Answer::Json(c.status, c.body)});
    auto got = CreateAssetContent(ctx_, url_, "tok", "a1", {{"a", 1, ""}}, "");
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(Msg(got.error()), c.want);
    // As gives a null pointer when the error is of another kind, so the pointer itself answers
    // whether this was a quota refusal.
    const auto* quota = As<QuotaExceededError>(got.error());
    EXPECT_EQ(quota != nullptr, c.quota) << c.body;
    if (quota) {
      EXPECT_EQ(quota->message(), c.want);
    }
  }
}

// The first entry in the server's order whose status is exactly "available" wins, so c2 is chosen
// over the pending c1 before it and the equally available c3 after it. "Available" with a capital
// does not match. A null body is treated like an empty list, and both end in the same error.
TEST_F(AssetsTest, GetLatestAssetContentPicksTheFirstAvailable) {
  struct Case {
    std::string body;
    const char* want_id;  // nullptr: no available content
  } cases[] = {
      {"[" + Version("c1", "pending") + "," + Version("c2", "available") + "," + Version("c3", "available") + "]",
       "c2"},
      {"[" + Version("c1", "Available") + "]", nullptr},
      {"[]", nullptr},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    srv_.Route("GET", "/api/assets/a1/content/", {Answer::Json(200, c.body)});
    auto got = GetLatestAssetContent(ctx_, url_, "tok", "a1");
    if (c.want_id) {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(got->id, c.want_id);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(Msg(got.error()), "no available content for asset a1");
    }
  }
  srv_.Route("GET", "/api/assets/a1/content/", {Answer::Status(404)});
  auto gone = GetLatestAssetContent(ctx_, url_, "tok", "a1");
  ASSERT_FALSE(gone);
  // This call turns a 404 into its own wording, whereas ListAssetContentIDs reports a 404 on the
  // same path with its HTTP status.
  EXPECT_EQ(Msg(gone.error()), "asset a1 not found");
  // An object where a list belongs is a decode error, not a list without available versions.
  srv_.Route("GET", "/api/assets/a1/content/", {Answer::Json(200, "{}")});
  auto notlist = GetLatestAssetContent(ctx_, url_, "tok", "a1");
  ASSERT_FALSE(notlist);
  EXPECT_TRUE(Msg(notlist.error()).starts_with("decode asset content list: ")) << Msg(notlist.error());
}

TEST_F(AssetsTest, GetAssetContentByIDStatuses) {
  // Both ids are escaped as single path segments: the blank becomes %20 and the slash %2F. An
  // unescaped slash would split c/1 into two segments and miss this route.
  srv_.Route("GET", "/api/assets/a%20b/content/c%2F1/", {Answer::Json(200, Version("c/1", "available"))});
  srv_.Route("GET", "/api/assets/a1/content/c9/", {Answer::Status(404)});
  srv_.Route("GET", "/api/assets/a1/content/c8/", {Answer::Status(500, "boom")});

  auto got = GetAssetContentByID(ctx_, url_, "tok", "a b", "c/1");
  ASSERT_TRUE(got) << Msg(got.error());
  EXPECT_EQ(got->id, "c/1");
  auto gone = GetAssetContentByID(ctx_, url_, "tok", "a1", "c9");
  ASSERT_FALSE(gone);
  EXPECT_EQ(Msg(gone.error()), "content c9 not found for asset a1");
  auto boom = GetAssetContentByID(ctx_, url_, "tok", "a1", "c8");
  ASSERT_FALSE(boom);
  EXPECT_EQ(Msg(boom.error()), "GET asset content: HTTP 500: boom");
}

TEST_F(AssetsTest, ListsKeepTheServersOrder) {
  // The middle version has an empty id on purpose. It must stay in the id list as "", so that the
  // ids keep the same count and positions as the versions; pending ones are listed as well.
  srv_.Route("GET", "/api/assets/a1/content/",
             {Answer::Json(200, "[" + Version("c2", "pending") + "," + Version("", "available") + "," +
                                    Version("c1", "available") + "]")});
  auto versions = ListAssetContentVersions(ctx_, url_, "tok", "a1");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 3u);
  EXPECT_EQ((*versions)[0].status, "pending");
  auto ids = ListAssetContentIDs(ctx_, url_, "tok", "a1");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"c2", "", "c1"}));

  srv_.Route("GET", "/api/assets/a1/content/", {Answer::Status(404, "gone")});
  auto gone = ListAssetContentIDs(ctx_, url_, "tok", "a1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(Msg(gone.error()), "GET asset content: HTTP 404: gone");
}

TEST_F(AssetsTest, PromoteAssetContentStatuses) {
  srv_.Route("POST", "/api/assets/a1/content/c1/promote/", {Answer::Json(200, Version("c1", "available"))});
  // The body is valid JSON, so the refusal below can only come from the status: promotion expects
  // 200, not 201.
  srv_.Route("POST", "/api/assets/a1/content/c2/promote/", {Answer::Status(201, "{}")});
  srv_.Route("POST", "/api/assets/a1/content/c3/promote/", {Answer::Status(200, "[")});
  auto got = PromoteAssetContent(ctx_, url_, "tok", "a1", "c1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "c1");
  auto other = PromoteAssetContent(ctx_, url_, "tok", "a1", "c2");
  ASSERT_FALSE(other);
  EXPECT_EQ(Msg(other.error()), "POST promote content: HTTP 201: {}");
  auto bad = PromoteAssetContent(ctx_, url_, "tok", "a1", "c3");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Msg(bad.error()).starts_with("decode promoted content: ")) << Msg(bad.error());
}

// One bad element must not cost the caller the rest of the list. The second has a string for its
// size, the third is a number and the fourth null; each becomes an empty entry, so the list still
// has four. The second loses even its valid filename "x", since an element is kept or blanked as a
// whole.
TEST(AssetDetailTest, FileElementsDecodeOneByOne) {
  auto detail = DecodeAssetDetail(R"({"id":"a1","title":"T","current_content":{"id":"c1","size_bytes":6,"files":[)"
                                  R"({"path":"  raw data.csv ","size":5,"content_type":" ","mimetype":"text/csv"},)"
                                  R"({"filename":"x","size":"5"},7,null]}})");
  ASSERT_TRUE(detail) << detail.error().Message();
  ASSERT_TRUE(detail->current_content);
  const auto& files = detail->current_content->files;
  ASSERT_EQ(files.size(), 4u);
  // With no filename present the path stands in for it, and the blanks around it are trimmed while
  // the one inside stays.
  EXPECT_EQ(files[0].FilenameOrAlias(), "raw data.csv");
  EXPECT_EQ(files[0].size, 5);
  // A content_type of only blanks counts as missing, so the choice moves on to mimetype.
  EXPECT_EQ(files[0].ContentTypeOrAlias(), "text/csv");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(files[i].FilenameOrAlias(), "") << i;
    EXPECT_EQ(files[i].size, 0) << i;
  }

  // The tolerance stops at the file elements: text that breaks off, or an id of the wrong type,
  // fails the whole decode.
  EXPECT_FALSE(DecodeAssetDetail(R"({"id":"a1","current_content":{"files":[1,)"));
  EXPECT_FALSE(DecodeAssetDetail(R"({"id":7})"));
}

TEST(AssetDetailTest, NameAndTypeChoice) {
  AssetCurrentContentFile f;
  EXPECT_EQ(f.FilenameOrAlias(), "");
  EXPECT_EQ(f.ContentTypeOrAlias(), "");
  // With several aliases set the order decides: key comes before name, and mimeType before
  // mimetype. The chosen type loses its leading blank and trailing tab.
  f.key = "k";
  f.name = "n";
  f.mimeType = " image/png\t";
  f.mimetype = "text/plain";
  EXPECT_EQ(f.FilenameOrAlias(), "k");
  EXPECT_EQ(f.ContentTypeOrAlias(), "image/png");
}

TEST(AssetDetailTest, WrittenInPrintOrderWithPresentZeros) {
  AssetDetail d;
  d.id = "a1";
  d.title = "T";
  // Zero and false that were assigned must be printed, since leaving them out would make them look
  // unset. The empty current_content prints its size_bytes of 0 but neither an id nor files.
  d.effective_flags = 0;
  d.is_locked = false;
  d.current_content = AssetCurrentContent{};
  auto text = json::Encode(d);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"id":"a1","title":"T","effective_flags":0,"is_locked":false,)"
                   R"("current_content":{"size_bytes":0}})");
}

}  // namespace
}  // namespace tv::api
