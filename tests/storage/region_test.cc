// The region of the default configuration chain: the environment first,
// then the shared config file's profile.

#include "storage/region.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_env.h"

namespace tv::storage {
namespace {

using tv::testing::ScopedEnv;
using tv::testing::TempDir;

TEST(ConfigFileRegionTest, ProfileSections) {
  // The sample mixes the spellings the parser must take: a key in another case, blanks around
  // names and values, and a CRLF line end. A bare [work] section is no profile, so its region must
  // not replace the one from [profile work].
  const std::string text =
      "# a comment\n"
      "[default]\n"
      "output = json\n"
      "region = eu-west-1\n"
      "\n"
      "[profile work]\n"
      "  Region=ap-south-1  \r\n"
      "[work]\n"
      "region = not-a-profile-section\n"
      "[profile  spaced ]\n"
      "region = us-west-2\n"
      "[profile empty]\n"
      "region =\n";
  struct Case {
    const char* profile;
    const char* want;
  } cases[] = {
      {"default", "eu-west-1"}, {"work", "ap-south-1"}, {"spaced", "us-west-2"},
      {"empty", ""},            {"missing", ""},
  };
  // A profile without a value and a profile that is absent both give an empty region, so callers
  // cannot tell them apart.
  for (const Case& c : cases) EXPECT_EQ(internal::ConfigFileRegion(text, c.profile), c.want) << c.profile;
  EXPECT_EQ(internal::ConfigFileRegion("[profile default]\nregion = sa-east-1\n", "default"), "sa-east-1");
}

// Sources are tried in order: AWS_REGION, AWS_DEFAULT_REGION, then one config file.
// AWS_CONFIG_FILE replaces the home file rather than adding to it, so a missing file there gives
// no region although the home file has one. Likewise an unknown profile does not fall back to
// [default].
TEST(DefaultChainRegionTest, FirstSourceThatNamesOneWins) {
  TempDir dir;
  const std::string home_config = dir.WriteFile("home/.aws/config", "[default]\nregion = home-default\n"
                                                                    "[profile p]\nregion = home-p\n")
                                      .string();
  const std::string other = dir.WriteFile("other.ini", "[default]\nregion = file-default\n").string();
  const std::string home = (dir.path() / "home").string();
  struct Case {
    const char* name;
    std::optional<std::string> region, default_region, config_file, profile;
    std::string want;
  } cases[] = {
      {"AWS_REGION first", "env-1", "env-2", other, "p", "env-1"},
      {"then AWS_DEFAULT_REGION", std::nullopt, "env-2", other, "p", "env-2"},
      {"an empty variable counts as unset", "", "", other, std::nullopt, "file-default"},
      {"AWS_CONFIG_FILE", std::nullopt, std::nullopt, other, std::nullopt, "file-default"},
      {"~/.aws/config", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "home-default"},
      {"AWS_PROFILE", std::nullopt, std::nullopt, std::nullopt, "p", "home-p"},
      {"a profile the file lacks", std::nullopt, std::nullopt, std::nullopt, "q", ""},
      {"a missing file", std::nullopt, std::nullopt, (dir.path() / "none").string(), std::nullopt, ""},
  };
  // Stays set for the whole loop, so no case reads the config of the user who runs the tests.
  ScopedEnv h("HOME", home);
  for (const Case& c : cases) {
    // All four are set or cleared for each case, so values from the surrounding environment cannot
    // decide the result.
    ScopedEnv r("AWS_REGION", c.region), d("AWS_DEFAULT_REGION", c.default_region),
        f("AWS_CONFIG_FILE", c.config_file), p("AWS_PROFILE", c.profile);
    EXPECT_EQ(DefaultChainRegion(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tv::storage
