/*
 * Checks that ScreenAssignable drops the transfers marked as poisoned, keeps the others in order
 * and logs each dropped one a single time.
 */
#include "agent/loop.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tv::agent {
namespace {

class Lines : public log::Sink {
 public:
  // Copies the line, since the view need not outlive the call.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(ScreenAssignable, DropsPoisonedTransfersAndWarnsOncePerTransfer) {
  auto sink = std::make_shared<Lines>();
  AgentLoopState state;
  state.logger = log::NewCommandLogger(sink, log::Level::kInfo);
  state.poisoned = {"t2"};
  const std::vector<api::AssignableTransfer> offered = {
      {"t1", "upload", {}, "", 0}, {"t2", "download", {}, "", 0}, {"t3", "upload", {}, "", 0}};
  // Both polls share one state, which must remember the warning already given: t2 is dropped twice
  // but only one line is logged.
  for (int poll = 0; poll < 2; ++poll) {
    auto kept = ScreenAssignable(offered, state);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].id, "t1");
    EXPECT_EQ(kept[1].id, "t3");
  }
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("WARN skipping transfer: its claim response broke the wire contract"),
            std::string::npos);
  EXPECT_NE(sink->lines[0].find("transfer=t2 type=download"), std::string::npos) << sink->lines[0];
}

}  // namespace
}  // namespace tv::agent
