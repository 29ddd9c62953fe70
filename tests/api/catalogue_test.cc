// Identity, projects, collections, edges and allocations against the fake
// platform server.

#include "api/catalogue.h"

#include <gtest/gtest.h>

#include "api/errors.h"
#include "api/platform_test.h"
#include "api/policy.h"
#include "core/context.h"
#include "core/http.h"
#include "support/fake_server.h"

namespace tv::api {
namespace {

using tv::testing::Answer;

// The same body is used under different statuses: a 403 from the collections list becomes the
// terms error, a 403 from GetMe stays a plain HTTP error, and a 404 from the edges call is
// reported as not found.
constexpr const char* kTerms = R"({"code":"terms_acceptance_required","pending":[{"kind":"tos","version":2}]})";

class CatalogueTest : public PlatformCallTest {};

TEST_F(CatalogueTest, GetMeDecodesAndNeverGates) {
  // The four answers are handed out in order, one per GetMe call: the success, the 401 and 403 of
  // the loop, then the page that fails to decode. Adding or moving a call shifts the rest. The
  // unknown key x must be ignored.
  srv_.Route("GET", "/api/me/",
             {Answer::Json(200, R"({"id":"u1","email":"a@b","name":"A","root_collection_id":"r1","x":1})"),
              Answer::Json(401, R"({"detail":"expired"})"), Answer::Json(403, kTerms), Answer::Status(200, "<html>")});
  auto me = GetMe(ctx_, url_, "tok");
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->email, "a@b");
  EXPECT_EQ(me->root_collection_id, "r1");
  EXPECT_EQ(Last().headers.Get("Authorization"), "Bearer tok");

  for (int want : {401, 403}) {
    auto refused = GetMe(ctx_, url_, "tok");
    ASSERT_FALSE(refused);
    const auto* http = As<HTTPStatusError>(refused.error());
    ASSERT_NE(http, nullptr) << refused.error().Message();
    EXPECT_EQ(http->status_code(), want);
    // GetMe must not turn the terms body into the terms error, even on a 403, so the caller sees
    // the bare status.
    EXPECT_FALSE(Is(refused.error(), ErrTermsAcceptanceRequired()));
  }
  // rfind with position 0 can only match at the very start, so a result of 0 means that the text
  // begins with the prefix.
  EXPECT_EQ(GetMe(ctx_, url_, "tok").error().Message().rfind("decode me: ", 0), 0u);
}

TEST_F(CatalogueTest, GetMeRefusalText) {
  srv_.Route("GET", "/api/me/", {Answer::Json(401, R"({"detail":"expired"})")});
  // GetMe quotes the refusal body as it came, without picking out its detail field.
  EXPECT_EQ(GetMe(ctx_, url_, "tok").error().Message(), R"(GET me: HTTP 401: {"detail":"expired"})");
}

// Only the first JSON value in the body counts, not the status: a 401 with an object lacking email
// gives an empty string, as does null. Text after the value is ignored, and the brace inside the
// string "}" must not end it early. A body without any JSON value, empty or HTML, is a decode
// error.
TEST_F(CatalogueTest, FetchEmailReadsTheFirstValueWhateverTheStatus) {
  struct Case {
    Answer answer;
    const char* want;  // nullptr: a decode error
  } cases[] = {
      {Answer::Json(200, R"({"email":"a@b"})"), "a@b"},
      {Answer::Json(401, R"({"detail":"expired"})"), ""},
      {Answer::Json(200, R"( {"email":"a@b","n":{"x":"}"}} trailing text {)"), "a@b"},
      {Answer::Json(200, "null"), ""},
      {Answer::Status(502, "<html>bad gateway</html>"), nullptr},
      {Answer::Status(200, ""), nullptr},
  };
  for (const Case& c : cases) {
    srv_.Route("GET", "/api/me/", {c.answer});
    auto email = FetchEmail(ctx_, url_, "tok");
    if (c.want) {
      ASSERT_TRUE(email) << c.answer.body << ": " << email.error().Message();
      EXPECT_EQ(*email, c.want);
    } else {
      ASSERT_FALSE(email) << c.answer.body;
      EXPECT_EQ(email.error().Message().rfind("decode me: ", 0), 0u) << email.error().Message();
      EXPECT_EQ(email.error().Message().find("gateway"), std::string::npos);
    }
  }
}

TEST_F(CatalogueTest, FetchEmailOfABodyThatBreaksOff) {
  Answer cut = Answer::Json(200, R"({"email":"a@b"}                                         )");
  // The object is 15 bytes long, so a cut after 20 falls in the padding behind it. The value is
  // already complete, and the broken transfer must not matter.
  cut.cut_off_after = 20;
  srv_.Route("GET", "/api/me/", {cut});
  auto email = FetchEmail(ctx_, url_, "tok");
  ASSERT_TRUE(email) << email.error().Message();
  EXPECT_EQ(*email, "a@b");

  Answer early = Answer::Json(200, R"({"email":"a@b"})");
  // Five bytes end inside the key, at {"ema, so there is no complete value. The error then has to
  // be the failed transfer and not a decode error about half a body.
  early.cut_off_after = 5;
  srv_.Route("GET", "/api/me/", {early});
  auto broken = FetchEmail(ctx_, url_, "tok");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("GET me: Get \"" + url_ + "/api/me/\": ", 0), 0u)
      << broken.error().Message();
  EXPECT_TRUE(http::AnswerMissing(broken.error())) << broken.error().Message();
}

// end is the offset just past the value, counted over all chunks and including leading blanks: "
// [1," and "2]" give 5 + 2 = 7. In the first row the brackets and the escaped quote inside the
// string must not count, although the string runs on into the next chunk; its chunks give 10 + 2 +
// 11 = 23. A number ends only when a byte follows it, so "123 " is done at 3 while "true" stays
// open.
TEST(FirstValueScannerTest, FindsTheEndAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    bool done;
    size_t end;
  } cases[] = {
      {{R"({"a":"}]\")", R"(",)", R"("b":[1,{}]} rest)"}, true, 23},
      {{"  [1,", "2]"}, true, 7},
      {{"\"x\\\"y\" z"}, true, 6},
      {{"123 "}, true, 3},
      {{"true"}, false, 0},  // a literal at the very end: the whole text
      {{"{\"a\":"}, false, 0},
  };
  for (const Case& c : cases) {
    internal::FirstValueScanner s;
    for (const std::string& p : c.chunks) s.Feed(p);
    EXPECT_EQ(s.done(), c.done) << c.chunks[0];
    // end is compared only for a finished value; the zeros in the unfinished rows are fillers.
    if (c.done) {
      EXPECT_EQ(s.end(), c.end) << c.chunks[0];
    }
  }
}

TEST_F(CatalogueTest, ProjectsAndCollections) {
  srv_.Route("GET", "/api/projects/",
             {Answer::Json(200, R"([{"id":"p1","name":"P","effective_flags":5,"member_count":3}])")});
  srv_.Route("GET", "/api/collections/",
             {Answer::Json(200, R"([{"id":"c1","title":"T","parent_ids":["r"],"is_root":false}])")});
  auto projects = GetProjects(ctx_, url_, "tok");
  ASSERT_TRUE(projects) << projects.error().Message();
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ((*projects)[0].effective_flags, 5);
  EXPECT_EQ((*projects)[0].member_count, 3);
  auto collections = GetCollections(ctx_, url_, "tok");
  ASSERT_TRUE(collections) << collections.error().Message();
  ASSERT_EQ(collections->size(), 1u);
  // parent_ids is optional, so the expected list is wrapped to compare both its presence and its
  // content.
  EXPECT_EQ((*collections)[0].parent_ids, std::optional<std::vector<std::string>>(std::vector<std::string>{"r"}));

  srv_.Route("GET", "/api/projects/", {Answer::Status(500, "boom")});
  EXPECT_EQ(GetProjects(ctx_, url_, "tok").error().Message(), "GET projects: HTTP 500: boom");
  srv_.Route("GET", "/api/collections/", {Answer::Json(403, kTerms)});
  // Unlike GetMe, this call does turn a 403 with the terms body into the terms error.
  EXPECT_TRUE(Is(GetCollections(ctx_, url_, "tok").error(), ErrTermsAcceptanceRequired()));
  srv_.Route("GET", "/api/collections/", {Answer::Json(200, "{}")});
  EXPECT_EQ(GetCollections(ctx_, url_, "tok").error().Message().rfind("decode collections: ", 0), 0u);
}

TEST_F(CatalogueTest, CreateProjectBodyAndStatuses) {
  srv_.Route("POST", "/api/projects/", {Answer::Json(201, R"({"id":"p1","name":"N"})")});
  auto p = CreateProject(ctx_, url_, "tok", "N", "");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->id, "p1");
  // The keys are expected in alphabetical order, and an empty description is still written.
  EXPECT_EQ(Last().body, R"({"description":"","name":"N"})");
  EXPECT_EQ(Last().headers.Get("Content-Type"), "application/json");

  // Only 201 counts as created; a 200 is refused even though its body holds a project.
  srv_.Route("POST", "/api/projects/", {Answer::Json(200, R"({"id":"p1"})")});
  EXPECT_EQ(CreateProject(ctx_, url_, "tok", "N", "d").error().Message(), R"(POST projects: HTTP 200: {"id":"p1"})");
}

TEST_F(CatalogueTest, CreateCollectionBody) {
  srv_.Route("POST", "/api/collections/", {Answer::Json(201, R"({"id":"c1","title":"T"})")});
  // An empty parent leaves parent_id out, while alias, description and license are sent as empty
  // strings. The second call passes "par" and gets the key in its alphabetical place.
  ASSERT_TRUE(CreateCollection(ctx_, url_, "tok", "T", "project", "p1", ""));
  EXPECT_EQ(Last().body,
            R"({"alias":"","description":"","license":"","owner_id":"p1","owner_type":"project","title":"T"})");
  auto c = CreateCollection(ctx_, url_, "tok", "T", "user", "u1", "par");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->id, "c1");
  EXPECT_EQ(Last().body, R"({"alias":"","description":"","license":"","owner_id":"u1","owner_type":"user",)"
                         R"("parent_id":"par","title":"T"})");

  srv_.Route("POST", "/api/collections/", {Answer::Status(400, "title taken")});
  EXPECT_EQ(CreateCollection(ctx_, url_, "tok", "T", "user", "u1", "").error().Message(),
            "POST collections: HTTP 400: title taken");
}

TEST_F(CatalogueTest, CollectionEdges) {
  srv_.Route("GET", "/api/collections/a%2Fb/edges/", {Answer::Json(200, R"([{"id":"k1"},{"id":"k2"}])")});
  // The 404 decides here: the terms code in the body does not change the not-found message.
  srv_.Route("GET", "/api/collections/gone/edges/", {Answer::Json(404, kTerms)});
  srv_.Route("GET", "/api/collections/empty/edges/", {Answer::Json(200, "[]")});
  auto kids = ListCollectionEdges(ctx_, url_, "tok", "a/b");
  ASSERT_TRUE(kids) << kids.error().Message();
  ASSERT_EQ(kids->size(), 2u);
  EXPECT_EQ((*kids)[1].id, "k2");
  EXPECT_EQ(ListCollectionEdges(ctx_, url_, "tok", "gone").error().Message(), "collection gone not found");
  auto empty = ListCollectionEdges(ctx_, url_, "tok", "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The count is taken first because ".." cannot be escaped into a harmless segment: it would
  // point at the parent path. The call has to fail with the count unchanged.
  size_t before = srv_.Requests().size();
  EXPECT_FALSE(ListCollectionEdges(ctx_, url_, "tok", ".."));
  EXPECT_EQ(srv_.Requests().size(), before) << "a dot segment is refused before any request";
}

TEST_F(CatalogueTest, ProjectAllocationsQuery) {
  srv_.Route("GET", "/api/allocations/",
             {Answer::Json(200, R"([{"id":"al1","is_default":true,"current_bytes":1099511627776}])")});
  auto got = ListProjectAllocations(ctx_, url_, "tok", "p 1&x");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].is_default);
  EXPECT_EQ((*got)[0].current_bytes, 1LL << 40);
  // In the query a blank becomes + and the ampersand %26; a bare ampersand would end the owner id
  // and start another parameter.
  EXPECT_EQ(Last().query, "owner_type=project&owner_id=p+1%26x");

  // A summary with nothing filled in still prints all its fields, zeros and empty strings
  // included, in this fixed order.
  auto text = json::Encode(AllocationSummary{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"id":"","alias":"","repository_name":"","is_default":false,"current_bytes":0,)"
                   R"("data_volume_limit":0,"current_record_count":0,"max_records":0})");
}

}  // namespace
}  // namespace tv::api
