/*
 * Turns points in time and durations into text and back, with no calls to the C library's calendar
 * functions. Parsed date fields are checked, turned into a day count and then into UTC seconds by
 * taking the offset away; the formatters add the offset back before they split the seconds into
 * calendar fields. Rounding down rather than toward zero keeps the nanoseconds non-negative for
 * times before 1970. Durations are handled as an unsigned magnitude and a separate sign, so that
 * the most negative int64_t has a form too.
 */
#include "core/timefmt.h"

#include <cstdlib>
#include <limits>

#include "core/text.h"

namespace tv {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// C++ division truncates toward zero, so one is taken off when there is a remainder and the signs
// differ: FloorDiv(-1, 1000) is 0 - 1 = -1. `b` must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Callers compute in 128 bits and narrow here, so a result that does not fit becomes the nearest
// int64_t limit instead of wrapping.
int64_t Saturate(__int128 v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, which puts the leap day last; January and February belong to
  // the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4
  // * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The 399 makes the division round down for negative years,
  // so that yoe stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Calendar fields of one instant; month and day count from 1, so tables of month names are indexed
// with month - 1.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int weekday;  // 0 = Sunday
};

Civil CivilFromUnix(int64_t sec) {
  int64_t z = FloorDiv(sec, kSecondsPerDay);
  // The floored day leaves 0..86399 here even before 1970, so hour, minute and second are never
  // negative.
  const int64_t secs = sec - z * kSecondsPerDay;
  Civil c;
  // z % 7 lies in -6..6, and adding 11 makes it positive before the second remainder. Day 0 gives
  // 11 % 7 = 4, Thursday; day -1 gives 10 % 7 = 3, Wednesday.
  c.weekday = static_cast<int>(((z % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. Day 1460 is the last of a leap
  // year: (1460 - 1) / 365 is 3, where 1460 / 365 would already give year 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp is the month counted from March as 0, so 10 and 11 are January and February, for which the
  // year goes up by one below.
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number in text[pos, pos+n) when all n bytes are digits, else -1.
int Digits(std::string_view text, size_t pos, size_t n) {
  // A range past the end also gives -1, so callers may ask for fields before they know the length.
  // The value is an int, so n must be at most 9.
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

Error TimeError(std::string_view text, std::string_view reason) {
  return Errorf("parse time {}: {}", Quote(text), reason);
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec, int offset_seconds) {
  Time t;
  // A nanosecond count of -1 carries -1 into the seconds and leaves 999,999,999, which keeps nsec_
  // in [0, 1e9).
  int64_t carry = FloorDiv(nsec, kNanosPerSecond);
  t.sec_ = sec + carry;
  t.nsec_ = static_cast<int>(nsec - carry * kNanosPerSecond);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixMillis(int64_t ms) {
  const int64_t sec = FloorDiv(ms, 1000);
  return FromUnix(sec, (ms - sec * 1000) * 1'000'000);
}

Time Time::FromSysTime(SysNanos t, int offset_seconds) {
  // The whole count goes in as nanoseconds and FromUnix splits it.
  return FromUnix(0, t.time_since_epoch().count(), offset_seconds);
}

Time Time::Now() { return FromSysTime(std::chrono::system_clock::now()); }

// As nsec_ is never negative, adding it rounds down: sec_ -1 with 999,000,000 ns gives -1000 + 999
// = -1.
int64_t Time::UnixMillis() const { return Saturate(static_cast<__int128>(sec_) * 1000 + nsec_ / 1'000'000); }

SysNanos Time::ToSysTime() const {
  return SysNanos(std::chrono::nanoseconds(Saturate(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_)));
}

Time Time::WithOffset(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  __int128 total = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_ + d.count();
  __int128 sec = total / kNanosPerSecond;
  __int128 nsec = total % kNanosPerSecond;
  // The remainder takes the sign of the total, so a total of -1 ns is 0 s and -1 ns here, and
  // becomes -1 s and 999,999,999 ns.
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    sec -= 1;
  }
  Time t = *this;
  t.sec_ = Saturate(sec);
  t.nsec_ = static_cast<int>(nsec);
  return t;
}

std::chrono::nanoseconds Time::Sub(Time other) const {
  __int128 diff = (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  return std::chrono::nanoseconds(Saturate(diff));
}

int64_t UnixMillisNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Result<Time> ParseRFC3339(std::string_view text) {
  static constexpr std::string_view kForm = "not of the form YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)";
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  // The order matters: once the seconds at 17 and 18 have parsed, the text has at least 19 bytes,
  // and the separators can be indexed.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return Fail(TimeError(text, kForm));
  }
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    size_t n = pos - start;
    if (n == 0) return Fail(TimeError(text, kForm));
    // Must come before Digits, whose int holds nine digits but not every ten-digit number.
    if (n > 9) return Fail(TimeError(text, "fraction of a second longer than 9 digits"));
    nsec = Digits(text, start, n);
    // Scales the digits to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times, to
    // 500,000,000.
    for (size_t i = n; i < 9; ++i) nsec *= 10;
  }
  int offset = 0;
  // The zone has to be all that remains, so trailing text is refused.
  std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = Digits(zone, 1, 2), om = Digits(zone, 4, 2);
    if (oh < 0 || om < 0) return Fail(TimeError(text, kForm));
    if (oh > 23 || om > 59) return Fail(TimeError(text, "zone offset out of range"));
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return Fail(TimeError(text, kForm));
  }
  // Checked before the day, because DaysIn indexes its table with the month.
  if (month < 1 || month > 12) return Fail(TimeError(text, "month out of range"));
  if (day < 1 || day > DaysIn(year, month)) return Fail(TimeError(text, "day out of range"));
  if (hour > 23) return Fail(TimeError(text, "hour out of range"));
  if (minute > 59) return Fail(TimeError(text, "minute out of range"));
  if (second > 59) return Fail(TimeError(text, "second out of range"));
  // Wall-clock seconds at the written offset; taking the offset away gives UTC, so 10:00+02:00
  // becomes 08:00Z.
  const int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset, nsec, offset);
}

std::string FormatRFC3339(Time t) {
  const Civil c = CivilFromUnix(t.UnixSeconds() + t.OffsetSeconds());
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (t.Nanosecond() != 0) {
    std::string frac = fmt::format("{:09d}", t.Nanosecond());
    // The test above ensures a digit other than zero, so something stays after the point:
    // "120000000" becomes "12".
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  const int offset_minutes = t.OffsetSeconds() / 60;
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    const int m = std::abs(offset_minutes);
    out += fmt::format("{}{:02d}:{:02d}", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

namespace {

// "Mon, 02 Jan 2006 15:04:05 " of the wall-clock time `unix_seconds` shows.
std::string RFC1123Stem(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = CivilFromUnix(unix_seconds);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} ", kDays[c.weekday], c.day, kMonths[c.month - 1],
                     c.year, c.hour, c.minute, c.second);
}

}  // namespace

std::string FormatRFC1123(Time t) { return RFC1123Stem(t.UnixSeconds()) + "GMT"; }

std::string FormatRFC1123Zone(Time t) {
  const int off = t.OffsetSeconds();
  std::string out = RFC1123Stem(t.UnixSeconds() + off);
  if (off == 0) return out + "UTC";
  const int mins = (off < 0 ? -off : off) / 60;
  return out + fmt::format("{}{:02d}{:02d}", off < 0 ? '-' : '+', mins / 60, mins % 60);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // 2^63, the magnitude of the smallest int64_t: allowed with a minus sign, refused at the end
  // without one.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  auto invalid = [&] { return Fail(Errorf("time: invalid duration {}", Quote(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap the uint64_t; the exact
      // limit is tested after.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        // Dropped digits are still consumed, or they would be taken for the next number; scale
        // stays in step with the digits kept in f.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // One side of the point is enough: "5.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) return Fail(Errorf("time: missing unit in duration {}", Quote(text)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
      unit = 1'000;
    } else if (u == "ms") {
      unit = 1'000'000;
    } else if (u == "s") {
      unit = kNanosPerSecond;
    } else if (u == "m") {
      unit = 60 * kNanosPerSecond;
    } else if (u == "h") {
      unit = 3600 * kNanosPerSecond;
    } else {
      return Fail(Errorf("time: unknown unit {} in duration {}", Quote(u), Quote(text)));
    }
    // Dividing the limit avoids an overflow in the product: 2562047h passes and 2562048h is
    // refused.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, which adds 5 * 360,000,000,000 ns to the hour. The cast
      // drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negated while unsigned, so that 2^63 becomes the smallest int64_t without signed overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction v / 10^prec into the tail ending at buf[w], without
// trailing zeros (and without the point when it is zero); returns the new
// start and leaves the integer part in v.
size_t FormatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    // Digits come from the right, so zeros are skipped until the first other digit: 1,500,000,000
    // with prec 9 writes "5", then ".", and leaves 1 in v.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Filled from the end backwards, with w at the first byte written. The longest text,
  // "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating as unsigned gives the right magnitude for the smallest int64_t too, which has no
  // positive int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    // Below a second, use the smaller units: "1.2ms".
    int prec;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, because the buffer fills backwards.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when reached, but the smaller ones then stay even at zero: 3600
    // seconds give "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace tv
