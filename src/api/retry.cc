/*
 * Repeats a request after a gateway failure and works out the pause before each new attempt.
 * Exchange calls back as soon as an answer's head has arrived, and that callback decides whether
 * to repeat; its decision reaches the loop in doIdempotentRequest through `wait`. The pause comes
 * from the Retry-After text, read as an integer or else through the three date parsers built on
 * Cursor, and failing both from a doubling base plus a random part. Clocks, sleep and randomness
 * arrive through RetryEnv, so the only state that changes between calls is the generator in
 * ProcessRandom.
 */
#include "api/retry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <random>

#include "api/clients.h"
#include "core/text.h"

namespace tv::api {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr nanoseconds kMaxWait = seconds(60);
constexpr size_t kDiscardLimit = 64 * 1024;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A left-to-right reader over a date text.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  // Case matters here, unlike in Name. A failed match consumes nothing, so alternatives can be
  // tried in turn, as ParseRFC850 does with "GMT" and "UTC".
  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }

  // One of `names` (ASCII case ignored); the longest match wins. Sets its index.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index = nullptr) {
    int best = -1;
    for (size_t i = 0; i < N; ++i) {
      if (s_.size() >= names[i].size() && EqualFoldASCII(s_.substr(0, names[i].size()), names[i]) &&
          (best < 0 || names[i].size() > names[best].size())) {
        best = static_cast<int>(i);
      }
    }
    if (best < 0) return false;
    s_.remove_prefix(names[best].size());
    if (index != nullptr) *index = best;
    return true;
  }

  // Between `min` and `max` decimal digits.
  bool Num(int min, int max, int& out) {
    int n = 0;
    int v = 0;
    // Stops after `max` digits even when more follow, leaving the surplus to fail the next match:
    // with 2 and 2, "123:" yields 12 and leaves "3:", which Lit(":") refuses. The cast keeps
    // isdigit defined for bytes above 127.
    while (n < max && n < static_cast<int>(s_.size()) && std::isdigit(static_cast<unsigned char>(s_[n]))) {
      v = v * 10 + (s_[n] - '0');
      ++n;
    }
    if (n < min) return false;
    s_.remove_prefix(n);
    out = v;
    return true;
  }

  // hh:mm:ss
  bool HMS(int& h, int& m, int& s) { return Num(2, 2, h) && Lit(":") && Num(2, 2, m) && Lit(":") && Num(2, 2, s); }

  bool AtEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<std::chrono::system_clock::time_point> MakeTime(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days that the month lacks, such as 30 February. Lower bounds for the time need no
  // check because Num accepts no sign. A leap second, written :60, is refused too.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_days(ymd) + hours(h) + minutes(m) + seconds(s));
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::system_clock::time_point> ParseIMF(std::string_view text) {
  Cursor c(text);
  int mon = 0, day = 0, year = 0, h = 0, m = 0, s = 0;
  // The weekday must be a known name but is not compared with the date. `mon` is an index from 0,
  // hence the + 1 for MakeTime.
  if (c.Name(kShortDays) && c.Lit(", ") && c.Num(2, 2, day) && c.Lit(" ") && c.Name(kMonths, &mon) && c.Lit(" ") &&
      c.Num(4, 4, year) && c.Lit(" ") && c.HMS(h, m, s) && c.Lit(" GMT") && c.AtEnd()) {
    return MakeTime(year, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::chrono::system_clock::time_point> ParseRFC850(std::string_view text) {
  Cursor c(text);
  int mon = 0, day = 0, yy = 0, h = 0, m = 0, s = 0;
  if (c.Name(kLongDays) && c.Lit(", ") && c.Num(2, 2, day) && c.Lit("-") && c.Name(kMonths, &mon) && c.Lit("-") &&
      c.Num(2, 2, yy) && c.Lit(" ") && c.HMS(h, m, s) && c.Lit(" ") && (c.Lit("GMT") || c.Lit("UTC")) && c.AtEnd()) {
    // Two-digit years split at 69: 94 becomes 1994 and 69 becomes 1969, but 68 becomes 2068.
    return MakeTime(yy >= 69 ? 1900 + yy : 2000 + yy, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::system_clock::time_point> ParseAsctime(std::string_view text) {
  Cursor c(text);
  int mon = 0, day = 0, year = 0, h = 0, m = 0, s = 0;
  if (!(c.Name(kShortDays) && c.Lit(" ") && c.Name(kMonths, &mon) && c.Lit(" "))) return std::nullopt;
  c.Lit(" ");  // a day below 10 is padded with a blank
  if (c.Num(1, 2, day) && c.Lit(" ") && c.HMS(h, m, s) && c.Lit(" ") && c.Num(4, 4, year) && c.AtEnd()) {
    return MakeTime(year, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

// A base-10 signed 64-bit integer with an optional sign.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The magnitude is read unsigned because that of INT64_MIN, 2^63, does not fit an int64_t.
  // from_chars accepts no sign for an unsigned type, so "+-5" fails once its first sign is gone.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring `end` to reach the end of the text refuses "5s" and "12 ", and leaves a date that
  // begins with digits unread.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (neg) {
    if (v > uint64_t(INT64_MAX) + 1) return std::nullopt;
    // 2^63 is handled apart because negating it as an int64_t would overflow.
    return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  }
  if (v > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

int64_t ProcessRandom(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lk(mu);
  // Both bounds of the distribution are inclusive, so n - 1 keeps the result below n; n must be at
  // least 1. The lock is needed because each draw changes the shared generator.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace

const RetryEnv& DefaultRetryEnv() {
  static const RetryEnv env{
      [] { return Clock::now(); },
      [] { return std::chrono::system_clock::now(); },
      [](const Context& ctx, Clock::duration d) { return ctx.SleepFor(d); },
      &ProcessRandom,
  };
  return env;
}

bool retryableAssetReadStatus(int status) { return status == 502 || status == 503 || status == 504; }

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  if (auto t = ParseIMF(text)) return t;
  if (auto t = ParseRFC850(text)) return t;
  return ParseAsctime(text);
}

nanoseconds assetReadRetryDelay(std::string_view retry_after, int attempt, std::chrono::system_clock::time_point now,
                                const std::function<int64_t(int64_t n)>& random) {
  // A negative number such as "-5" falls through; it is no date either, so it ends in the backoff
  // below, as empty text does.
  if (auto n = ParseInt64(retry_after); n && *n >= 0) {
    // Comparing before converting keeps a huge count from overflowing when turned into
    // nanoseconds.
    return *n >= 60 ? kMaxWait : nanoseconds(seconds(*n));
  }
  if (auto when = ParseHTTPDate(retry_after)) {
    nanoseconds d = std::chrono::duration_cast<nanoseconds>(*when - now);
    return std::clamp(d, nanoseconds(0), kMaxWait);
  }
  // For attempt 2 the base is 4 s and the random part stays below 2 s, so the wait is at least 4 s
  // and under 6 s.
  nanoseconds base = seconds(1) * (int64_t{1} << attempt);
  return base + nanoseconds(random(base.count() / 2));
}

Result<Reply> doIdempotentRequest(const Context& ctx, const http::Request& req, const RetryEnv& env) {
  for (int attempt = 0;; ++attempt) {
    std::optional<nanoseconds> wait;  // set when this answer is to be sent again
    auto body_limit = [&](const http::Response& head) -> size_t {
      // Attempt 3 is the fourth and last, so its answer is read whole whatever its status.
      if (attempt == 3 || !retryableAssetReadStatus(head.status)) return SIZE_MAX;
      nanoseconds d = assetReadRetryDelay(head.headers.Get("Retry-After"), attempt, env.wall_now(), env.random);
      // With 3 s left and a wait of 4 s, the answer in hand becomes final and is read whole.
      // `wait` must stay unset on this path, since the loop takes a set value as the order to
      // resend.
      if (auto deadline = ctx.Deadline(); deadline && d >= *deadline - env.steady_now()) return SIZE_MAX;
      wait = d;
      return kDiscardLimit;
    };
    TV_ASSIGN_OR_RETURN(Reply reply, Exchange(ctx, defaultClient(), req, body_limit));
    // A final reply goes back as Exchange built it, without WholeSuccess: a 2xx whose body broke
    // off still carries its `read_error`, which the caller must check.
    if (!wait) return reply;
    if (!env.sleep(ctx, *wait)) return Fail(ctx.Err().value_or(ErrCanceled()));
  }
}

}  // namespace tv::api
