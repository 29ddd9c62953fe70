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
    testing::ScopedEnv env("TV_ENV_TEST_VAR", " v ");
    EXPECT_EQ(EnvOrDefault("TV_ENV_TEST_VAR", "def"), " v ");
  }
}

}  // namespace
}  // namespace tv
