/*
 * Checks the logger's output down to the byte: how records are stamped, quoted, cut, filtered by
 * level, batched and serialised across threads. The usual path is a CaptureSink handed to a logger
 * with a fixed clock, a few records logged, then a comparison of the strings the sink received.
 * Stamps come out in local time, so tests that compare a whole stamp hold a ScopedTimeZone while
 * logging; the others search for text after the stamp. The value, quoting and level tables call
 * the helpers directly, with no sink. The default logger is shared by the process, so the test
 * that swaps it puts the old one back.
 */
#include "core/log.h"

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tv::log {
namespace {

using namespace std::chrono;

// Sets the local time zone (a POSIX TZ rule) for its lifetime.
class ScopedTimeZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. tzset makes the C library take up the new rule.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ means the system's zone while an empty one does not, hence the optional: the
  // variable is removed again if it was not there before.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

class CaptureSink : public Sink {
 public:
  // Adds one element per call, not per line: a batch arrives as a single element holding several
  // lines. The view is copied, so it need not outlive the call.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// 2026-12-15 20:00:00.123 UTC.
system_clock::time_point FixedTime() {
  // The extra 999 microseconds tell truncation from rounding: the stamp must end in .123, where
  // rounding would give .124.
  return sys_days{year{2026} / 12 / 15} + hours{20} + milliseconds{123} + microseconds{999};
}

WallClock FixedClock() {
  return [] { return FixedTime(); };
}

TEST(LogTest, TextLineFormatWithLocalOffset) {
  struct Case {
    const char* tz;
    const char* want_time;
  };
  // POSIX rules count hours west of UTC, so the signs look reversed: IST-5:30 is UTC+05:30. There
  // 20:00 becomes 01:30 on the next day, so the date must roll over too.
  const Case cases[] = {
      {"UTC0", "2026-12-15T20:00:00.123+00:00"},
      {"IST-5:30", "2026-12-16T01:30:00.123+05:30"},
      {"BRT3", "2026-12-15T17:00:00.123-03:00"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone tz(c.tz);
    auto sink = std::make_shared<CaptureSink>();
    NewTextLogger(sink, Level::kInfo, FixedClock())->Info("listening", {{"socket", "/path/x.sock"}});
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0], std::string("time=") + c.want_time + " level=INFO msg=listening socket=/path/x.sock\n");
  }
}

TEST(LogTest, TimeStampFieldsArePaddedWithZeros) {
  ScopedTimeZone tz("UTC0");
  // Month, day, hour, minute and second are single digits and the milliseconds are 7, so a missing
  // pad shows up in any field.
  const auto early = sys_days{year{2027} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{7};
  auto sink = std::make_shared<CaptureSink>();
  NewTextLogger(sink, Level::kInfo, [&] { return early; })->Info("x");
  NewCommandLogger(sink, Level::kInfo, [&] { return early; })->Info("x");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0], "time=2027-01-02T03:04:05.007+00:00 level=INFO msg=x\n");
  EXPECT_EQ(sink->lines[1], "2027/01/02 03:04:05 INFO x\n");
}

TEST(LogTest, TextLineQuotesMessageAndValues) {
  ScopedTimeZone tz("UTC0");
  auto sink = std::make_shared<CaptureSink>();
  auto logger = NewTextLogger(sink, Level::kDebug, FixedClock());
  // The message and err contain spaces and get quotes; the number stays bare.
  logger->Error("crash recovery partial", {{"err", Error("open db: locked")}, {"n", 3}});
  logger->Debug("x", {});
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0],
            "time=2026-12-15T20:00:00.123+00:00 level=ERROR msg=\"crash recovery partial\" "
            "err=\"open db: locked\" n=3\n");
  EXPECT_EQ(sink->lines[1], "time=2026-12-15T20:00:00.123+00:00 level=DEBUG msg=x\n");
}

TEST(LogTest, CommandLineFormat) {
  // 20:00 UTC is 01:30 the next day here, which shows that this format uses local time as well.
  // Its message stays unquoted despite the space, while values follow the quoting rule.
  ScopedTimeZone tz("IST-5:30");
  auto sink = std::make_shared<CaptureSink>();
  auto logger = NewCommandLogger(sink, Level::kInfo, FixedClock());
  logger->Warn("retrying upload", {{"path", "a b.txt"}, {"attempt", 2}});
  logger->Info("done");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0], "2026/12/16 01:30:00 WARN retrying upload path=\"a b.txt\" attempt=2\n");
  EXPECT_EQ(sink->lines[1], "2026/12/16 01:30:00 INFO done\n");
}

TEST(LogTest, AttrValueKinds) {
  struct Case {
    Attr attr;
    const char* want;
  };
  // A literal converts to bool more readily than to a string class, so the first row guards
  // against "text" printing as true. The large integers do not fit 32 bits, and the unsigned one
  // would turn negative if read as signed. The doubles mark where exponents begin: 123456 is plain
  // but 1e6 is not, 0.0001 is plain but 0.00001 is not.
  const Case cases[] = {
      {{"k", "text"}, "text"},
      {{"k", std::string("s")}, "s"},
      {{"k", std::string_view("sv")}, "sv"},
      {{"k", true}, "true"},
      {{"k", -42}, "-42"},
      {{"k", int64_t{-9000000000}}, "-9000000000"},
      {{"k", uint64_t{18446744073709551615u}}, "18446744073709551615"},
      {{"k", 1.5}, "1.5"},
      {{"k", 123456.0}, "123456"},
      {{"k", 1e6}, "1e+06"},
      {{"k", 0.0001}, "0.0001"},
      {{"k", 0.00001}, "1e-05"},
      {{"k", 1234567.5}, "1.2345675e+06"},
      {{"k", Error("boom")}, "boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.attr.value(), c.want) << c.want;
}

TEST(LogTest, AValueKeepsAtMostItsCapMarkedWhereCut) {
  const std::string longest(kMaxValueBytes, 'v');
  // One byte short of the cap, so the two-byte character that follows has its first byte inside
  // and its second outside.
  const std::string cut = longest.substr(0, kMaxValueBytes - 1);
  // "é" is two bytes: placed across the cap it is left out whole.
  const std::string split = cut + "\xc3\xa9" + "tail";
  struct Case {
    std::string name;
    Attr attr;
    std::string want;
  };
  // The marker gives the full size before the cut and comes on top of the cap. With a cap of 8192,
  // the character row has 8191 + 2 + 4 = 8197 bytes and the error row 5 + 8192 = 8197. The view's
  // temporary string is gone when the loop reads value(), so that row also needs Attr to hold its
  // own copy.
  const Case cases[] = {
      {"at the cap", {"k", longest}, longest},
      {"text", {"k", std::string(17 << 20, 'v')}, longest + "...(truncated from 17825792 bytes)"},
      {"view", {"k", std::string_view(longest + "v")}, longest + "...(truncated from 8193 bytes)"},
      {"character", {"k", split}, cut + "...(truncated from 8197 bytes)"},
      {"error", {"k", Error("open " + longest)}, "open " + longest.substr(5) + "...(truncated from 8197 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.attr.value(), c.want) << c.name;
}

TEST(LogTest, QuotingTable) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"/run/user/1000/x.sock", "/run/user/1000/x.sock"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"del\x7f", "\"del\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteIfNeeded(c.in), c.want) << c.in;
}

TEST(LogTest, LevelThresholdFilters) {
  auto sink = std::make_shared<CaptureSink>();
  Logger logger(Format::kCommand, sink, Level::kWarn, FixedClock());
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  // Levels compare as numbers: 3 lies between info (0) and warn (4), so it falls below the
  // threshold and is dropped.
  logger.Log(static_cast<Level>(3), "between");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_NE(sink->lines[0].find(" WARN w\n"), std::string::npos);
  EXPECT_NE(sink->lines[1].find(" ERROR e\n"), std::string::npos);
  EXPECT_FALSE(logger.Enabled(Level::kInfo));
  EXPECT_TRUE(logger.Enabled(Level::kError));
}

TEST(LogTest, BatchWritesItsLinesTogetherWhenItEnds) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = std::make_shared<Logger>(Format::kCommand, sink, Level::kInfo, FixedClock());
  std::string single;
  {
    // The inner scope ends the batch before the final checks, since its destructor writes the held
    // lines. The warning logged past it therefore reaches the sink first.
    Logger::Batch batch(logger);
    batch.Info("one", {{"id", "a"}});
    batch.Log(Level::kDebug, "below the threshold");
    logger->Warn("outside");  // not held back by the batch
    batch.Warn("two", {{"id", "b c"}});
    ASSERT_EQ(sink->lines.size(), 1u);
    single = sink->lines[0];
  }
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_NE(single.find(" WARN outside\n"), std::string::npos);
  const std::string& lines = sink->lines[1];
  // Taking the stamp from the output keeps the comparison independent of the machine's time zone.
  // The fixed clock gives both lines the same one.
  const std::string stamp = lines.substr(0, lines.find(" INFO"));
  EXPECT_EQ(lines, stamp + " INFO one id=a\n" + stamp + " WARN two id=\"b c\"\n");
  { Logger::Batch empty(logger); }
  EXPECT_EQ(sink->lines.size(), 2u) << "an empty batch writes nothing";
}

TEST(LogTest, ALongBatchGoesOutInWholeLinesOfBoundedWrites) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = std::make_shared<Logger>(Format::kText, sink, Level::kInfo, FixedClock());
  constexpr int kLines = 3000;  // a few hundred KiB of lines
  {
    Logger::Batch batch(logger);
    for (int i = 0; i < kLines; ++i) batch.Info("recovered", {{"transfer_id", i}});
  }
  ASSERT_GT(sink->lines.size(), 1u);
  int next = 0;
  for (const std::string& write : sink->lines) {
    // A batch may pass kBatchBytes by the line that fills it, so the bound leaves room for that.
    EXPECT_LT(write.size(), 2 * Logger::kBatchBytes);
    ASSERT_EQ(write.back(), '\n') << "a write ends on a line end";
    // The check above that the write ends in a newline keeps find from returning npos here.
    for (size_t at = 0, end; at < write.size(); at = end + 1) {
      end = write.find('\n', at);
      const std::string_view line(write.data() + at, end - at);
      ASSERT_TRUE(line.starts_with("time=")) << line;
      // The count runs on across writes, so a lost, repeated or reordered line fails at once.
      ASSERT_TRUE(line.ends_with(" transfer_id=" + std::to_string(next))) << line;
      ++next;
    }
  }
  EXPECT_EQ(next, kLines);
}

TEST(LogTest, ParseLevelTable) {
  struct Case {
    const char* in;
    std::optional<int> want;  // nullopt: error
    const char* want_text;    // LevelString of the result, or the error
  };
  // The offset is added to the named level, and the text is then built from the nearest name at or
  // below the result: warn-1 is 4 - 1 = 3, shown as INFO+3. Below debug there is no lower name, so
  // -7 is DEBUG-3.
  const Case cases[] = {
      {"debug", -4, "DEBUG"},
      {"Info", 0, "INFO"},
      {"WARN", 4, "WARN"},
      {"error", 8, "ERROR"},
      {"info+2", 2, "INFO+2"},
      {"warn-1", 3, "INFO+3"},
      {"debug-3", -7, "DEBUG-3"},
      {"error+10", 18, "ERROR+10"},
      {"verbose", std::nullopt, "level string \"verbose\": unknown name"},
      {"", std::nullopt, "level string \"\": unknown name"},
      {"warning", std::nullopt, "level string \"warning\": unknown name"},
      {"info+", std::nullopt, "level string \"info+\": invalid offset"},
      {"info+x", std::nullopt, "level string \"info+x\": invalid offset"},
      {"info+-1", std::nullopt, "level string \"info+-1\": invalid offset"},
      {"info+99999999999", std::nullopt, "level string \"info+99999999999\": invalid offset"},
  };
  for (const Case& c : cases) {
    Result<Level> got = ParseLevel(c.in);
    // Tests whether a value is present, not whether it is nonzero: "Info" expects 0 and still
    // takes this branch.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(static_cast<int>(*got), *c.want) << c.in;
      EXPECT_EQ(LevelString(*got), c.want_text) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.want_text) << c.in;
    }
  }
}

TEST(LogTest, DefaultLoggerStartsAtInfoAndCanBeReplaced) {
  std::shared_ptr<Logger> original = Default();
  ASSERT_NE(original, nullptr);
  EXPECT_TRUE(original->Enabled(Level::kInfo));
  EXPECT_FALSE(original->Enabled(Level::kDebug));

  auto sink = std::make_shared<CaptureSink>();
  SetDefault(NewTextLogger(sink, Level::kDebug, FixedClock()));
  Default()->Debug("via default");
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // capturing logger installed for later tests.
  SetDefault(original);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("level=DEBUG msg=\"via default\""), std::string::npos);
  EXPECT_EQ(Default(), original);
}

TEST(LogTest, ConcurrentRecordsStayWholeLines) {
  // CaptureSink is not thread-safe itself: the logger's lock must serialise.
  auto sink = std::make_shared<CaptureSink>();
  auto logger = NewCommandLogger(sink, Level::kInfo, FixedClock());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run. The rest may be captured by
    // reference, as the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger->Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(sink->lines.size(), 800u);
  for (const std::string& line : sink->lines) {
    // The first newline must also be the last character, so two records run together in one write
    // would fail.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

}  // namespace
}  // namespace tv::log
