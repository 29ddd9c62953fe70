// The endpoint agent's poll loop.
//
// Each cycle answers the server's pending browse requests, then polls the
// transfers made assignable to this endpoint and claims and runs them one at
// a time, in the server's order. Beside the loop the liveness task keeps the
// endpoint marked alive. Nothing that happens in a cycle ends the loop:
// failures are logged and the work is tried again on a later tick. A claim
// whose response broke the wire contract poisons its transfer for the rest
// of the process (each claim mints another credential that cannot be
// revoked).

#ifndef TOLVENAR_AGENT_LOOP_H_
#define TOLVENAR_AGENT_LOOP_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/claim_run.h"
#include "agent/config.h"
#include "api/agent_calls.h"
#include "core/context.h"
#include "core/log.h"

namespace tv::agent {

// What the loop remembers while it runs; never stored.
struct AgentLoopState {
  std::set<std::string> warned;    // transfers already named in a "skipping transfer" warning
  std::set<std::string> poisoned;  // transfers whose claim response broke the wire contract
  std::shared_ptr<log::Logger> logger = log::Default();
};

// `assignable` without the poisoned transfers, in the server's order; the
// first time a poisoned transfer is dropped it is warned about.
std::vector<api::AssignableTransfer> ScreenAssignable(const std::vector<api::AssignableTransfer>& assignable,
                                                      AgentLoopState& state);

// Runs cycles until the scope ends, or with `once` until one granted claim
// has run or one cycle reported a browse completion. The scope is looked at
// only between cycles: a cycle under way runs on with failing calls.
void RunAgentLoop(const Context& ctx, const ClaimRunner& runner, const AgentConfig& config);

}  // namespace tv::agent

#endif  // TOLVENAR_AGENT_LOOP_H_
