// The runner registry and the feature access call against the fake platform
// server.

#include "api/runners.h"

#include <gtest/gtest.h>

#include "api/errors.h"
#include "api/features.h"
#include "api/platform_test.h"
#include "api/policy.h"
#include "core/context.h"
#include "support/fake_server.h"

namespace tv::api {
namespace {

using tv::testing::Answer;

constexpr const char* kRunner =
    R"({"id":"r1","name":"gpu","kind":"k8s","organization":null,"status":"ok","online":true,)"
    R"("allowed_job_types":["a"],"effective_allowed_job_types":null})";

class RunnersTest : public PlatformCallTest {};

TEST_F(RunnersTest, Reads) {
  srv_.Route("GET", "/api/runners/", {Answer::Json(200, std::string("[") + kRunner + "]")});
  srv_.Route("GET", "/api/runners/job-types/",
             {Answer::Json(203, R"([{"value":"nb","label":"Notebook","publicly_submittable":true}])")});
  auto runners = ListRunners(ctx_, url_, "tok");
  ASSERT_TRUE(runners) << runners.error().Message();
  ASSERT_EQ(runners->size(), 1u);
  EXPECT_FALSE((*runners)[0].organization);
  EXPECT_FALSE((*runners)[0].effective_allowed_job_types);
  EXPECT_EQ((*runners)[0].allowed_job_types, std::vector<std::string>{"a"});
  auto text = json::Encode((*runners)[0]);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kRunner);

  auto types = GetRunnerJobTypeCatalogue(ctx_, url_, "tok");
  ASSERT_TRUE(types) << types.error().Message();
  ASSERT_EQ(types->size(), 1u);
  EXPECT_TRUE((*types)[0].publicly_submittable);
}

TEST_F(RunnersTest, ReadAnswers) {
  Answer cut = Answer::Json(200, "[" + std::string(kRunner) + "]");
  cut.cut_off_after = 10;
  struct Case {
    Answer answer;
    std::string want;  // "" for an empty list; a prefix for an error
    int status;        // of the HTTPStatusError, 0 when none
  } cases[] = {
      {cut, "read GET runners: ", 0},
      {Answer::Json(200, "null"), "", 0},
      {Answer::Status(204), "decode GET runners: json: unexpected end of JSON input", 0},
      {Answer::Status(500, " boom "), "GET runners: HTTP 500:  boom ", 500},
      {Answer::Json(403, R"({"detail":"nope"})"), R"(GET runners: HTTP 403: {"detail":"nope"})", 403},
      {Answer::Json(403, kTermsRefusal), "terms acceptance required: ", 0},
  };
  for (const Case& c : cases) {
    srv_.Route("GET", "/api/runners/", {c.answer});
    auto got = ListRunners(ctx_, url_, "tok");
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->empty());
      continue;
    }
    ASSERT_FALSE(got) << c.answer.status;
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want);
    const auto* http = As<HTTPStatusError>(got.error());
    EXPECT_EQ(http ? http->status_code() : 0, c.status) << got.error().Message();
  }
}

TEST_F(RunnersTest, UpdateScopesBodies) {
  srv_.Route("PATCH", "/api/runners/r%201/", {Answer::Json(200, kRunner)});
  auto reset = UpdateRunnerScopes(ctx_, url_, "tok", "r 1", std::nullopt);
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_EQ(reset->id, "r1");
  EXPECT_EQ(Last().body, R"({"allowed_job_types":null})");
  EXPECT_EQ(Last().headers.Get("Content-Type"), "application/json");
  ASSERT_TRUE(UpdateRunnerScopes(ctx_, url_, "tok", "r 1", std::vector<std::string>{}));
  EXPECT_EQ(Last().body, R"({"allowed_job_types":[]})");
  ASSERT_TRUE(UpdateRunnerScopes(ctx_, url_, "tok", "r 1", std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Last().body, R"({"allowed_job_types":["a","b"]})");

  srv_.Route("PATCH", "/api/runners/r%201/", {Answer::Status(400, "unknown job type"), Answer::Status(200, "x")});
  auto refused = UpdateRunnerScopes(ctx_, url_, "tok", "r 1", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "PATCH runner scopes: HTTP 400: unknown job type");
  auto bad = UpdateRunnerScopes(ctx_, url_, "tok", "r 1", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("decode runner scopes: ", 0), 0u);
}

TEST_F(RunnersTest, FeatureAccess) {
  struct Case {
    std::string body;
    bool has_features;
    size_t features;
    bool has_orgs;
    bool admin;
  } cases[] = {
      {R"({"id":"u1"})", false, 0, false, false},
      {R"({"feature_flags":null,"organization_feature_flags":null})", false, 0, false, false},
      {R"({"feature_flags":{},"organization_feature_flags":{}})", true, 0, true, false},
      {R"({"feature_flags":{"a":true,"b":false},"organization_feature_flags":{"o1":{"a":true}},)"
       R"("is_system_admin":true})",
       true, 2, true, true},
  };
  for (const Case& c : cases) {
    srv_.Route("GET", "/api/me/", {Answer::Json(200, c.body)});
    auto got = GetFeatureAccess(ctx_, url_, "tok");
    ASSERT_TRUE(got) << c.body << ": " << got.error().Message();
    EXPECT_EQ(got->feature_flags.has_value(), c.has_features) << c.body;
    if (got->feature_flags) {
      EXPECT_EQ(got->feature_flags->size(), c.features);
    }
    EXPECT_EQ(got->organization_feature_flags.has_value(), c.has_orgs) << c.body;
    EXPECT_EQ(got->is_system_admin, c.admin);
  }

  srv_.Route("GET", "/api/me/", {Answer::Json(401, R"({"detail":"expired"})"), Answer::Json(403, kTermsRefusal)});
  auto expired = GetFeatureAccess(ctx_, url_, "tok");
  ASSERT_FALSE(expired);
  const auto* http = As<HTTPStatusError>(expired.error());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status_code(), 401);
  EXPECT_EQ(expired.error().Message(), R"(GET feature access: HTTP 401: {"detail":"expired"})");
  auto terms = GetFeatureAccess(ctx_, url_, "tok");
  ASSERT_FALSE(terms);
  EXPECT_FALSE(Is(terms.error(), ErrTermsAcceptanceRequired())) << "this call takes no policy gate";
  ASSERT_NE(As<HTTPStatusError>(terms.error()), nullptr);
}

}  // namespace
}  // namespace tv::api
