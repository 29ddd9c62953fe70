// The envelope key service calls against the fake platform server.

#include "api/envelope_keys.h"

#include <gtest/gtest.h>

#include "api/platform_test.h"
#include "api/policy.h"

namespace tv::api {
namespace {

using tv::testing::Answer;

// Release and FetchEnvelopeSigningKeys are run against routes whose answer lists are used up in
// order, one answer for each request, so the calls in a test must stay in the order of its list.
// The tests then look at the request the server recorded and at what the call made of the answer:
// key material, a plain error, an EnvelopeAPIError with status and code, or a policy error. The
// fixed id below is a well-formed UUID, which the release call demands before it sends anything.
constexpr const char* kId = "3f2b8c1e-9d4a-4b7e-8f61-2a5c0d9e7b13";
const std::string kRelease = std::string("/api/envelopes/") + kId + "/key/";

class EnvelopeKeysTest : public PlatformCallTest {
 protected:
  // Varies only the id and fixes the rest: a server URL with a trailing slash, a 64 character
  // header hash, and the purpose and client names that the body test expects.
  Result<EnvelopeKeyMaterial> Release(std::string_view id = kId) {
    return ReleaseEnvelopeKey(ctx_, url_ + "/", "tok", id, std::string(64, 'a'), "open", "sdk", "0.1.0");
  }
};

TEST_F(EnvelopeKeysTest, RegistryIsFetchedWithoutCredentials) {
  // The answers stand for a normal list with an unknown member "n", a null body that is read as an
  // empty list, and a key id of 65536, one more than 16 bits can hold (65535).
  srv_.Route("GET", "/api/envelopes/signing-keys/",
             {Answer::Json(200, R"([{"key_id":7,"alg":"Ed25519","public_key_b64":"x","status":"active","n":1}])"),
              Answer::Json(200, "null"), Answer::Json(200, R"([{"key_id":65536}])")});
  auto keys = FetchEnvelopeSigningKeys(ctx_, url_ + "//");
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].key_id, 7);
  EXPECT_EQ((*keys)[0].status, "active");
  EXPECT_EQ(Last().target, "/api/envelopes/signing-keys/");
  EXPECT_FALSE(Last().headers.Has("Authorization"));

  auto empty = FetchEnvelopeSigningKeys(ctx_, url_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto wide = FetchEnvelopeSigningKeys(ctx_, url_);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message().rfind("decode signing-key response: ", 0), 0u);
}

TEST_F(EnvelopeKeysTest, RedirectsAreAnswersAndLongBodiesAreCut) {
  srv_.Route("GET", "/api/envelopes/signing-keys/", {Answer::Redirect(302, "/elsewhere")});
  srv_.Route("POST", kRelease,
             {Answer::Redirect(302, "/elsewhere"), Answer::Json(200, std::string(2 << 20, ' ') + "{}")});
  auto keys = FetchEnvelopeSigningKeys(ctx_, url_);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().Message().rfind("GET envelope signing keys: HTTP 302: ", 0), 0u);
  auto moved = Release();
  ASSERT_FALSE(moved);
  ASSERT_NE(As<EnvelopeAPIError>(moved.error()), nullptr);
  EXPECT_EQ(moved.error().Message(), "envelope API returned HTTP 302");
  EXPECT_TRUE(srv_.RequestsTo("/elsewhere").empty());
  // 2 MiB of white space before the object: only the first MiB is read.
  auto cut = Release();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message().rfind("decode envelope key response: ", 0), 0u);
}

TEST_F(EnvelopeKeysTest, ReleaseSendsTheBoundRequestAndDecodesTheMaterial) {
  srv_.Route("POST", kRelease,
             {Answer::Json(200, R"({"dek_b64":"k","cipher":"AES-256-GCM","chunk_size":64,"nonce_prefix_b64":"n",)"
                                R"("envelope_id":"e","extra":true})")});
  auto m = Release();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->dek_b64, "k");
  EXPECT_EQ(m->chunk_size, 64u);
  EXPECT_EQ(m->envelope_id, "e");
  EXPECT_EQ(Last().target, kRelease);
  EXPECT_EQ(Last().headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(Last().headers.Get("Content-Type"), "application/json");
  // Compared as text, so the members must come in this order, here alphabetical.
  EXPECT_EQ(Last().body, R"({"client":"sdk","client_version":"0.1.0","header_sha256":")" + std::string(64, 'a') +
                             R"(","purpose":"open"})");
}

TEST_F(EnvelopeKeysTest, RefusalsBecomeEnvelopeAPIErrorsUnlessAPolicyGateKnowsThem) {
  srv_.Route("POST", kRelease,
             {Answer::Json(403, R"({"code":"denied_acl","detail":"not yours"})"), Answer::Json(429, ""),
              Answer::Json(404, R"({"detail":"gone"})"), Answer::Json(403, kTermsRefusal)});
  auto denied = Release();
  ASSERT_FALSE(denied);
  const auto* e = As<EnvelopeAPIError>(denied.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status_code(), 403);
  EXPECT_EQ(e->code(), "denied_acl");
  // Code and detail are joined when both are there; with an empty body the status is named, and a
  // detail alone stands by itself.
  EXPECT_EQ(denied.error().Message(), "denied_acl: not yours");
  EXPECT_EQ(Release().error().Message(), "envelope API returned HTTP 429");
  EXPECT_EQ(Release().error().Message(), "gone");
  auto terms = Release();
  ASSERT_FALSE(terms);
  EXPECT_TRUE(Is(terms.error(), ErrTermsAcceptanceRequired()));
  // A policy refusal is not an EnvelopeAPIError as well, so callers can tell the two apart by
  // type.
  EXPECT_EQ(As<EnvelopeAPIError>(terms.error()), nullptr);
}

TEST_F(EnvelopeKeysTest, AnEnvelopeIdThatIsNoUUIDIsRefusedBeforeAnyRequest) {
  // The id becomes a path segment, so slashes, dots and question marks would change which address
  // is asked; even a valid UUID with a tail is refused.
  for (const char* id : {"", "../../admin", "3f2b8c1e-9d4a-4b7e-8f61-2a5c0d9e7b13/x", "x?y"}) {
    auto m = Release(id);
    ASSERT_FALSE(m) << id;
    EXPECT_EQ(m.error().Message().rfind("invalid envelope id ", 0), 0u) << id;
  }
  EXPECT_TRUE(srv_.Requests().empty());
}

}  // namespace
}  // namespace tv::api
