// The collection statistics call, the console base URL and the declared-body
// check against the fake platform server.

#include "api/statistics.h"

#include <gtest/gtest.h>

#include "api/console_base.h"
#include "api/policy.h"
#include "core/context.h"
#include "support/fake_server.h"

namespace tv::api {
namespace {

using tv::testing::Answer;
using tv::testing::FakeServer;

TEST(ConsoleBaseTest, Normalises) {
  struct Case {
    const char* in;
    const char* want;  // the base, or the error text
    bool ok;
  } cases[] = {
      {"  https://h.example/  ", "https://h.example", true},
      {"http://h:8080/prefix//?q=1#frag", "http://h:8080/prefix", true},
      {"HTTPS://h.example", "https://h.example", true},
      {"ftp://h.example", "server URL must use http or https", false},
      {"h.example", "server URL must use http or https", false},
      {"https://user:pw@h.example", "server URL must not include credentials", false},
      {"https://user@h.example", "server URL must not include credentials", false},
  };
  for (const Case& c : cases) {
    auto got = consoleBase(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.in;
  }
  // A text with an authority that does not parse is no URL, whatever its scheme.
  for (const char* text : {"http://[::1", "ftp://[::1"}) {
    auto broken = consoleBase(text);
    ASSERT_FALSE(broken) << text;
    EXPECT_EQ(broken.error().Message().rfind("server URL is not a URL: ", 0), 0u) << broken.error().Message();
  }
}

TEST(ConsoleBaseTest, DeclaredBody) {
  EXPECT_EQ(*validateDeclaredBody("k", "n", "", {"a"}), "{}");
  EXPECT_EQ(*validateDeclaredBody("k", "n", R"({"a": 1})", {"a"}), R"({"a": 1})");
  for (const char* bad : {"null", "[]", "3", "{"}) {
    auto got = validateDeclaredBody("k", "n", bad, {"a"});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "k n requires a JSON object");
  }
  EXPECT_EQ(validateDeclaredBody("k", "n", R"({"a":1,"zz":2})", {"a"}).error().Message(), "k n: unsupported field: zz");
}

TEST(StatisticsEndpointTest, GuardsThePath) {
  struct Case {
    const char* id;
    const char* want;  // the URL path, or the error text
    bool ok;
  } cases[] = {
      {"c1", "http://h/api/collections/c1/statistics/", true},
      {"a/b", "http://h/api/collections/a%2Fb/statistics/", true},
      {"   ", "collection statistics: collection id is empty", false},
      {"..", R"(collection statistics: built path "/api/collections/../statistics/" left the console API)", false},
      {"a..b", R"(collection statistics: built path "/api/collections/a..b/statistics/" left the console API)", false},
      {".", R"(collection statistics: built path "/api/collections/./statistics/" contains a "." segment)", false},
  };
  for (const Case& c : cases) {
    auto got = collectionStatisticsEndpoint("http://h/", c.id);
    ASSERT_EQ(got.has_value(), c.ok) << c.id;
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.id;
  }
}

class StatisticsTest : public ::testing::Test {
 protected:
  FakeServer srv_;
  Context ctx_;
  std::string url_ = srv_.Url();
};

TEST_F(StatisticsTest, Answers) {
  struct Case {
    Answer answer;
    int status;
    const char* want;  // the body returned, or the error text
    bool ok;
  } cases[] = {
      {Answer::Json(200, R"({"assets":3})"), 200, R"({"assets":3})", true},
      {Answer::Json(202, R"({"job":"j1"})"), 202, R"({"job":"j1"})", true},
      {Answer::Status(200, "<html>"), 200, "decode collection statistics: response was not JSON", false},
      {Answer::Status(202, ""), 202, "decode collection statistics: response was not JSON", false},
      {Answer::Status(500, "boom"), 500, "POST collection statistics: HTTP 500: boom", false},
  };
  for (const Case& c : cases) {
    srv_.Route("POST", "/api/collections/c%2F1/statistics/", {c.answer});
    auto got = CollectionStatistics(ctx_, url_ + "/", "tok", "c/1", R"({"force":true})");
    EXPECT_EQ(got.status, c.status);
    ASSERT_EQ(got.result.has_value(), c.ok) << c.answer.status;
    EXPECT_EQ(got.result ? *got.result : got.result.error().Message(), c.want);
    auto req = srv_.Requests().back();
    EXPECT_EQ(req.body, R"({"force":true})");
    EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(req.headers.Get("Authorization"), "Bearer tok");
  }

  srv_.Route("POST", "/api/collections/c1/statistics/",
             {Answer::Json(403, R"({"detail":"This feature is not enabled for your organization."})")});
  auto gated = CollectionStatistics(ctx_, url_, "tok", "c1", "");
  ASSERT_FALSE(gated.result);
  EXPECT_TRUE(Is(gated.result.error(), ErrOrganizationFeatureRequired()));
  EXPECT_EQ(gated.status, 403);
  EXPECT_EQ(srv_.Requests().back().body, "{}");
}

TEST_F(StatisticsTest, RefusalsBeforeTheRequest) {
  size_t before = srv_.Requests().size();
  auto field = CollectionStatistics(ctx_, url_, "tok", "c1", R"({"force":true,"depth":2})");
  ASSERT_FALSE(field.result);
  EXPECT_EQ(field.result.error().Message(), "collection statistics request: unsupported field: depth");
  EXPECT_EQ(field.status, 0);
  auto id = CollectionStatistics(ctx_, url_, "tok", " ", "");
  ASSERT_FALSE(id.result);
  EXPECT_EQ(id.status, 0);
  EXPECT_EQ(srv_.Requests().size(), before);
}

}  // namespace
}  // namespace tv::api
