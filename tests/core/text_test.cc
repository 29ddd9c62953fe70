#include "core/text.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\u00e9llo \u4e16\u754c \U0001F600", "\"h\u00e9llo \u4e16\u754c \U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
      // Bytes that are not valid UTF-8, one escape per byte.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe4\xb8x", R"("\xe4\xb8x")"},
      // Valid but not printable.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\ufffe", R"("\ufffe")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Names and messages for a terminal: a plain name stays as it is, and no
// control character gets through either helper.
TEST(ShownTest, Table) {
  struct Case {
    std::string in;
    std::string shown;
    std::string escaped;
  };
  const Case cases[] = {
      {"big file.bin", "big file.bin", "big file.bin"},
      {"Données/é.txt", "Données/é.txt", "Données/é.txt"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"nl\nname", "\"nl\\nname\"", "nl\\nname"},
      {"esc\x1b[2Jred", "\"esc\\x1b[2Jred\"", "esc\\x1b[2Jred"},
      {"bad\xff", "\"bad\\xff\"", "bad\\xff"},
      {"bidi\u202e", "\"bidi\\u202e\"", "bidi\\u202e"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shown(c.in), c.shown) << Quote(c.in);
    EXPECT_EQ(EscapeControls(c.in), c.escaped) << Quote(c.in);
  }
}

TEST(TrimSpaceTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b \n", "a b"},
      {"\u00a0\u3000x\u2009\u0085", "x"},
      {"\u200bx", "\u200bx"},      // zero-width space is a format character, not white space
      {"\xff \xc2", "\xff \xc2"},  // broken bytes are not white space
      {" \xa0", "\xa0"},           // a lone continuation byte stays
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(TextHelpersTest, CaseSplitJoin) {
  EXPECT_EQ(ToLowerASCII("MiXeD-\u00c9"), "mixed-\u00c9");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // differ by 0x20 but are not letters

  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,,b", ","), (V{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a--b--", "--"), (V{"a", "b", ""}));
  EXPECT_EQ(Split("abc", ""), (V{"abc"}));
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(Join({}, ","), "");
}

}  // namespace
}  // namespace tv
