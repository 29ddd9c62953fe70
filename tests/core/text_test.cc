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

// The names that a destination folding letter case takes for one have one
// key: every pair that the up-case tables of exFAT and NTFS fold, whatever
// the script. Names that only look alike, or that full folding or a Turkic
// locale would take for one, keep keys of their own, as do bytes that are
// not UTF-8.
TEST(CaseKeyTest, Table) {
  struct Case {
    const char* what;
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"ASCII", "Report.TXT", "report.txt", true},
      {"Latin-1", "\u00c9T\u00c9.bin", "\u00e9t\u00e9.bin", true},
      {"Vietnamese", "B\u1ea3ng.bin", "B\u1ea2NG.bin", true},
      {"Vietnamese, horn and stacked marks", "\u0111\u01b0\u1eddng", "\u0110\u01af\u1edcNG", true},
      {"pinyin", "\u01ceb.bin", "\u01cdB.bin", true},
      {"pinyin u with diaeresis and caron", "l\u01da", "L\u01d9", true},
      {"a digraph's three cases", "\u01c4\u01c5", "\u01c6\u01c6", true},
      {"Roman numerals", "\u217b.bin", "\u216b.bin", true},
      {"circled letters", "\u24b6.bin", "\u24d0.bin", true},
      {"fullwidth", "\uff21\uff22", "\uff41\uff42", true},
      {"Greek final sigma", "\u03a4\u0395\u039b\u039f\u03a3", "\u03c4\u03b5\u03bb\u03bf\u03c2", true},
      {"Greek sigma and final sigma", "\u03c4\u03b5\u03bb\u03bf\u03c3", "\u03c4\u03b5\u03bb\u03bf\u03c2", true},
      {"Greek with prosgegrammeni", "\u1f88", "\u1f80", true},
      {"Cyrillic beyond the basic letters", "\u04c1\u0500", "\u04c2\u0501", true},
      {"Armenian", "\u0531", "\u0561", true},
      {"Georgian Mtavruli", "\u1c90\u1c91", "\u10d0\u10d1", true},
      {"Georgian Asomtavruli", "\u10a0", "\u2d00", true},
      {"Glagolitic", "\u2c00", "\u2c30", true},
      {"Cherokee", "\u13a0\u13f0", "\uab70\u13f8", true},
      {"Deseret, outside the Basic Multilingual Plane", "\U00010400", "\U00010428", true},
      {"long s", "\u017f", "s", true},
      {"capital sharp s", "\u1e9e", "\u00df", true},
      {"micro sign and mu", "\u00b5", "\u03bc", true},
      {"Kelvin sign", "\u212a", "k", true},

      {"ASCII that differs by 0x20 but is not a letter", "[@", "{`", false},
      {"Latin-1 that differs by 0x20 but is not a letter", "\u00d7", "\u00f7", false},
      {"dotless i", "\u0131", "i", false},
      {"dotless i and I", "\u0131", "I", false},
      {"dotted capital I", "\u0130", "i", false},
      {"sharp s and its full folding", "\u00df", "ss", false},
      {"a ligature and its letters", "\ufb01", "fi", false},
      {"composed and decomposed", "\u00e9", "e\u0301", false},
      {"a Roman numeral and letters", "\u216b", "XII", false},
      {"a circled letter and the letter", "\u24d0", "a", false},
      {"Georgian Mkhedruli and Nuskhuri", "\u10d0", "\u2d00", false},
      {"invalid bytes that differ by 0x20", "\xc0", "\xe0", false},
      {"an invalid byte and the letter of its value", "\xc1", "\u00e1", false},
      {"an invalid byte and a valid letter", "\xc3", "\u00c3", false},
      {"an overlong slash", "\xc0\xaf", "/", false},
      {"a lone surrogate's bytes", "\xed\xa0\x80", "\xed\xb0\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CaseKey(c.a) == CaseKey(c.b), c.equal);
  }
  // Each invalid byte stands for itself: equal bytes give equal keys.
  EXPECT_EQ(CaseKey("a\xc0"), CaseKey("A\xc0"));
  EXPECT_EQ(CaseKey("\xff").size(), 1u);
}

}  // namespace
}  // namespace tv
