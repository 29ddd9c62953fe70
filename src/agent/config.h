// The endpoint agent's settings and the fixed-rate wait its loops share.

#ifndef TOLVENAR_AGENT_CONFIG_H_
#define TOLVENAR_AGENT_CONFIG_H_

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent/token_source.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::agent {

// Built once by the agent command and handed by value to the loop, the
// liveness task, every claim run and every browse request.
struct AgentConfig {
  std::string server_url;
  std::string endpoint_id;
  std::chrono::nanoseconds poll = std::chrono::seconds(5);  // between poll cycles
  bool once = false;                                        // end after one piece of work
  std::chrono::nanoseconds endpoint_heartbeat = std::chrono::seconds(20);
  std::shared_ptr<AgentTokenSource> tokens;
  // Lower bound of a claim's lease-heartbeat interval; 0 or less: 5 s.
  std::chrono::nanoseconds min_heartbeat{0};

  // The shared source's token; every step calls it right before its call.
  Result<std::string> AccessToken(const Context& ctx) const { return tokens->Token(ctx); }
};

// Ticks at start + k * period. Ticks are not stored up: a wait that begins
// after one or more ticks fell due returns at once, and the next wait is for
// the first tick after that moment.
class FixedRateTimer {
 public:
  explicit FixedRateTimer(std::chrono::nanoseconds period)
      : period_(std::chrono::duration_cast<Clock::duration>(period)), next_(Clock::now() + period_) {}

  // Waits for the next tick; false when the scope ended first.
  bool Wait(const Context& ctx) {
    const Clock::time_point now = Clock::now();
    if (now < next_ && !ctx.SleepUntil(next_)) return false;
    if (ctx.Done()) return false;
    const Clock::time_point after = std::max(now, next_);
    while (next_ <= after) next_ += period_;
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// The task that keeps the endpoint marked alive: one beat at once, then one
// per `endpoint_heartbeat` until stopped. A failed beat is logged as WARN
// "endpoint heartbeat failed; will retry" (nothing while the token source
// holds back or once the task's scope has ended); nothing ends the task but
// Stop or the end of the parent scope.
class EndpointLiveness {
 public:
  EndpointLiveness(const Context& parent, const AgentConfig& config);
  ~EndpointLiveness() { Stop(); }
  EndpointLiveness(const EndpointLiveness&) = delete;
  EndpointLiveness& operator=(const EndpointLiveness&) = delete;

  // Cancels the task (a beat in flight too) and returns once it has ended.
  void Stop();

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace tv::agent

#endif  // TOLVENAR_AGENT_CONFIG_H_
