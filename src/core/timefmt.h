// Points in time with their zone offset, RFC 3339 and RFC 1123 text, Unix
// milliseconds, and durations written as "1h30m0s".

#ifndef TOLVENAR_CORE_TIMEFMT_H_
#define TOLVENAR_CORE_TIMEFMT_H_

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tv {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// A point in time with nanosecond precision, together with the UTC offset
// (in seconds east of UTC) of the zone it was written in, so that a parsed
// server time is written back with the offset it came with. The range runs
// far beyond what SysNanos holds; the default value is the zero time,
// 0001-01-01T00:00:00Z, which stands for "never set".
//
// Comparison looks at the instant only: 10:00+02:00 equals 08:00Z.
class Time {
 public:
  constexpr Time() = default;

  // `sec` seconds and `nsec` nanoseconds after 1970-01-01T00:00:00Z (nsec may
  // lie outside [0, 1e9); it is carried into the seconds), shown at the given
  // offset.
  static Time FromUnix(int64_t sec, int64_t nsec = 0, int offset_seconds = 0);
  static Time FromUnixMillis(int64_t ms);
  // A system_clock time (system_clock::time_point converts implicitly).
  static Time FromSysTime(SysNanos t, int offset_seconds = 0);
  // The current time, in UTC.
  static Time Now();

  int64_t UnixSeconds() const { return sec_; }
  // Nanoseconds within the second, in [0, 1e9).
  int Nanosecond() const { return nsec_; }
  // Milliseconds since the Unix epoch, rounded down.
  int64_t UnixMillis() const;
  int OffsetSeconds() const { return offset_; }
  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }

  // The same instant as a system_clock time; instants beyond its range
  // (the zero time among them) give SysNanos::min() or SysNanos::max().
  SysNanos ToSysTime() const;

  // The same instant shown at another offset.
  Time WithOffset(int offset_seconds) const;
  // The time `d` later (earlier when negative), at the same offset.
  Time Add(std::chrono::nanoseconds d) const;
  // *this minus `other`, saturated to the range of std::chrono::nanoseconds.
  std::chrono::nanoseconds Sub(Time other) const;

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int nsec_ = 0;
  int offset_ = 0;
};

// Milliseconds since the Unix epoch, now.
int64_t UnixMillisNow();

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". 't' and 'z' are
// accepted for 'T' and 'Z'; the fraction has 1 to 9 digits. Out-of-range
// fields (month 13, 30 February, hour 24, second 60, offset hour 24) are
// refused. The error reads `parse time "<text>": <reason>`.
Result<Time> ParseRFC3339(std::string_view text);

// "2006-01-02T15:04:05.123Z" / "...+02:00": the time at its own offset, the
// fraction of a second only as long as needed (none when zero), "Z" for a
// zero offset.
std::string FormatRFC3339(Time t);

// "Mon, 02 Jan 2006 15:04:05 GMT": the time in UTC, whole seconds.
std::string FormatRFC1123(Time t);

// "Mon, 02 Jan 2006 17:04:05 +0200": the time at its own offset, whole
// seconds, the zone written "UTC" for a zero offset and "+hhmm"/"-hhmm"
// otherwise.
std::string FormatRFC1123Zone(Time t);

// Parses a signed sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"): "90s",
// "1h30m", "1.5h", "-5s". A bare "0" needs no unit. Errors:
// `time: missing unit in duration "5"`, `time: unknown unit "d" in duration
// "1d"`, `time: invalid duration "x"` (also on overflow).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "1h30m0s", "1.5s", "300ms", "2µs", "10ns", "0s": the largest units first,
// with a fraction only as long as needed.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tv

#endif  // TOLVENAR_CORE_TIMEFMT_H_
