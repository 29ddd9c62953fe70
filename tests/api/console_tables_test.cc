#include "api/console_tables.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tv::api {
namespace {

TEST(ConsoleChatRoutes, BuildTheThreadAndTurnPaths) {
  const auto& routes = consoleChatRoutes();
  EXPECT_EQ(routes.threadCreate.method, "POST");
  EXPECT_EQ(routes.threadCreate.path("ignored"), "/api/chat/threads/");
  EXPECT_FALSE(routes.threadCreate.collectsEventStream);
  EXPECT_EQ(routes.turn.method, "POST");
  EXPECT_EQ(routes.turn.path("0f%2F1"), "/api/chat/threads/0f%2F1/messages/");
  EXPECT_TRUE(routes.turn.collectsEventStream);
}

TEST(ConsoleIDPatterns, ThreadIDsAreLowerCaseOnlySummaryIDsEitherCase) {
  struct Case {
    std::string id;
    bool thread;
    bool summary;
  };
  const Case cases[] = {
      {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", true, true},
      {"0A1B2C3D-4E5F-6789-ABCD-EF0123456789", false, true},
      {"0a1b2c3d-4e5f-6789-abcd-ef012345678", false, false},   // one digit short
      {"0a1b2c3d4e5f-6789-abcd-ef0123456789", false, false},   // a dash missing
      {"0a1b2c3d-4e5f-6789-abcd-ef0123456789\n", false, false},
      {" 0a1b2c3d-4e5f-6789-abcd-ef0123456789", false, false},
      {"0a1b2c3g-4e5f-6789-abcd-ef0123456789", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::regex_match(c.id, chatThreadIDPattern()), c.thread) << c.id;
    EXPECT_EQ(std::regex_match(c.id, summaryAssetIDPattern()), c.summary) << c.id;
  }
}

}  // namespace
}  // namespace tv::api
