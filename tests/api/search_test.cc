// The console's search requests against the fake platform server: the AI
// search record, the paged search body and page, and the projection reads.

#include "api/search.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/policy.h"
#include "core/context.h"
#include "core/encoding.h"
#include "support/fake_server.h"

namespace tv::api {
namespace {

using tv::testing::Answer;
using tv::testing::FakeServer;

Answer withHeader(Answer a, std::string name, std::string value) {
  a.headers.Set(std::move(name), std::move(value));
  return a;
}

// A PNG file head of `width` by `height` followed by `tail` bytes.
std::string pngOf(uint32_t width, uint32_t height, size_t tail = 8) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
  }
  b += std::string(tail, 'x');
  return b;
}

class AiSearchTest : public ::testing::Test {
 protected:
  WithStatus<std::string> Search(Answer answer) {
    srv_.Route("POST", "/api/search/ai/", {std::move(answer)});
    return searchAiRequest(Context(), srv_.Url() + "/api/search/ai/", srv_.Url(), "tok", R"({"q":"cells"})");
  }
  FakeServer srv_;
};

TEST_F(AiSearchTest, ResultStatusesBecomeTheRecord) {
  struct Case {
    int status;
    const char* retry_after;  // nullptr: no header
    const char* want_retry;
  } cases[] = {{200, nullptr, ""}, {429, "30", "30"}, {422, nullptr, ""}, {502, "5", "5"}, {503, nullptr, ""}};
  for (const Case& c : cases) {
    FakeServer srv;
    Answer a = Answer::Json(c.status, "{ \"hits\" : [1, 2.50] , \"b\":\"x\" }");
    if (c.retry_after) a = withHeader(a, "Retry-After", c.retry_after);
    srv.Route("POST", "/api/search/ai/", {a});
    auto got = searchAiRequest(Context(), srv.Url() + "/api/search/ai/", srv.Url(), "tok", R"({"q":"cells"})");
    ASSERT_TRUE(got.result) << c.status << ": " << got.result.error().Message();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(*got.result, fmt::format(R"({{"status":{},"data":{{"hits":[1,2.50],"b":"x"}},"retryAfter":"{}"}})",
                                       c.status, c.want_retry));
  }
}

TEST_F(AiSearchTest, SendsTheBodyWithTheBearer) {
  ASSERT_TRUE(Search(Answer::Json(200, "{}")).result);
  auto reqs = srv_.RequestsTo("/api/search/ai/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"q":"cells"})");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
}

TEST(AiSearchErrorsTest, UnreadableAndRefusedAnswers) {
  struct Case {
    Answer answer;
    const char* want;
    int status;
  } cases[] = {
      {Answer::Json(200, ""), "AI search response is unreadable", 200},
      {Answer::Status(200, "not json"), "AI search response is unreadable", 200},
      {Answer::Json(429, "{"), "AI search response is unreadable", 429},
      {Answer::Json(200, "\"" + std::string(kSearchAnswerLimit, 'a') + "\""), "AI search response is unreadable", 200},
      {Answer::Json(504, R"({"detail":"slow"})"), "AI search: HTTP 504", 504},
      {Answer::Redirect(302, "/elsewhere/"), "AI search: HTTP 302", 302},
      {Answer::Json(404, "{}"), "AI search: HTTP 404", 404},
  };
  for (const Case& c : cases) {
    FakeServer srv;
    srv.Route("POST", "/api/search/ai/", {c.answer});
    srv.Route("GET", "/elsewhere/", {Answer::Json(200, "{}")});
    auto got = searchAiRequest(Context(), srv.Url() + "/api/search/ai/", srv.Url(), "tok", "{}");
    ASSERT_FALSE(got.result) << c.want;
    EXPECT_EQ(got.result.error().Message(), c.want);
    EXPECT_EQ(got.status, c.status) << c.want;
    EXPECT_TRUE(srv.RequestsTo("/elsewhere/").empty()) << "a redirect was followed";
  }
}

TEST_F(AiSearchTest, TermsRefusalPassesTheGate) {
  auto got = Search(Answer::Json(403, R"({"code":"terms_acceptance_required"})"));
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(PolicyRefusalCode(got.result.error()), "ERR_TERMS_ACCEPTANCE_REQUIRED");
}

TEST(AiSearchNoAnswerTest, StatusZero) {
  std::string url;
  {
    FakeServer gone;
    url = gone.Url();
  }
  auto got = searchAiRequest(Context(), url + "/api/search/ai/", url, "tok", "{}");
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.status, 0);
}

TEST(SearchPageRequestTest, MovesPagingIntoTheQuery) {
  struct Case {
    const char* body;
    const char* want_body;
    const char* want_query;
  } cases[] = {
      {R"({"zeta":[1, 2],"limit":50,"query":{"b":1,"a":"x"},"cursor":"c/1 2"})",
       R"({"query":{"b":1,"a":"x"},"zeta":[1,2]})", "?cursor=c%2F1+2&limit=50"},
      {R"({"query":{"t":1}})", R"({"query":{"t":1}})", ""},
      {R"({"query":{"t":1},"cursor":""})", R"({"query":{"t":1}})", "?cursor="},
      {R"({"query":{"t":1},"limit":1})", R"({"query":{"t":1}})", "?limit=1"},
      {R"({"query":{"t":1},"limit":1000})", R"({"query":{"t":1}})", "?limit=1000"},
      {R"({"query":{"n":123456789012345678901234567890}})", R"({"query":{"n":123456789012345678901234567890}})", ""},
  };
  for (const Case& c : cases) {
    auto got = searchPageRequest(c.body);
    ASSERT_TRUE(got) << c.body << ": " << got.error().Message();
    EXPECT_EQ(got->body, c.want_body) << c.body;
    EXPECT_EQ(got->query, c.want_query) << c.body;
  }
}

TEST(SearchPageRequestTest, RefusesMalformedBodies) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"null", "search body must be an object"},
      {"[]", "search body must be an object"},
      {"{", "search body must be an object"},
      {"", "search body must be an object"},
      {R"({})", "query is required"},
      {R"({"query":{}})", "query is required"},
      {R"({"query":[1]})", "query is required"},
      {R"({"query":null})", "query is required"},
      {R"({"query":{"t":1},"cursor":null})", "cursor must be a string"},
      {R"({"query":{"t":1},"cursor":5})", "cursor must be a string"},
      {R"({"query":{"t":1},"limit":0})", "limit must be an integer from 1 to 1000"},
      {R"({"query":{"t":1},"limit":1001})", "limit must be an integer from 1 to 1000"},
      {R"({"query":{"t":1},"limit":50.5})", "limit must be an integer from 1 to 1000"},
      {R"({"query":{"t":1},"limit":"50"})", "limit must be an integer from 1 to 1000"},
      {R"({"query":{"t":1},"limit":null})", "limit must be an integer from 1 to 1000"},
      {R"({"query":{"t":1},"limit":-3})", "limit must be an integer from 1 to 1000"},
  };
  for (const Case& c : cases) {
    auto got = searchPageRequest(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().Message(), c.want) << c.body;
  }
}

TEST(SearchPageResponseTest, FoldsThePagingHeaders) {
  struct Case {
    const char* body;
    const char* has_more;  // nullptr: header absent
    const char* cursor;
    const char* want;
  } cases[] = {
      {R"([{"id": "a"}, 2])", "true", "n1", R"({"results":[{"id":"a"},2],"hasMore":true,"nextCursor":"n1"})"},
      {R"({"results":[{"id":"b"}],"count":1})", "true", "n2",
       R"({"results":[{"id":"b"}],"hasMore":true,"nextCursor":"n2"})"},
      {"[]", nullptr, nullptr, R"({"results":[],"hasMore":false,"nextCursor":""})"},
      {R"({"results":[]})", "true", "", R"({"results":[],"hasMore":false,"nextCursor":""})"},
      {"[1]", "True", "n3", R"({"results":[1],"hasMore":false,"nextCursor":""})"},
      {"[1]", "false", "n4", R"({"results":[1],"hasMore":false,"nextCursor":""})"},
  };
  for (const Case& c : cases) {
    http::Headers h;
    if (c.has_more) h.Set("X-Has-More", c.has_more);
    if (c.cursor) h.Set("X-Next-Cursor", c.cursor);
    auto got = searchPageResponse(c.body, h);
    ASSERT_TRUE(got) << c.body << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  for (const char* bad : {R"({"count":1})", "null", R"({"results":null})", R"({"results":"x"})", "{", "7"}) {
    auto got = searchPageResponse(bad, {});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "search response must contain a result list") << bad;
  }
}

struct ProjectionCase {
  const char* name;
  Answer answer;
  bool atlas;
  const char* want;  // the answer, or the error text
  bool ok;
};

TEST(SearchProjectionReadTest, AnswersAndRefusals) {
  const std::string big_png = pngOf(4096, 4096);
  Answer png = withHeader(Answer::Status(200, big_png), "Content-Type", "image/png");
  const std::string png_answer = R"({"src":"data:image/png;base64,)" + Base64Encode(big_png) + R"("})";
  const ProjectionCase cases[] = {
      {"json", Answer::Json(200, R"({ "points" : [1] })"), false, R"({ "points" : [1] })", true},
      {"not json", Answer::Status(200, "<html>"), false, "projection is not JSON", false},
      {"atlas", png, true, png_answer.c_str(), true},
      {"atlas with parameter", withHeader(Answer::Status(200, big_png), "Content-Type", "image/png; q=1"), true,
       png_answer.c_str(), true},
      {"atlas in capitals", withHeader(Answer::Status(200, big_png), "Content-Type", "IMAGE/PNG"), true,
       "projection atlas is not PNG", false},
      {"jpeg bytes",
       withHeader(Answer::Status(200, "\xff\xd8\xff\xe0" + std::string(40, 'j')), "Content-Type", "image/png"), true,
       "projection atlas is not PNG", false},
      {"short png", withHeader(Answer::Status(200, pngOf(1, 1).substr(0, 23)), "Content-Type", "image/png"), true,
       "projection atlas is not PNG", false},
      {"too wide", withHeader(Answer::Status(200, pngOf(4097, 10)), "Content-Type", "image/png"), true,
       "projection atlas dimensions exceed limit", false},
      {"zero high", withHeader(Answer::Status(200, pngOf(10, 0)), "Content-Type", "image/png"), true,
       "projection atlas dimensions exceed limit", false},
      {"server error", Answer::Status(500, "down"), false, "projection HTTP 500: down", false},
      {"oversized error", Answer::Status(500, std::string(kSearchAnswerLimit + 1, 'e')), false,
       "projection response exceeds 16 MiB", false},
  };
  for (const ProjectionCase& c : cases) {
    FakeServer srv;
    srv.Route("GET", "/api/search/projection/", {c.answer});
    auto got = searchProjectionRead(Context(), srv.Url() + "/api/search/projection/?k=v", srv.Url(), "tok", c.atlas);
    ASSERT_EQ(got.result.has_value(), c.ok) << c.name;
    EXPECT_EQ(got.result ? *got.result : got.result.error().Message(), c.want) << c.name;
    EXPECT_EQ(got.status, c.answer.status) << c.name;
    auto reqs = srv.RequestsTo("/api/search/projection/");
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].target, "/api/search/projection/?k=v");
    EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok");
  }
}

TEST(SearchProjectionReadTest, FeatureRefusalPassesTheGate) {
  FakeServer srv;
  srv.Route("GET", "/api/search/projection/",
            {Answer::Json(403, R"({"detail":"This feature is not enabled for your organization."})")});
  auto got = searchProjectionRead(Context(), srv.Url() + "/api/search/projection/", srv.Url(), "tok", false);
  ASSERT_FALSE(got.result);
  EXPECT_EQ(PolicyRefusalCode(got.result.error()), "ERR_ORGANIZATION_FEATURE_REQUIRED");
}

}  // namespace
}  // namespace tv::api
