// The endpoint agent's one source of access tokens.
//
// The poll loop, the endpoint liveness task and the lease heartbeat of a
// running claim all take their token here, immediately before each platform
// call. The source reuses the token it holds while at least 25 s of it are
// left, else reloads (and so refreshes) the stored sign-in. After a failed
// load it answers every caller with ErrRefreshBackoff until the next attempt
// is due, the delays growing 5, 10, 20, 40, 60 s and then staying at 60 s; a
// good load resets them. A load cut short by the end of the caller's scope
// neither starts nor lengthens the back-off.
//
// Token calls are serialised by one lock, the load included, so at most one
// load runs at a time and callers queued behind it get the fresh token.

#ifndef TOLVENAR_AGENT_TOKEN_SOURCE_H_
#define TOLVENAR_AGENT_TOKEN_SOURCE_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/timefmt.h"

namespace tv::agent {

// "agent credential refresh is in backoff". Callers test for it through any
// wrapping (Is) to tell a source that is holding back from a real failure.
const Error& ErrRefreshBackoff();

// True when `err` is or wraps the end of a scope (cancelled or past its
// deadline).
bool IsScopeEnd(const Error& err);

class AgentTokenSource {
 public:
  // Reads the stored sign-in, refreshing it when needed.
  using LoadFn = std::function<Result<auth::Credentials>(const Context&)>;
  // The current wall-clock time.
  using ClockFn = std::function<Time()>;

  // Starts with `seed` (the record loaded at start), so the first calls reuse
  // its token. A null `clock` is Time::Now.
  AgentTokenSource(auth::Credentials seed, LoadFn load, ClockFn clock = nullptr);

  // A usable access token. Failures: ErrRefreshBackoff wrapped as "<it>
  // until <next attempt, RFC 3339 UTC>" without a load while holding back;
  // "refresh agent credentials: %w" around a failed load (a load that gives
  // an empty token fails with "empty access token").
  Result<std::string> Token(const Context& ctx);

 private:
  std::mutex mu_;
  auth::Credentials creds_;
  LoadFn load_;
  ClockFn clock_;
  std::optional<Time> next_attempt_;
  std::chrono::nanoseconds retry_delay_{0};
};

// Logs a token failure of a caller as WARN `msg` with `attr` (when given)
// and `err` last; logs nothing when the error is or wraps ErrRefreshBackoff
// or the end of a scope.
void LogAgentCredentialError(std::string_view msg, const Error& err,
                             const std::optional<log::Attr>& attr = std::nullopt);

}  // namespace tv::agent

#endif  // TOLVENAR_AGENT_TOKEN_SOURCE_H_
