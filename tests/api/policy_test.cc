/*
 * Checks how a 403 body turns into one of two policy errors or into no policy error at all.
 * TermsGateError goes by a machine-readable code and its pending list, FeatureGateError by a fixed
 * opening sentence, and gateOr tries both before it gives back the caller's own error. The tests
 * pass literal bodies straight to these functions, so no server takes part. Wrapping is checked as
 * well, because callers add context to an error and must still be able to tell which refusal lies
 * beneath it.
 */
#include "api/policy.h"

#include <gtest/gtest.h>

namespace tv::api {
namespace {

// Begins with a newline because it is appended directly to the sentence that names the documents.
// The braces take the cleaned console address.
constexpr std::string_view kHint =
    "\nOpen {} and accept when prompted, then re-run this command.\n(Acceptance happens in the browser so the "
    "documents are shown in full; the CLI cannot accept on your behalf.)";

TEST(PolicyTest, TermsRefusalNamesPendingDocumentsAndWhereToAccept) {
  auto err = TermsGateError(" https://x.example/// ", 403,
                            R"({"code":"terms_acceptance_required","pending":[
                                {"kind":"tos","version":3,"title":"Terms of Use"},
                                {"kind":"privacy","version":2,"title":""}]})");
  ASSERT_TRUE(err);
  // A document with an empty title is named by its kind, so the second entry reads privacy (v2).
  EXPECT_EQ(err->Message(),
            "terms acceptance required: you must accept Terms of Use (v3) and privacy (v2) before "
            "using the API." +
                fmt::format(fmt::runtime(kHint), "https://x.example/"));
  Error wrapped = Wrap(*err, "get asset");
  EXPECT_TRUE(Is(wrapped, ErrTermsAcceptanceRequired()));

  // With neither a pending list nor a base URL, the text falls back to general wording and names
  // the console instead of a link.
  auto none_pending = TermsGateError("", 403, R"({"code":"terms_acceptance_required"})");
  ASSERT_TRUE(none_pending);
  EXPECT_NE(none_pending->Message().find("accept the current policies before"), std::string::npos);
  EXPECT_NE(none_pending->Message().find("Open the Tolvenar console and"), std::string::npos);
}

TEST(PolicyTest, TermsURL) {
  // Blanks have to go before the slashes are counted, since the trailing blanks would otherwise
  // hide them. The path /c is kept.
  EXPECT_EQ(termsURL("  https://a.b/c//  "), "https://a.b/c/");
  EXPECT_EQ(termsURL(" \t"), "the Tolvenar console");
  // Nothing is left once the slashes are stripped, so this counts as blank too.
  EXPECT_EQ(termsURL("///"), "the Tolvenar console");
}

TEST(PolicyTest, FeatureRefusalIsRecognisedFromTheFirstNonBlankTextMember) {
  const std::string sentence = "This feature is not enabled for your organization.";
  const std::string hint =
      "An administrator enables this for your organization in the Tolvenar console; this client cannot.";
  struct Case {
    std::string body;
    std::string quoted;  // empty: not a refusal
  };
  // A blank or non-text member is passed over for the next one, so detail 5 leads to reason. The
  // sentence must open the text with its exact case, and what follows it is quoted after trimming.
  // A leading byte order mark is tolerated.
  const Case cases[] = {
      {R"({"detail":" \n)" + sentence + R"( Ask an admin.\t "})", sentence + " Ask an admin."},
      {R"({"detail":"  ","error":")" + sentence + R"("})", sentence},
      {R"({"detail":5,"reason":")" + sentence + R"("})", sentence},
      {"\xEF\xBB\xBF"
       R"({"detail":")" +
           sentence + R"("})",
       sentence},
      {R"({"detail":"this feature is not enabled for your organization."})", ""},
      {R"({"detail":"Sorry. )" + sentence + R"("})", ""},
      {"null", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    auto err = FeatureGateError(403, c.body);
    if (c.quoted.empty()) {
      EXPECT_FALSE(err) << c.body;
      continue;
    }
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err->Message(), "organization feature required: " + c.quoted + "\n" + hint);
    EXPECT_TRUE(Is(Wrap(*err, "ctx"), ErrOrganizationFeatureRequired()));
  }
}

TEST(PolicyTest, OnlyA403WithABodyIsEverAPolicyRefusal) {
  const std::string terms = R"({"code":"terms_acceptance_required"})";
  const std::string feature = R"({"detail":"This feature is not enabled for your organization."})";
  Error fallback("GET x: HTTP 0");
  // Bodies that would match at 403 are ignored at every other status tried here, and the caller's
  // error comes back unchanged.
  for (int status : {200, 401, 404, 409, 500}) {
    EXPECT_EQ(gateOr("u", status, terms, fallback), fallback);
    EXPECT_EQ(gateOr("u", status, feature, fallback), fallback);
  }
  EXPECT_EQ(gateOr("u", 403, "", fallback), fallback);
  EXPECT_EQ(gateOr("u", 403, R"({"code":"other"})", fallback), fallback);
  EXPECT_TRUE(Is(gateOr("u", 403, terms, fallback), ErrTermsAcceptanceRequired()));
  EXPECT_TRUE(Is(gateOr("u", 403, feature, fallback), ErrOrganizationFeatureRequired()));
}

TEST(PolicyTest, UndecodableTermsBodyStillReachesTheFeatureGate) {
  // `version` as text is no terms refusal; the same body carries a feature refusal.
  const std::string body = R"({"code":"terms_acceptance_required","pending":[{"version":"3"}],)"
                           R"("detail":"This feature is not enabled for your organization."})";
  EXPECT_FALSE(TermsGateError("u", 403, body));
  EXPECT_TRUE(Is(gateOr("u", 403, body, Error("fb")), ErrOrganizationFeatureRequired()));
  // Unlike the feature gate, the terms gate does not skip a byte order mark, so this body is no
  // terms refusal.
  EXPECT_FALSE(TermsGateError("u", 403,
                              "\xEF\xBB\xBF"
                              R"({"code":"terms_acceptance_required"})"));
}

}  // namespace
}  // namespace tv::api
