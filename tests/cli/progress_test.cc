// The progress report, durations, the list table and the gathering of asset pages.

#include "cli/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/list_output.h"
#include "cli_harness.h"

namespace tv::cli {
namespace {

std::string Bar(int full) {
  std::string s;
  for (int i = 0; i < 20; ++i) s += i < full ? "\u2588" : "\u2591";
  return s;
}

TEST(ProgressTest, FormatDuration) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0s"}, {59.99, "59s"}, {60, "1m0s"}, {3725, "62m5s"}, {1e30, "153722867m16s"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(formatDuration(secs), text) << secs;
}

TEST(ProgressTest, Reports) {
  struct Case {
    int64_t done, total;
    bool terminal;
    double rate;
    std::string text;
  };
  const std::vector<Case> cases = {
      {512, 1024, true, 256, "\r[" + Bar(10) + "]  50%  512 B / 1.0 KB  256 B/s  ETA 2s    "},
      {0, 0, true, 0, "\r[" + Bar(0) + "]   0%  0 B / 0 B  0 B/s    "},
      {3000, 2000, true, 10, "\r[" + Bar(20) + "] 150%  2.9 KB / 2.0 KB  10 B/s    "},
      {1024, 1024, true, 1536.9, "\r[" + Bar(20) + "] 100%  1.0 KB / 1.0 KB  1.5 KB/s    "},
      {1, 3, false, 5, "progress: 1/3 bytes (33.3%)\n"},
      {0, 0, false, 0, "progress: 0/0 bytes (0.0%)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(progressReport(c.done, c.total, c.terminal, c.rate), c.text) << c.done;
}

TEST(ListOutputTest, TableCountsWidthInBytesAndPadsInCharacters) {
  std::string out = Capture([](FILE* f) {
    EXPECT_TRUE(printTable(f, {"ID", "NAME", "LAST"}, {{"1", "é", "x  "}, {"22", "ab", ""}}));
  });
  // "é" is two bytes: its column is two wide, padded by one character.
  EXPECT_EQ(out, "ID  NAME  LAST\n1   é     x\n22  ab\n");
}

TEST(ListOutputTest, NullJSONIsAnEmptyArray) {
  EXPECT_EQ(Capture([](FILE* f) { EXPECT_TRUE(printJSON(f, nlohmann::json())); }), "[]\n");
}

TEST(ListOutputTest, ServerThatRepeatsACursorEndsTheWalk) {
  int calls = 0;
  auto fetch = [&](const std::string&) -> Result<api::Page<api::CollectionAssetEntry>> {
    ++calls;
    api::Page<api::CollectionAssetEntry> page;
    page.entries.resize(1);
    page.has_more = true;
    page.next_cursor = "same";
    return page;
  };
  auto got = collectAssets(fetch, 0, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "asset listing: the server repeated the page cursor same");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tv::cli
