// One granted claim run from start to end under a lease.
//
// While the claim runner works, a heartbeat task renews the lease. A lease
// the server says is gone (409), or one that could not be renewed for longer
// than the lease horizon, cancels the run's scope at once, so the work stops
// promptly; such a run ends as a failure. A failed run is abandoned: nothing
// is sent to the server, the lease lapses and the server re-queues the
// transfer. Only a run that succeeded is reported complete.

#ifndef TOLVENAR_AGENT_CLAIM_RUN_H_
#define TOLVENAR_AGENT_CLAIM_RUN_H_

#include <chrono>
#include <functional>

#include "agent/config.h"
#include "api/agent_calls.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::agent {

// "transfer already finalized by an earlier attempt": the work found the
// transfer completed on the server; no completion may be sent.
const Error& ErrFinalizedEarlier();

// Carries out a claim under the run's scope; no error means it may be completed.
using ClaimRunner = std::function<Status(const Context& ctx, const api::ClaimResponse& claim)>;

// The lease heartbeat's timing for a lease `left` ahead: the interval is a
// third of it, at least `floor` (5 s when `floor` is 0 or less); the horizon
// is `left`, at least three intervals.
struct LeaseTiming {
  std::chrono::nanoseconds interval;
  std::chrono::nanoseconds horizon;
};
LeaseTiming LeaseTimingFor(std::chrono::nanoseconds left, std::chrono::nanoseconds floor);

// Runs `claim` with `runner` and reports it complete when it succeeded (see
// the file comment). Everything it learns is logged; it returns once the
// work has ended and the completion, if any, has been answered. The
// completion goes out under `ctx`, the loop's scope.
void RunClaim(const Context& ctx, const ClaimRunner& runner, const AgentConfig& config,
              const api::ClaimResponse& claim);

}  // namespace tv::agent

#endif  // TOLVENAR_AGENT_CLAIM_RUN_H_
