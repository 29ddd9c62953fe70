/*
 * Hands out the cached access token, reloads it near its expiry, and spaces out attempts after
 * failures. Token holds the lock from the expiry test to the return, so the credentials, the next
 * attempt time and the delay change together.
 */
#include "agent/token_source.h"

#include <algorithm>

#include <fmt/format.h>

namespace tv::agent {
namespace {

constexpr std::chrono::seconds kReuseMargin{25};
constexpr std::chrono::seconds kFirstDelay{5};
constexpr std::chrono::seconds kMaxDelay{60};

}  // namespace

const Error& ErrRefreshBackoff() {
  static const Error err("agent credential refresh is in backoff");
  return err;
}

bool IsScopeEnd(const Error& err) { return Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded()); }

AgentTokenSource::AgentTokenSource(auth::Credentials seed, LoadFn load, ClockFn clock)
    : creds_(std::move(seed)), load_(std::move(load)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return Time::Now(); };
}

Result<std::string> AgentTokenSource::Token(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  const Time now = clock_();
  // A token expiring at 12:01:00 is still reused at 12:00:35 and reloaded after that.
  if (!creds_.access_token.empty() && creds_.expires_at >= now.Add(kReuseMargin)) return creds_.access_token;
  if (next_attempt_ && now < *next_attempt_) {
    // The cause keeps ErrRefreshBackoff findable with Is, although the text now also carries a
    // time.
    return Fail(WithCause(
        fmt::format("{} until {}", ErrRefreshBackoff().Message(), FormatRFC3339(next_attempt_->WithOffset(0))),
        ErrRefreshBackoff()));
  }
  auto loaded = load_(ctx);
  if (loaded && loaded->access_token.empty()) loaded = Fail("empty access token");
  if (!loaded) {
    if (!ctx.Done()) {
      retry_delay_ = retry_delay_.count() == 0 ? std::chrono::nanoseconds(kFirstDelay)
                                               : std::min<std::chrono::nanoseconds>(retry_delay_ * 2, kMaxDelay);
      // The clock is read again because the load may have taken long; the delay counts from the
      // failure, not from the start of the call.
      next_attempt_ = clock_().Add(retry_delay_);
    }
    return Fail(Wrap(loaded.error(), "refresh agent credentials"));
  }
  // The new token is returned without an expiry test; one with under 25 s left simply leads to
  // another load on the next call.
  creds_ = *std::move(loaded);
  next_attempt_.reset();
  retry_delay_ = std::chrono::nanoseconds(0);
  return creds_.access_token;
}

void LogAgentCredentialError(std::string_view msg, const Error& err, const std::optional<log::Attr>& attr) {
  if (Is(err, ErrRefreshBackoff()) || IsScopeEnd(err)) return;
  if (attr) {
    log::Default()->Warn(msg, {*attr, log::Attr("err", err)});
  } else {
    log::Default()->Warn(msg, {log::Attr("err", err)});
  }
}

}  // namespace tv::agent
