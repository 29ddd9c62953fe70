// Retry of idempotent requests on the gateway statuses 502, 503 and 504.
//
// Only two calls send through it: the asset read and transfer completion.
// A request is sent at most four times; between attempts the wait follows
// the server's Retry-After (seconds or an HTTP date, capped at 60 s) or else
// 1 s, 2 s and 4 s plus a random part below half of that. The scope's
// deadline and cancellation are honoured.

#ifndef TOLVENAR_API_RETRY_H_
#define TOLVENAR_API_RETRY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "api/request.h"
#include "core/context.h"
#include "core/http.h"

namespace tv::api {

// What the retry loop reads of the world; tests replace it.
struct RetryEnv {
  // The monotonic clock against which the scope's deadline is measured.
  std::function<Clock::time_point()> steady_now;
  // The wall clock against which an HTTP-date Retry-After is measured.
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // Waits `d` or until the scope ends; false when the scope ended first.
  std::function<bool(const Context& ctx, Clock::duration d)> sleep;
  // A uniformly random whole number in [0, n) for n > 0.
  std::function<int64_t(int64_t n)> random;
};

// The real clocks, Context::SleepFor and a process-wide pseudo-random source.
const RetryEnv& DefaultRetryEnv();

// True exactly for 502, 503 and 504.
bool retryableAssetReadStatus(int status);

// The wait before the attempt after `attempt` (counted from 0): Retry-After
// as whole seconds (0 or more; 60 and above give 60 s), else as an HTTP date
// (IMF-fixdate, RFC 850 or asctime form; the time until it, bounded to
// 0..60 s), else 1 s << attempt plus random(base / 2) nanoseconds.
std::chrono::nanoseconds assetReadRetryDelay(std::string_view retry_after, int attempt,
                                             std::chrono::system_clock::time_point now,
                                             const std::function<int64_t(int64_t n)>& random);

// A date in one of the three forms HTTP accepts, or nothing.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// Sends `req` (which must carry no body) on the default client up to four
// times while the answer is 502, 503 or 504. Returns a transport failure at
// once and unchanged; otherwise the first answer that is not retried, the
// fourth, or the 5xx in hand when the scope's deadline comes before the next
// wait would end. The body of an answer that is retried is read up to 64 KiB
// and dropped. When the scope ends during a wait: the scope's error.
Result<Reply> doIdempotentRequest(const Context& ctx, const http::Request& req,
                                  const RetryEnv& env = DefaultRetryEnv());

}  // namespace tv::api

#endif  // TOLVENAR_API_RETRY_H_
