/*
 * Holds the text encodings against tables of known pairs, sends the 256 possible byte values
 * through them and back, and compares the exact error text for malformed input. Encoders return
 * plain strings while decoders return a value or an error, so the table loops check which one they
 * got before reading it. The identifier tests look at the format first and then at uniqueness
 * within one thread, between threads and across a fork.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/text.h"

namespace tv {
namespace {

// The string starts with a NUL byte, so code that treats its input as a C string would see it as
// empty and fail the round trip.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

TEST(Base64Test, EncodeDecodeTable) {
  struct Case {
    std::string data;
    std::string std_text;
    std::string url_text;
  };
  // The bytes fb ff split into the six-bit values 62, 63 and 60, which gives "+/8" and so covers
  // both characters that the URL-safe alphabet replaces. The last row passes its length because
  // the NUL bytes would otherwise end the string.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\x00\x00\x00\xff", 4), "AAAA/w==", "AAAA_w"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.std_text);
    EXPECT_EQ(Base64URLEncode(c.data), c.url_text);
    auto s = Base64Decode(c.std_text);
    ASSERT_TRUE(s.has_value()) << c.std_text << ": " << s.error().Message();
    EXPECT_EQ(*s, c.data);
    auto u = Base64URLDecode(c.url_text);
    ASSERT_TRUE(u.has_value()) << c.url_text << ": " << u.error().Message();
    EXPECT_EQ(*u, c.data);
  }
  const std::string all = AllBytes();
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(*Base64URLDecode(Base64URLEncode(all)), all);
}

TEST(Base64Test, RejectsMalformed) {
  struct Case {
    bool url;
    std::string text;
    int at;  // reported input byte
  };
  // A group cut short is reported at its start: "Zm9vYg" has one complete group, so the offset is
  // 4. A character that does not belong is reported at its own index, such as 2 for the space in
  // "Zm 9v".
  const Case cases[] = {
      {false, "Zg", 0},  // missing padding
      {false, "Zm9vYg", 4},
      {false, "Zg=", 3},  // half the padding
      {false, "Zg=A", 2},
      {false, "Z===", 1},  // padding too early
      {false, "====", 0},
      {false, "Zg==Zg==", 4},  // data after the padding
      {false, "Zm9v\n", 4},    // line break
      {false, "Zm 9v", 2},
      {false, "Zm9v-_8=", 4},  // URL-safe characters in standard text
      {false, "Zm9v\xc3\xa9", 4},
      {true, "Zg==", 2},  // padding in unpadded text
      {true, "Z", 0},     // one character over
      {true, "Zm9vY", 4},
      {true, "+/8", 0},  // standard characters in URL-safe text
  };
  for (const Case& c : cases) {
    auto r = c.url ? Base64URLDecode(c.text) : Base64Decode(c.text);
    ASSERT_FALSE(r.has_value()) << Quote(c.text);
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at)) << Quote(c.text);
  }
  // Non-zero unused bits decode; the canonical spelling is then told apart by
  // encoding again.
  EXPECT_EQ(*Base64Decode("QR=="), "A");
  // The second character gives just its top two bits to the byte. Q is 010000 and R is 010001, so
  // both spellings decode to 0x41, but the encoder leaves the unused bits zero and writes Q.
  EXPECT_EQ(Base64Encode("A"), "QQ==");
}

TEST(HexTest, Table) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\x01\x7f\xfe\xff", 5)), "00017ffeff");
  EXPECT_EQ(*HexDecode("00017ffeff"), std::string("\x00\x01\x7f\xfe\xff", 5));
  // Decoding takes digits in either case, while the encoder above writes lower case, so encoding
  // again does not restore upper-case input.
  EXPECT_EQ(*HexDecode("ABCDEFabcdef"), "\xab\xcd\xef\xab\xcd\xef");
  EXPECT_EQ(*HexDecode(HexEncode(AllBytes())), AllBytes());

  struct Case {
    std::string text;
    std::string want;
  };
  // A bad digit wins over a bad length: "abc" is reported as odd, but "abz", just as long, for its
  // z. In the last row the literal is split because the escape would otherwise take the 0 as a
  // further hex digit.
  const Case bad[] = {
      {"0g", "invalid hex byte U+0067 'g'"},
      {"abc", "odd length hex string"},
      {"abz", "invalid hex byte U+007A 'z'"},
      {"0\n", "invalid hex byte U+000A"},
      {"\xff"
       "0",
       "invalid hex byte U+00FF"},
  };
  for (const Case& c : bad) {
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r.has_value()) << Quote(c.text);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(EscapeTest, PathAndQueryEscape) {
  struct Case {
    std::string in;
    std::string path;
    std::string query;
  };
  // A plus sign stands for a space in a query, so a real one has to become %2B there, while a path
  // keeps it and writes a space as %20. The last row also shows characters such as & and = left
  // alone in a path but escaped in a query.
  const Case cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"abc+def", "abc+def", "abc%2Bdef"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"one two", "one%20two", "one+two"},
      {"10%", "10%25", "10%25"},
      {"-_.~", "-_.~", "-_.~"},
      {"active,paused", "active%2Cpaused", "active%2Cpaused"},
      {"\u00e9", "%C3%A9", "%C3%A9"},
      {" ?&=#+%!<>#\"{}|\\^[]`\u263a\t:/@$'()*,;",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09"
       "%3A%2F%40%24%27%28%29%2A%2C%3B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(*PathUnescape(c.path), c.in);
    EXPECT_EQ(*QueryUnescape(c.query), c.in);
  }
  // Most of these bytes do not form valid UTF-8, so the round trip shows that escaping works on
  // bytes and not on characters.
  const std::string all = AllBytes();
  EXPECT_EQ(*PathUnescape(PathEscape(all)), all);
  EXPECT_EQ(*QueryUnescape(QueryEscape(all)), all);
}

TEST(EscapeTest, Unescape) {
  // Both the plus sign and %20 become a space, %2B becomes a real plus sign, and 4a and 4A both
  // give J.
  EXPECT_EQ(*QueryUnescape("a+b%20c%2B%4a%4A"), "a b c+JJ");
  EXPECT_EQ(*PathUnescape("a+b%2Fc"), "a+b/c");  // '+' is literal in a path

  struct Case {
    std::string in;
    std::string want;
  };
  // The message quotes at most three characters, beginning at the faulty percent sign: "x%4G12"
  // gives "%4G", and "a%4" gives what is left, "%4".
  const Case bad[] = {
      {"%", R"(invalid URL escape "%")"},      {"a%4", R"(invalid URL escape "%4")"},
      {"%zz", R"(invalid URL escape "%zz")"},  {"x%4G12", R"(invalid URL escape "%4G")"},
      {"%%41", R"(invalid URL escape "%%4")"},
  };
  for (const Case& c : bad) {
    auto p = PathUnescape(c.in);
    auto q = QueryUnescape(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    ASSERT_FALSE(q.has_value()) << c.in;
    EXPECT_EQ(p.error().Message(), c.want);
    EXPECT_EQ(q.error().Message(), c.want);
  }
}

TEST(EscapeTest, EncodeQuerySortsStably) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"q", ""}}), "q=");
  // Keys are ordered by byte value, which puts "B" before "a". The two values of b stay in the
  // order given, 2 before 1, as a stable sort leaves them.
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "1"}, {"b", "1"}, {"a b", "x&y=z"}, {"B", "up"}}),
            "B=up&a=1&a+b=x%26y%3Dz&b=2&b=1");
}

TEST(UUIDTest, FormatVersionAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 4000; ++i) {
    const std::string id = NewUUID();
    ASSERT_TRUE(IsUUID(id)) << id;
    // The third group starts at 8 + 1 + 4 + 1 = 14 with the version digit. The fourth starts five
    // characters later, at 19, with the variant.
    ASSERT_EQ(id[14], '4') << id;                                                    // version 4
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;  // RFC 4122 variant
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

// Ids are drawn from per-thread blocks of random bytes: threads drawing at
// once, and a forked child, must never hand out an id seen elsewhere.
TEST(UUIDTest, UniqueAcrossThreads) {
  std::mutex mu;
  std::set<std::string> seen;
  bool repeated = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        std::string id = NewUUID();
        // The id is drawn before the lock is taken, so the threads really do draw at the same
        // time. The lock covers just the shared set and the flag.
        std::lock_guard<std::mutex> g(mu);
        if (!seen.insert(id).second) repeated = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(repeated);
  EXPECT_EQ(seen.size(), 4000u);
}

TEST(UUIDTest, ForkedChildDoesNotRepeatParent) {
  (void)NewUUID();  // the parent's block now holds bytes not yet handed out
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child makes no test assertions: it sends its id through the pipe and reports by exit
  // status. Leaving through _exit skips the exit handlers and buffered output that it inherited
  // from the parent.
  if (pid == 0) {
    const std::string id = NewUUID();
    ssize_t n = ::write(fds[1], id.data(), id.size());
    ::_exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[36];
  size_t got = 0;
  // A read may return fewer bytes than asked for, hence the loop. The parent has closed its own
  // write end, so a child that dies early leads to end of file and not to an endless wait.
  while (got < sizeof buf) {
    ssize_t n = ::read(fds[0], buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, sizeof buf);
  const std::string child(buf, sizeof buf);
  EXPECT_TRUE(IsUUID(child)) << child;
  // The parent draws again from the state that the child inherited at the fork. Equal ids would
  // mean that both had handed out the same bytes.
  EXPECT_NE(child, NewUUID());
}

TEST(UUIDTest, IsUUID) {
  struct Case {
    std::string text;
    bool want;
  };
  // The accepted form is 36 characters of lower-case hex digits and hyphens. The rows with an
  // underscore and with a final g have the right length, so a length check alone would let them
  // through.
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},  // any version and variant
      {"123E4567-E89B-12D3-A456-426614174000", false},
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", false},
      {"123e4567e89b12d3a456426614174000", false},
      {" 123e4567-e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"123e4567-e89b-12d3-a4560426614174000-", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUUID(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tv
