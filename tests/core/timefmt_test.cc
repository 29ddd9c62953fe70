/*
 * Runs the RFC 3339, RFC 1123 and duration functions against tables of inputs, each row holding
 * the value or the exact error text wanted. Parsers hand back either a value or an error, so the
 * loops assert which one it is before they read it. Formatting and parsing are also checked
 * against each other, so a change to one side can fail a test of the other. The tests of Time
 * itself take many of their inputs from ParseRFC3339 and dereference its result unchecked, so they
 * depend on the parser working.
 */
#include "core/timefmt.h"

#include <gtest/gtest.h>

#include <limits>

namespace tv {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The offset is kept next to the instant and does not shift it a second time: 15:04:05-07:00 is
// 25200 seconds later than 15:04:05Z, so 1136214245 becomes 1136239445.
TEST(RFC3339Test, ParseAndFormat) {
  struct Case {
    std::string in;
    int64_t unix_sec;
    // Counts forward from unix_sec even before the epoch, so 23:59:59.999 on the last day of 1969
    // is second -1 plus 999000000, not second 0 minus a millisecond.
    int nsec;
    int offset;
    // Differs from `in` where the input has a second spelling: lower-case t and z turn upper case,
    // trailing zeros of the fraction go (.120000 gives .12, .000 gives nothing), and +00:00 and
    // -00:00 both become Z.
    std::string out;  // FormatRFC3339 of the parsed value
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05-07:00", 1136239445, 0, -25200, "2006-01-02T15:04:05-07:00"},
      {"2024-02-29T12:00:00.5+05:30", 1709188200, 500000000, 19800, "2024-02-29T12:00:00.5+05:30"},
      {"2000-02-29t23:59:59.123456789z", 951868799, 123456789, 0, "2000-02-29T23:59:59.123456789Z"},
      {"2021-06-30T10:00:00.120000+00:00", 1625047200, 120000000, 0, "2021-06-30T10:00:00.12Z"},
      {"2021-06-30T10:00:00.000-00:00", 1625047200, 0, 0, "2021-06-30T10:00:00Z"},
      {"2021-06-30T10:00:00.000000001Z", 1625047200, 1, 0, "2021-06-30T10:00:00.000000001Z"},
      {"1969-12-31T23:59:59.999Z", -1, 999000000, 0, "1969-12-31T23:59:59.999Z"},
      {"1999-12-31T23:30:00-00:30", 946684800, 0, -1800, "1999-12-31T23:30:00-00:30"},
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->UnixSeconds(), c.unix_sec) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.out) << c.in;
  }
}

TEST(RFC3339Test, RejectsMalformed) {
  struct Case {
    std::string in;
    std::string reason;
  };
  // Given when the shape is wrong: no zone, a space instead of T, a dot without digits, a
  // one-digit month, or text after the zone. Rows with the right shape but an impossible number
  // name the field instead, and ten fraction digits have a reason of their own. Second 60 is
  // refused too, so leap seconds do not parse.
  const std::string form = "not of the form YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)";
  const Case cases[] = {
      {"", form},
      {"2006-01-02", form},
      {"2006-01-02T15:04:05", form},
      {"2006-01-02 15:04:05Z", form},
      {"2006-01-02T15:04:05.Z", form},
      {"2006-01-02T15:04:05+0530", form},
      {"2006-01-02T15:04:05+05:3", form},
      {"2006-01-02T15:04:05Z ", form},
      {"2006-01-02T15:04:05+05:30x", form},
      {"06-01-02T15:04:05Z", form},
      {"2006-1-02T15:04:05Z", form},
      {"2006-01-02T15:04:05.1234567890Z", "fraction of a second longer than 9 digits"},
      {"2006-00-02T15:04:05Z", "month out of range"},
      {"2006-13-02T15:04:05Z", "month out of range"},
      {"2006-01-00T15:04:05Z", "day out of range"},
      {"2006-04-31T15:04:05Z", "day out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},  // century, not a leap year
      {"2006-01-02T24:00:00Z", "hour out of range"},
      {"2006-01-02T15:60:05Z", "minute out of range"},
      {"2016-12-31T23:59:60Z", "second out of range"},
      {"2006-01-02T15:04:05+24:00", "zone offset out of range"},
      {"2006-01-02T15:04:05-05:60", "zone offset out of range"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), "parse time \"" + c.in + "\": " + c.reason);
  }
}

TEST(RFC3339Test, EveryDayRoundTrips) {
  // 1896 to 2104 crosses two century years that are not leap years and one
  // that is.
  const Time start = *ParseRFC3339("1896-01-01T00:00:00Z");
  int64_t prev_day = 0;
  int prev_month = 1;
  // 76,700 days are just short of 210 years, so the walk ends on 30 December 2105.
  for (int64_t d = 0; d < 76'700; ++d) {
    // The extra 43,200 seconds put each instant at noon UTC, as far as possible from the date
    // boundaries on both sides.
    const Time t = Time::FromUnix(start.UnixSeconds() + d * 86'400 + 43'200);
    const std::string text = FormatRFC3339(t);
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, t) << text;
    // Consecutive days: the day of the month goes up by one or restarts at 1.
    const int day = std::stoi(text.substr(8, 2)), month = std::stoi(text.substr(5, 2));
    if (d > 0) {
      // The round trip alone would pass if parser and formatter shared the same calendar mistake;
      // comparing each day with the one before catches skipped and repeated days.
      ASSERT_TRUE(day == prev_day + 1 || (day == 1 && month != prev_month)) << text;
    }
    prev_day = day;
    prev_month = month;
  }
}

// The offset is applied before printing, so 15:04:05.999-07:00 comes out as 22:04:05 GMT. The
// fraction is cut off, not rounded up to 06.
TEST(RFC1123Test, FormatsInUTC) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"2006-01-02T15:04:05.999-07:00", "Mon, 02 Jan 2006 22:04:05 GMT"},
      {"2024-02-29T12:00:00+05:30", "Thu, 29 Feb 2024 06:30:00 GMT"},
      {"1969-12-31T23:59:59Z", "Wed, 31 Dec 1969 23:59:59 GMT"},
      {"0001-01-01T00:00:00Z", "Mon, 01 Jan 0001 00:00:00 GMT"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRFC1123(*ParseRFC3339(c.in)), c.want) << c.in;
}

// A default Time is the first instant of year 1, not the Unix epoch. Converting it to 64-bit
// nanoseconds, which reach about 292 years either side of 1970, clamps to the minimum instead of
// wrapping.
TEST(TimeTest, ZeroValueAndConversions) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.ToSysTime(), SysNanos::min());  // beyond the range of SysNanos
  EXPECT_LT(zero, Time::Now());

  const SysNanos sys{nanoseconds(1'700'000'000'123'456'789)};
  // The offset of 3600 changes only the text: 22:13:20 UTC prints as 23:13:20+01:00, while
  // ToSysTime gives back the same instant.
  const Time t = Time::FromSysTime(sys, 3600);
  EXPECT_FALSE(t.IsZero());
  EXPECT_EQ(t.ToSysTime(), sys);
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T23:13:20.123456789+01:00");
  EXPECT_EQ(t.UnixMillis(), 1'700'000'000'123);
  EXPECT_EQ(Time::FromSysTime(std::chrono::system_clock::time_point(seconds(5))).UnixSeconds(), 5);

  // Before the epoch, milliseconds round down and the nanoseconds stay positive.
  const Time before = Time::FromUnixMillis(-1);
  EXPECT_EQ(before.UnixSeconds(), -1);
  EXPECT_EQ(before.Nanosecond(), 999'000'000);
  EXPECT_EQ(before.UnixMillis(), -1);
  // A negative nanosecond part borrows a second: 10 s minus 1 ns is stored as second 9 with
  // 999,999,999 ns.
  EXPECT_EQ(Time::FromUnix(10, -1).Nanosecond(), 999'999'999);
  EXPECT_EQ(Time::FromUnix(10, -1).UnixSeconds(), 9);

  // Read before UnixMillisNow so that it is a lower bound; the five seconds allowed below leave
  // room for a slow machine.
  const int64_t before_now =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t now = UnixMillisNow();
  EXPECT_GE(now, before_now);
  EXPECT_LT(now - before_now, 5'000);
  EXPECT_EQ(Time::Now().OffsetSeconds(), 0);
}

TEST(TimeTest, ArithmeticAndComparison) {
  const Time a = *ParseRFC3339("2024-03-01T10:00:00+02:00");
  const Time b = *ParseRFC3339("2024-03-01T08:00:00Z");
  EXPECT_EQ(a, b);  // the same instant at two offsets
  EXPECT_EQ(FormatRFC3339(a.WithOffset(0)), "2024-03-01T08:00:00Z");

  // This instant is before `a`: a day back from 10:00 on 1 March 2024 is 10:00 on 29 February, and
  // one nanosecond less gives 09:59:59.999999999. Add keeps the offset of +02:00.
  const Time later = a.Add(-hours(24) - nanoseconds(1));
  EXPECT_EQ(FormatRFC3339(later), "2024-02-29T09:59:59.999999999+02:00");
  EXPECT_EQ(later.Sub(a), -hours(24) - nanoseconds(1));
  EXPECT_LT(later, a);
  // The two are some 2,023 years apart, more than 64-bit nanoseconds can hold, so Sub clamps
  // towards the sign of the difference.
  EXPECT_EQ(Time().Sub(a), nanoseconds::min());  // saturated
  EXPECT_EQ(a.Sub(Time()), nanoseconds::max());
}

TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // A bare zero is the one number accepted without a unit. Digits below a nanosecond are dropped
  // (1.0000000001s is 1 s), yet nineteen threes of an hour must still give exactly 20 minutes.
  // Both Unicode spellings of the micro sign are taken, and the negative side reaches one
  // nanosecond further than the positive.
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"300ms", milliseconds(300)},
      {"2us", microseconds(2)},
      {"1\u00b5s", microseconds(1)},
      {"1\u03bcs", microseconds(1)},
      {"10ns", nanoseconds(10)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"-1.5m", seconds(-90)},
      {"1h1m1s1ms1us1ns", nanoseconds(3'661'001'001'001)},
      {"0.000000001s", nanoseconds(1)},
      {"1.0000000001s", seconds(1)},
      {"0.3333333333333333333h", nanoseconds(1'200'000'000'000)},
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"2562047h47m16.854775807s", nanoseconds::max()},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A unit runs up to the next digit or dot, which is why "1h-5m" complains about "h-" and "1 h"
  // about " h". Overflow is reported as an invalid duration, also when only the sum is too large:
  // 2562047h fits, but adding 48m passes the limit of 47m16.854775807s.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"x", R"(time: invalid duration "x")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

TEST(DurationTest, Format) {
  struct Case {
    nanoseconds in;
    std::string want;
  };
  // Below one second a single unit is used, such as 1.1µs or 300ms. From one second on, the
  // smaller units stay even when zero, so an hour is 1h0m0s. The minimum has no positive
  // counterpart in 64 bits, so a formatter cannot simply negate it.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {minutes(90), "1h30m0s"},
      {hours(1), "1h0m0s"},
      {seconds(-1), "-1s"},
      {microseconds(-1), "-1\u00b5s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.in.count()) << c.want;
  }
}

}  // namespace
}  // namespace tv
