/*
 * Runs poll cycles on the calling thread until the scope ends or a cycle satisfies `once`. A cycle
 * answers browse requests, polls for transfers, drops the poisoned ones through ScreenAssignable,
 * then claims and runs the rest in turn. AgentLoopState outlives the cycles and carries the
 * poisoned and already warned transfers from one to the next.
 */
#include "agent/loop.h"

#include "agent/browse.h"

namespace tv::agent {
namespace {

// One cycle; true when `once` is satisfied.
bool Cycle(const Context& ctx, const ClaimRunner& runner, const AgentConfig& config, AgentLoopState& state) {
  auto log = log::Default();
  auto browsed = ProcessBrowseRequests(ctx, config);
  if (!browsed && !Is(browsed.error(), ErrRefreshBackoff())) {
    log->Warn("filesystem browse poll failed; will retry", {log::Attr("err", browsed.error())});
  }

  // Stays empty when the token or the poll fails, so the claim loop is skipped but the browse
  // result still counts for `once`.
  std::vector<api::AssignableTransfer> assignable;
  if (auto token = config.AccessToken(ctx); !token) {
    LogAgentCredentialError("load agent credentials failed; will retry", token.error());
  } else if (auto polled = api::PollAssignable(ctx, config.server_url, *token, config.endpoint_id); !polled) {
    log->Warn("poll failed; will retry", {log::Attr("err", polled.error())});
  } else {
    assignable = *std::move(polled);
  }

  for (const api::AssignableTransfer& t : ScreenAssignable(assignable, state)) {
    // Taken anew for each transfer, because the claim run before it may have outlasted the
    // previous token.
    auto token = config.AccessToken(ctx);
    if (!token) {
      LogAgentCredentialError("load agent credentials failed; claim deferred", token.error(),
                              log::Attr("transfer", t.id));
      continue;
    }
    auto claim = api::ClaimTransfer(ctx, config.server_url, *token, t.id, config.endpoint_id);
    // Tested before the general failure below, which leaves the transfer eligible for another
    // claim on a later cycle.
    if (!claim && As<api::ClaimContractError>(claim.error()) != nullptr) {
      state.poisoned.insert(t.id);
      state.logger->Error(
          "claim response violates the wire contract; not retrying this transfer (a credential was already minted "
          "for it)",
          {log::Attr("transfer", t.id), log::Attr("err", claim.error())});
      continue;
    }
    if (!claim) {
      log->Warn("claim failed", {log::Attr("transfer", t.id), log::Attr("err", claim.error())});
      continue;
    }
    if (!claim->has_value()) continue;  // another endpoint holds it
    RunClaim(ctx, runner, config, **claim);
    // Reached whatever the outcome of the run, so a failed claim also satisfies `once`.
    if (config.once) return true;
  }
  return config.once && browsed && *browsed > 0;
}

}  // namespace

std::vector<api::AssignableTransfer> ScreenAssignable(const std::vector<api::AssignableTransfer>& assignable,
                                                      AgentLoopState& state) {
  std::vector<api::AssignableTransfer> kept;
  for (const api::AssignableTransfer& t : assignable) {
    if (!state.poisoned.contains(t.id)) {
      kept.push_back(t);
      continue;
    }
    // insert reports true only for a new id, which limits the warning to one per transfer.
    if (state.warned.insert(t.id).second) {
      state.logger->Warn(
          "skipping transfer: its claim response broke the wire contract, and re-claiming would spend another "
          "unrevocable write credential on the same permanent failure",
          {log::Attr("transfer", t.id), log::Attr("type", t.type)});
    }
  }
  return kept;
}

void RunAgentLoop(const Context& ctx, const ClaimRunner& runner, const AgentConfig& config) {
  EndpointLiveness liveness(ctx, config);
  FixedRateTimer timer(config.poll);
  AgentLoopState state;
  for (;;) {
    // The first cycle runs before any wait, so polling begins at once.
    if (Cycle(ctx, runner, config, state)) break;
    if (!timer.Wait(ctx)) break;
  }
  liveness.Stop();
}

}  // namespace tv::agent
