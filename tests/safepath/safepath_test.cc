/*
 * Runs tables of inputs through the path helpers and compares each answer with a literal. The
 * tests share no state, and their loops use EXPECT rather than ASSERT, so one failing row doesn't
 * hide the rows after it. Rows that look alike but expect different answers mark where a rule
 * stops.
 */
#include "safepath/safepath.h"

#include <string>

#include <gtest/gtest.h>

namespace tv::safepath {
namespace {

TEST(SafepathTest, Unsafe) {
  struct Case {
    // Has to be a std::string: the row with an embedded NUL keeps all three bytes, while a plain
    // literal would be cut to "a" at the zero.
    std::string path;
    bool unsafe;
  };
  const Case cases[] = {
      {"", true},      {"a\\b", true},   {"/etc/x", true},     {"a/", true},
      {"a//b", true},  {"./a", true},    {"a/./b", true},      {"a/../b", true},
      {"..", true},    {".", true},      {"a/..", true},       {std::string("a\0b", 3), true},
      {"..a", false},  {"...", false},   {".hidden/x", false}, {"a/b c/d.txt", false},
      {"C:/x", false}, {" lead", false}, {"\xff\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Unsafe(c.path), c.unsafe) << '"' << c.path << '"';
}

// A ".." removes the component before it. In "a/../../b" the first one cancels "a" and the second
// has nothing left to cancel, so it stays: "../b". At the root it is dropped instead, so "/../x"
// becomes "/x".
TEST(SafepathTest, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"a//b/./c/", "a/b/c"},
      {"a/..", "."},
      {"", "."},
      {"/", "/"},
      {"/../x", "/x"},
      {"../a/../b", "../b"},
      {"a/../../b", "../b"},
      {"/srv//out/../in/", "/srv/in"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

// Letter case is ignored and only the text before the first dot counts, less its trailing spaces:
// "NUL .log" is judged as "NUL". A leading space or a trailing tab is not trimmed, so those rows
// are ordinary names.
TEST(SafepathTest, ReservedDeviceName) {
  struct Case {
    const char* component;
    bool reserved;
  };
  const Case cases[] = {
      {"con", true},     {"Con.txt", true},    {"NUL .log", true}, {"COM1", true},
      {"lpt9", true},    {"aux.tar.gz", true}, {"prn  ", true},    {"COM10", false},
      {"COM0", false},   {"LPT0", false},      {"CONSOLE", false}, {" CON", false},
      {"report", false}, {"CON\t", false},     {"", false},        {".con", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReservedDeviceName(c.component), c.reserved) << c.component;
}

TEST(SafepathTest, UnrepresentableOn) {
  struct Case {
    const char* os;
    const char* path;
    // Empty when the path can be stored on that system.
    const char* reason;
  };
  // Rows with two faults fix which one is reported: the first bad component, the first bad
  // character in it, and a trailing dot ahead of a device name, as "con." shows. The system name
  // is matched exactly, so "Windows" applies no rule at all.
  const Case cases[] = {
      {"windows", "dir./x", "Windows strips the trailing dot or space from path component \"dir.\""},
      {"windows", "a/b ", "Windows strips the trailing dot or space from path component \"b \""},
      {"windows", "x/a:b", "Windows cannot store \":\" in path component \"a:b\""},
      {"windows", "a?b:", "Windows cannot store \"?\" in path component \"a?b:\""},
      {"windows", "lpt3.dat", "path component \"lpt3.dat\" is a Windows device name, not a file"},
      {"windows", "con.", "Windows strips the trailing dot or space from path component \"con.\""},
      {"windows", "ok/a\"b", "Windows cannot store \"\\\"\" in path component \"a\\\"b\""},
      {"windows", "a:/b.", "Windows cannot store \":\" in path component \"a:\""},
      {"windows", "ok/name.txt", ""},
      {"linux", "con.", ""},
      {"Windows", "a:", ""},
      {"", "a:", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UnrepresentableOn(c.os, c.path), c.reason) << c.os << " " << c.path;
}

TEST(SafepathTest, CollisionKeyOn) {
  struct Case {
    const char* os;
    const char* path;
    const char* key;
  };
  // Trailing dots and spaces go from each component, not just from the last: "a. /B" gives "a/b".
  const Case cases[] = {
      {"windows", "Dir/File.TXT", "dir/file.txt"},
      {"windows", "a. /B", "a/b"},
      {"windows", "Report.TXT.", "report.txt"},
      {"windows", "\xc3\x84", "\xc3\x84"},  // non-ASCII letters keep their case
      {"linux", "A/B", "A/B"},
      {"WINDOWS", "A. ", "A. "},
  };
  for (const Case& c : cases) EXPECT_EQ(CollisionKeyOn(c.os, c.path), c.key) << c.os << " " << c.path;
  EXPECT_EQ(CollisionKeyOn("windows", "Report.TXT."), CollisionKeyOn("windows", "report.txt"));
  // These bytes are the UTF-8 upper and lower case of one letter, and they must yield two keys
  // because only ASCII is folded.
  EXPECT_NE(CollisionKeyOn("windows", "\xc3\x84"), CollisionKeyOn("windows", "\xc3\xa4"));
}

}  // namespace
}  // namespace tv::safepath
