/*
 * Checks that a variable set to nothing counts as unset, and that a server URL comes out in one
 * form however many slashes end it.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/temp_env.h"

namespace tv {
namespace {

TEST(EnvOrDefaultTest, EmptyAndUnsetGiveTheDefault) {
  {
    testing::ScopedEnv env("TV_ENV_TEST_VAR", std::nullopt);
    EXPECT_EQ(EnvOrDefault("TV_ENV_TEST_VAR", "def"), "def");
  }
  {
    testing::ScopedEnv env("TV_ENV_TEST_VAR", "");
    EXPECT_EQ(EnvOrDefault("TV_ENV_TEST_VAR", "def"), "def");
  }
  {
    // Blanks are a value and come back untrimmed; only the empty string falls back to the default.
    testing::ScopedEnv env("TV_ENV_TEST_VAR", " v ");
    EXPECT_EQ(EnvOrDefault("TV_ENV_TEST_VAR", "def"), " v ");
  }
}

TEST(ServerURLTest, OneFormWhateverTheTrailingSlashes) {
  struct Case {
    std::initializer_list<std::string_view> choices;
    std::string want;
  };
  const Case cases[] = {
      {{"http://h:1"}, "http://h:1"},
      {{"http://h:1/"}, "http://h:1"},
      {{"http://h:1//"}, "http://h:1"},
      {{"https://h/base/"}, "https://h/base"},
      {{"", "/", "http://second/"}, "http://second"},  // nothing left of "/": the next choice
      {{"", ""}, std::string(kDefaultServerURL)},
      {{}, std::string(kDefaultServerURL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ChooseServerURL(c.choices), c.want);
  }
  // The base loses both its slashes and the path brings its own leading one, so one separator
  // stands at the joint. The path's trailing slash stays.
  EXPECT_EQ(ServerEndpoint("http://h:1//", "/o/token/"), "http://h:1/o/token/");
}

}  // namespace
}  // namespace tv
