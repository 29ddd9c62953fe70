// The progress report, durations, the list table and the gathering of asset pages.

#include "cli/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/list_output.h"
#include "cli_harness.h"
#include "support/listing_limits.h"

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
      {512, 1024, true, 256, "\r[" + Bar(10) + "]  50%  512 B / 1.0 KB  256 B/s  ETA 2s\x1b[K"},
      {0, 0, true, 0, "\r[" + Bar(0) + "]   0%  0 B / 0 B  0 B/s\x1b[K"},
      {3000, 2000, true, 10, "\r[" + Bar(20) + "] 150%  2.9 KB / 2.0 KB  10 B/s\x1b[K"},
      {1024, 1024, true, 1536.9, "\r[" + Bar(20) + "] 100%  1.0 KB / 1.0 KB  1.5 KB/s\x1b[K"},
      {1, 3, false, 5, "progress: 1/3 bytes (33.3%)\n"},
      {0, 0, false, 0, "progress: 0/0 bytes (0.0%)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(progressReport(c.done, c.total, c.terminal, c.rate), c.text) << c.done;
}

// What a terminal `width` columns wide shows on the cursor's line after the
// reports were written one after another, and how often a report ran past
// the last column and wrapped. The reports use carriage return, erase to
// the end of the line and one column per UTF-8 character.
struct Screen {
  std::string line;
  int wraps = 0;
};

Screen Show(const std::vector<std::string>& reports, size_t width) {
  std::vector<std::string> cells;
  size_t col = 0;
  int wraps = 0;
  for (const std::string& text : reports) {
    for (size_t i = 0; i < text.size();) {
      if (text[i] == '\r') {
        col = 0;
        ++i;
      } else if (text.compare(i, 3, "\x1b[K") == 0) {
        cells.resize(std::min(cells.size(), col));
        i += 3;
      } else {
        size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
        if (col == width) {  // the terminal wraps before it prints here
          ++wraps;
          cells.clear();
          col = 0;
        }
        if (cells.size() <= col) cells.resize(col + 1, " ");
        cells[col++] = text.substr(i, n);
        i += n;
      }
    }
  }
  Screen s{"", wraps};
  for (const std::string& c : cells) s.line += c;
  while (!s.line.empty() && s.line.back() == ' ') s.line.pop_back();
  return s;
}

// The report of a slow, long upload and then its last one, which is shorter
// (no estimate, a smaller rate): the line shows the last report and nothing
// of the first, and on a narrow terminal no report wraps.
TEST(ProgressTest, EachReportReplacesTheWholeLineAndNeverWraps) {
  const std::string last = "[" + Bar(20) + "] 100%  300.0 MB / 300.0 MB  17.9 MB/s";
  struct Case {
    std::string name;
    int width;  // 0: unknown
    size_t columns;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"width unknown", 0, 1000, last},
      {"wide terminal", 200, 200, last},
      {"narrow terminal", 40, 40, "[" + Bar(20) + "] 100%  300.0 MB /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t total = 300 << 20;
    Screen s = Show({progressReport(total / 3, total, true, 1234567890.0, c.width),
                     progressReport(total / 2, total, true, 1.5e3, c.width),
                     progressReport(total, total, true, 17.9 * (1 << 20), c.width)},
                    c.columns);
    EXPECT_EQ(s.line, c.shown);
    EXPECT_EQ(s.wraps, 0);
  }
}

TEST(ProgressTest, TerminalWidthFallsBackToColumns) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // no terminal: no size of its own
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {"132", 132}, {std::nullopt, 0}, {"", 0}, {"wide", 0}, {"0", 0}, {"-5", 0}, {"80x", 0}};
  for (const auto& [columns, want] : cases) {
    testing::ScopedEnv env("COLUMNS", columns);
    EXPECT_EQ(terminalWidth(fds[1]), want) << columns.value_or("<unset>");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ListOutputTest, TableCountsWidthInBytesAndPadsInCharacters) {
  std::string out = Capture([](FILE* f) {
    printTable(f, {"ID", "NAME", "LAST"}, {{"1", "é", "x  "}, {"22", "ab", ""}});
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
  EXPECT_EQ(got.error().Message(), R"(asset listing: the server repeated the page cursor "same")");
  EXPECT_EQ(calls, 2);
}

// `list --all` (and a --limit no page reaches) against a server that pages
// with a fresh cursor for ever stops at the page bound; a listing that ends
// on the last page the bound allows is listed whole, past the entry bound
// that a listing of the store keeps.
TEST(ListOutputTest, ServerThatPagesForEverEndsTheWalkAtTheBound) {
  tv::testing::ScopedListingLimits limits({.pages = 5, .entries = 10});
  for (bool endless : {true, false}) {
    for (int64_t limit : {int64_t{0}, int64_t{90}}) {
      SCOPED_TRACE(::testing::Message() << "endless " << endless << ", limit " << limit);
      int calls = 0;
      auto fetch = [&](const std::string&) -> Result<api::Page<api::CollectionAssetEntry>> {
        api::Page<api::CollectionAssetEntry> page;
        if (++calls > 50) return Fail(Error("followed past the bound"));  // the test's own end
        page.entries.resize(3);
        page.has_more = endless || calls < 5;
        page.next_cursor = "c" + std::to_string(calls);
        return page;
      };
      auto got = collectAssets(fetch, limit, true);
      EXPECT_EQ(calls, 5);
      if (endless) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(),
                  "asset listing: the listing was stopped after 5 pages; the server still said more follow");
      } else {
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->entries.size(), 15u);
        EXPECT_FALSE(got->more);
      }
    }
  }
}

}  // namespace
}  // namespace tv::cli
