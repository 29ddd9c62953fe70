// The fixture of the platform call tests: one fake platform server, a scope
// that never ends, and the server's base URL.

#ifndef TOLVENAR_TESTS_API_PLATFORM_TEST_H_
#define TOLVENAR_TESTS_API_PLATFORM_TEST_H_

#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "support/fake_server.h"

namespace tv::api {

// The platform's refusal for pending terms, with nothing pending named.
inline constexpr const char* kTermsRefusal = R"({"code":"terms_acceptance_required"})";

class PlatformCallTest : public ::testing::Test {
 protected:
  // The last request the server received.
  tv::testing::RecordedRequest Last() {
    auto reqs = srv_.Requests();
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? tv::testing::RecordedRequest{} : reqs.back();
  }

  tv::testing::FakeServer srv_;
  Context ctx_;
  std::string url_ = srv_.Url();
};

}  // namespace tv::api

#endif  // TOLVENAR_TESTS_API_PLATFORM_TEST_H_
