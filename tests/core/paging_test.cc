#include "core/paging.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tv {
namespace {

// Each case feeds pages of (entries, more) to a walk of 3 pages and 10
// entries at most; the walk fails on page `fails_at` (0: never).
TEST(PageWalkTest, FailsOnlyPastItsBounds) {
  struct Page {
    size_t entries;
    bool more;
  };
  struct Case {
    const char* name;
    std::vector<Page> pages;
    size_t fails_at;
    const char* message;
  };
  const Case cases[] = {
      {"three pages, the last one says no more", {{4, true}, {4, true}, {2, false}}, 0, ""},
      {"a third page still says more",
       {{1, true}, {1, true}, {1, true}},
       3,
       "assets: the listing was stopped after 3 pages; the server still said more follow"},
      {"exactly the entry bound", {{10, false}}, 0, ""},
      {"one entry past it", {{6, true}, {5, false}}, 2, "assets: the listing was stopped past 10 entries"},
      {"empty pages count as pages",
       {{0, true}, {0, true}, {0, true}},
       3,
       "assets: the listing was stopped after 3 pages; the server still said more follow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageWalk walk("assets", {.pages = 3, .entries = 10});
    size_t failed = 0;
    std::string message;
    for (size_t i = 0; i < c.pages.size() && failed == 0; ++i) {
      if (Status st = walk.Page(c.pages[i].entries, c.pages[i].more); !st) {
        failed = i + 1;
        message = st.error().Message();
      }
    }
    EXPECT_EQ(failed, c.fails_at);
    EXPECT_EQ(message, c.message);
  }
}

// With the real bounds: a declared walk of a little over a million entries,
// 5,000 a page, and an undeclared walk bounded by its pages alone go past
// the entry bound to their end; a walk that declares more than it can hold
// is refused before its first page, and one at that bound is not.
TEST(PageWalkTest, ACountDeclaredUpFrontBoundsTheWalkInsteadOfItsEntries) {
  auto walk_to_end = [](PageWalk& walk, int64_t entries) -> Status {
    for (int64_t left = entries; left > 0; left -= 5000) {
      TV_RETURN_IF_ERROR(walk.Page(static_cast<size_t>(std::min<int64_t>(left, 5000)), left > 5000));
    }
    return Ok();
  };
  PageWalk manifest("manifest");
  ASSERT_TRUE(manifest.Declare(1000500));
  Status declared = walk_to_end(manifest, 1000500);
  EXPECT_TRUE(declared) << declared.error().Message();
  EXPECT_EQ(manifest.entries(), 1000500);

  PageWalk assets("assets", PageBoundOnly());
  Status paged = walk_to_end(assets, 1000500);
  EXPECT_TRUE(paged) << paged.error().Message();

  PageWalk counted("assets");
  EXPECT_EQ(walk_to_end(counted, 1000500).error().Message(), "assets: the listing was stopped past 1000000 entries");

  EXPECT_TRUE(PageWalk("manifest").Declare(kMaxDeclaredEntries));
  Status over = PageWalk("manifest").Declare(kMaxDeclaredEntries + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "manifest: the listing declares 5000001 entries, more than the 5000000 one walk can hold");
}

TEST(PageWalkTest, ACursorGivenTwiceEndsTheWalk) {
  PageWalk walk("assets");
  EXPECT_TRUE(walk.Follow("a"));
  EXPECT_TRUE(walk.Follow("b"));
  Status again = walk.Follow("a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), R"(assets: the server repeated the page cursor "a")");

  PageWalk unnamed("");
  ASSERT_TRUE(unnamed.Page(0, true));
  ASSERT_TRUE(unnamed.Follow("\n"));
  EXPECT_EQ(unnamed.Follow("\n").error().Message(), R"(the server repeated the page cursor "\n")");
}

}  // namespace
}  // namespace tv
