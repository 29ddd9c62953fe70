/*
 * Drives the flag parser through argument lists and compares the variables it fills, the arguments
 * it leaves over, the error text and the printed output. Most tests build a fresh Harness, which
 * binds one flag of each kind to its own members and sends output to memory. That keeps tests and
 * table rows from affecting one another. The usage text is a short marker there, so its exact
 * format is checked separately, in the last two tests.
 */
#include "core/flags.h"

#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

namespace tv {
namespace {

using namespace std::chrono_literals;

// A FILE* that collects what is written to it.
class MemOut {
 public:
  MemOut() : f_(open_memstream(&buf_, &len_)) {}
  ~MemOut() {
    // The stream has to be closed before its buffer is freed, since closing still flushes into it.
    // The buffer from open_memstream is the caller's to free.
    fclose(f_);
    free(buf_);
  }
  FILE* file() const { return f_; }
  std::string text() {
    // buf_ and len_ are up to date only after a flush or a close, and may change again with later
    // writes.
    fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  // buf_ and len_ must stay declared before f_. Members are initialised in this order, so the
  // other way round these initialisers would wipe out what open_memstream had stored.
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* f_;
};

// One set of every kind of flag, its output captured and its usage replaced
// by a marker.
struct Harness {
  Harness(ErrorHandling handling = ErrorHandling::kContinue) : fs("prog", handling) {
    fs.String(&s, "s", "def", "a string");
    fs.Bool(&b, "b", false, "a switch");
    fs.Int(&n, "n", 0, "an int");
    fs.Int64(&big, "big", 0, "an int64");
    fs.Duration(&d, "d", 0ns, "a duration");
    fs.SetOutput(out.file());
    // The lambda keeps this, so a Harness must stay where it was built; a copy would print into
    // the original's output.
    fs.SetUsage([this] { fputs("USAGE\n", out.file()); });
  }
  // "name=value" for every flag, in name order.
  std::string Values() const {
    std::string v;
    fs.VisitAll([&](const Flag& f) { v += (v.empty() ? "" : " ") + f.name() + "=" + f.value(); });
    return v;
  }

  // Declared before fs and so destroyed after it: the stream stays open for as long as the flag
  // set refers to it.
  MemOut out;
  FlagSet fs;
  std::string s;
  bool b = false;
  int n = 0;
  int64_t big = 0;
  std::chrono::nanoseconds d{};
};

struct ParseCase {
  std::vector<std::string> args;
  std::string want_err;  // empty: success
  std::string want_values;
  std::vector<std::string> want_rest;
};

constexpr const char* kDefaults = "b=false big=0 d=0s n=0 s=def";

TEST(FlagSetTest, ParseTable) {
  // A string flag takes the next argument even if it looks like a flag, so "-s -b" stores "-b". A
  // switch takes a value only after "=", so "-b false" sets it to true and leaves "false" as the
  // first plain argument, which ends parsing. "--" also ends it but is dropped, while a lone "-"
  // is kept. Errors about a named flag show one dash even when two were typed.
  const ParseCase cases[] = {
      {{}, "", kDefaults, {}},
      {{"-s", "x"}, "", "b=false big=0 d=0s n=0 s=x", {}},
      {{"--s", "x"}, "", "b=false big=0 d=0s n=0 s=x", {}},
      {{"-s=x=y"}, "", "b=false big=0 d=0s n=0 s=x=y", {}},
      {{"--s=", "rest"}, "", "b=false big=0 d=0s n=0 s=", {"rest"}},
      {{"-s", "-b"}, "", "b=false big=0 d=0s n=0 s=-b", {}},
      {{"-b"}, "", "b=true big=0 d=0s n=0 s=def", {}},
      {{"--b=true", "-b=false"}, "", kDefaults, {}},
      {{"-b=T"}, "", "b=true big=0 d=0s n=0 s=def", {}},
      {{"-b=0"}, "", kDefaults, {}},
      {{"-b", "false"}, "", "b=true big=0 d=0s n=0 s=def", {"false"}},
      {{"-n", "-5", "--big=9000000000"}, "", "b=false big=9000000000 d=0s n=-5 s=def", {}},
      {{"-n=+7"}, "", "b=false big=0 d=0s n=7 s=def", {}},
      {{"-d", "1h30m"}, "", "b=false big=0 d=1h30m0s n=0 s=def", {}},
      {{"--d=250ms"}, "", "b=false big=0 d=250ms n=0 s=def", {}},
      {{"-n", "1", "pos", "-b"}, "", "b=false big=0 d=0s n=1 s=def", {"pos", "-b"}},
      {{"-b", "--", "-n", "3"}, "", "b=true big=0 d=0s n=0 s=def", {"-n", "3"}},
      {{"-", "-b"}, "", kDefaults, {"-", "-b"}},
      {{""}, "", kDefaults, {""}},
      {{"-n", "12x"}, "invalid value \"12x\" for flag -n: parse error", "", {}},
      {{"-n", "0x10"}, "invalid value \"0x10\" for flag -n: parse error", "", {}},
      {{"-n=a\"b"}, "invalid value \"a\\\"b\" for flag -n: parse error", "", {}},
      {{"-n", "99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range", "", {}},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error", "", {}},
      {{"-d", "1d"}, "invalid value \"1d\" for flag -d: parse error", "", {}},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error", "", {}},
      {{"-nope", "x"}, "flag provided but not defined: -nope", "", {}},
      {{"--nope=1"}, "flag provided but not defined: -nope", "", {}},
      {{"-n", "1", "-s"}, "flag needs an argument: -s", "", {}},
      {{"---x"}, "bad flag syntax: ---x", "", {}},
      {{"-=x"}, "bad flag syntax: -=x", "", {}},
      {{"--=x"}, "bad flag syntax: --=x", "", {}},
  };
  for (const ParseCase& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    // A new set for each row, because values and the record of given flags would otherwise carry
    // over.
    Harness h;
    Status st = h.fs.Parse(c.args);
    if (c.want_err.empty()) {
      ASSERT_TRUE(st.has_value()) << label << ": " << st.error().Message();
      EXPECT_EQ(h.Values(), c.want_values) << label;
      EXPECT_EQ(h.fs.Args(), c.want_rest) << label;
      EXPECT_EQ(h.fs.NArg(), c.want_rest.size()) << label;
      EXPECT_EQ(h.out.text(), "") << label;
    } else {
      ASSERT_FALSE(st.has_value()) << label;
      EXPECT_EQ(st.error().Message(), c.want_err) << label;
      // The message, then the usage.
      EXPECT_EQ(h.out.text(), c.want_err + "\nUSAGE\n") << label;
    }
  }
}

TEST(FlagSetTest, HelpFlagsRunUsageAndReportErrHelp) {
  // None of these names is defined in the harness. The help request prints the usage alone,
  // without an error line before it.
  for (const char* word : {"-h", "-help", "--h", "--help", "-help=1"}) {
    Harness h;
    Status st = h.fs.Parse({"-b", word, "rest"});
    ASSERT_FALSE(st.has_value()) << word;
    EXPECT_TRUE(Is(st.error(), ErrHelp())) << word;
    EXPECT_EQ(h.out.text(), "USAGE\n") << word;
  }
}

TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  Harness h;
  bool help = false;
  // Once "h" is defined it loses its special meaning, so the parse succeeds and prints nothing.
  h.fs.Bool(&help, "h", false, "help");
  ASSERT_TRUE(h.fs.Parse({"-h"}).has_value());
  EXPECT_TRUE(help);
  EXPECT_EQ(h.out.text(), "");
}

TEST(FlagSetTest, ExitOnErrorExitsWithStatus) {
  struct Case {
    std::vector<std::string> args;
    int want_status;  // -1: exit not called
  };
  for (const Case& c : {Case{{"-s", "x"}, -1}, Case{{"--help"}, 0}, Case{{"-zz"}, 2}, Case{{"-n", "x"}, 2}}) {
    Harness h(ErrorHandling::kExitOnError);
    int status = -1;
    // The replacement exit returns, so the process lives on and the status can be compared. A help
    // request ends with 0 and a bad command line with 2.
    h.fs.SetExit([&](int s) { status = s; });
    (void)h.fs.Parse(c.args);
    EXPECT_EQ(status, c.want_status) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSetTest, IsSetLookupSetAndVisit) {
  Harness h;
  ASSERT_TRUE(h.fs.Parse({"-n", "3", "-b=false"}).has_value());
  EXPECT_TRUE(h.fs.IsSet("n"));
  EXPECT_TRUE(h.fs.IsSet("b"));  // given, though with the default value
  EXPECT_FALSE(h.fs.IsSet("s"));

  // Setting a flag from code counts as giving it, just as on the command line.
  ASSERT_TRUE(h.fs.Set("s", "y").has_value());
  EXPECT_EQ(h.s, "y");
  EXPECT_TRUE(h.fs.IsSet("s"));

  auto bad = h.fs.Set("n", "x");
  ASSERT_FALSE(bad.has_value());
  // Set returns the bare reason, without the value and flag name that Parse puts around it.
  EXPECT_EQ(bad.error().Message(), "parse error");
  // A rejected value leaves the variable as the earlier parse set it.
  EXPECT_EQ(h.n, 3);
  EXPECT_EQ(h.fs.Set("zz", "1").error().Message(), "no such flag -zz");

  std::string visited;
  h.fs.Visit([&](const Flag& f) { visited += f.name() + " "; });
  // Only flags that were given are visited, in name order and not in the order they were set. "s"
  // is among them through Set; "big" and "d" are not.
  EXPECT_EQ(visited, "b n s ");

  const Flag* d = h.fs.Lookup("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->def_value(), "0s");
  EXPECT_EQ(d->usage(), "a duration");
  EXPECT_FALSE(d->is_bool());
  EXPECT_EQ(h.fs.Lookup("zz"), nullptr);
}

TEST(FlagSetTest, PrintDefaultsFormat) {
  MemOut out;
  FlagSet fs("prog", ErrorHandling::kContinue);
  fs.SetOutput(out.file());
  std::string s, empty, level, sock;
  bool v = false, loud = false;
  int count = 0;
  int64_t size = 0;
  std::chrono::nanoseconds wait{}, zero{};
  fs.String(&sock, "socket", "/tmp/a b.sock", "IPC endpoint: unix socket path");
  fs.String(&level, "log-level", "info", "log level: debug, info, warn, error");
  fs.String(&s, "out", "", "write to `file` instead");
  fs.String(&empty, "note", "", "first line\nsecond line");
  fs.Bool(&v, "v", false, "verbose");
  fs.Bool(&loud, "loud", true, "be loud");
  fs.Int(&count, "count", 0, "how many");
  fs.Int64(&size, "size", -5, "how big");
  fs.Duration(&wait, "wait", 90s, "how long");
  fs.Duration(&zero, "zero", 0ns, "no wait");
  fs.PrintDefaults();
  // Entries are sorted by name. A one-letter switch has its text on the same line after a tab; the
  // others start a new one. Defaults of "", 0, false and 0s are left out, strings are quoted, and
  // 90s reads 1m30s. The word in backquotes replaces the type name and loses its quotes in the
  // text.
  EXPECT_EQ(out.text(),
            "  -count int\n    \thow many\n"
            "  -log-level string\n    \tlog level: debug, info, warn, error (default \"info\")\n"
            "  -loud\n    \tbe loud (default true)\n"
            "  -note string\n    \tfirst line\n    \tsecond line\n"
            "  -out file\n    \twrite to file instead\n"
            "  -size int\n    \thow big (default -5)\n"
            "  -socket string\n    \tIPC endpoint: unix socket path (default \"/tmp/a b.sock\")\n"
            "  -v\tverbose\n"
            "  -wait duration\n    \thow long (default 1m30s)\n"
            "  -zero duration\n    \tno wait\n");
}

TEST(FlagSetTest, DefaultUsageNamesTheSet) {
  Harness h;
  // A null usage function brings back the built-in text in place of the harness's marker.
  h.fs.SetUsage(nullptr);
  FlagSet bare("", ErrorHandling::kContinue);
  // Both sets write to one stream, so a single comparison covers both. The unnamed set has no
  // flags and contributes only its heading.
  bare.SetOutput(h.out.file());
  bare.Usage();
  h.fs.Usage();
  EXPECT_EQ(h.out.text(),
            "Usage:\n"
            "Usage of prog:\n"
            "  -b\ta switch\n"
            "  -big int\n    \tan int64\n"
            "  -d duration\n    \ta duration\n"
            "  -n int\n    \tan int\n"
            "  -s string\n    \ta string (default \"def\")\n");
}

}  // namespace
}  // namespace tv
