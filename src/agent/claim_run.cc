/*
 * Runs one claim with two threads sharing a cancellable scope: the caller's thread does the work
 * while a second one renews the lease. The heartbeat can cancel the work, and the end of the work
 * stops the heartbeat. RunClaim joins the heartbeat before it judges the result, and completion is
 * sent only for a success reached while the scope was still live.
 */
#include "agent/claim_run.h"

#include <algorithm>
#include <thread>

#include "core/log.h"
#include "core/sync.h"

namespace tv::agent {
namespace {

constexpr std::chrono::seconds kDefaultFloor{5};

// Used for the log line alone; a claim with no target or a kind that isn't text gives "".
std::string DeliveryKind(const api::ClaimResponse& claim) {
  if (!claim.delivery_target) return "";
  auto it = claim.delivery_target->find("kind");
  if (it == claim.delivery_target->end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

// Renews the lease until the run's scope ends, cancelling the run when the
// lease is lost or cannot be vouched for any longer.
void HeartbeatLoop(const Context& ctx, const CancelFunc& cancel_run, const AgentConfig& config,
                   const api::ClaimResponse& claim) {
  const auto left = claim.lease_expires_at.Sub(Time::Now());
  const LeaseTiming timing = LeaseTimingFor(left, config.min_heartbeat);
  // The grant itself counts as the first renewal, so the horizon runs from here if no heartbeat
  // ever succeeds.
  Clock::time_point last_success = Clock::now();
  FixedRateTimer timer(timing.interval);
  auto log = log::Default();
  while (timer.Wait(ctx)) {
    auto token = config.AccessToken(ctx);
    // A missing token becomes an ordinary heartbeat error, so it counts against the horizon like a
    // failed call.
    Result<bool> alive = token
                             ? api::HeartbeatClaim(ctx, config.server_url, *token, claim.transfer_id, claim.claim_token)
                             : Result<bool>(Fail(token.error()));
    if (alive && *alive) {
      last_success = Clock::now();
      continue;
    }
    // The call succeeded but answered false: the lease is gone, and waiting for the horizon would
    // be pointless.
    if (alive) {
      log->Warn("lease lost; cancelling run", {log::Attr("transfer", claim.transfer_id)});
      cancel_run();
      return;
    }
    // Once the scope has ended, an error needs neither a warning nor a cancel.
    if (ctx.Done()) return;
    if (Clock::now() - last_success > timing.horizon) {
      log->Warn("heartbeat failing past lease horizon; cancelling run to avoid double delivery",
                {log::Attr("transfer", claim.transfer_id), log::Attr("err", alive.error())});
      cancel_run();
      return;
    }
    // Backoff is left out of the log, yet it does not reset `last_success`.
    if (!Is(alive.error(), ErrRefreshBackoff())) {
      log->Warn("heartbeat error", {log::Attr("transfer", claim.transfer_id), log::Attr("err", alive.error())});
    }
  }
}

}  // namespace

const Error& ErrFinalizedEarlier() {
  static const Error err("transfer already finalized by an earlier attempt");
  return err;
}

// With 60 s left and a 5 s floor this gives 20 s and 60 s; with 9 s left, 5 s and 15 s. A lease
// already past gives a negative `left`, and the floor then sets both values.
LeaseTiming LeaseTimingFor(std::chrono::nanoseconds left, std::chrono::nanoseconds floor) {
  if (floor.count() <= 0) floor = kDefaultFloor;
  std::chrono::nanoseconds interval = std::max(left / 3, floor);
  std::chrono::nanoseconds horizon = std::max(left, interval * 3);
  return {interval, horizon};
}

void RunClaim(const Context& ctx, const ClaimRunner& runner, const AgentConfig& config,
              const api::ClaimResponse& claim) {
  auto [run_ctx, cancel_run] = Context::WithCancel(ctx);
  std::thread heartbeat = Spawn([run_ctx = run_ctx, cancel_run = cancel_run, config, claim] {
    HeartbeatLoop(run_ctx, cancel_run, config, claim);
  });
  auto log = log::Default();
  log->Info("running transfer", {log::Attr("transfer", claim.transfer_id), log::Attr("kind", DeliveryKind(claim))});
  Status result;
  // An exception must not leave this function here: destroying the heartbeat thread while it is
  // still joinable would terminate the process.
  try {
    result = runner(run_ctx, claim);
  } catch (...) {
    result = Fail("claim runner: unexpected exception");
  }
  // The run may have been cancelled by the heartbeat while the work
  // finished: a lost lease is never completed.
  if (result && run_ctx.Done()) result = Fail(run_ctx.Cause().value_or(ErrCanceled()));
  // Must follow the check above, because from here on the run's scope is done for successful runs
  // too. It must also precede the join, since the heartbeat loops until that scope ends.
  cancel_run();
  heartbeat.join();
  if (!result && Is(result.error(), ErrFinalizedEarlier())) {
    log->Info("transfer was already completed by an earlier attempt", {log::Attr("transfer", claim.transfer_id)});
    return;
  }
  if (!result) {
    log->Error("transfer failed; abandoning claim (reaper will re-queue)",
               {log::Attr("transfer", claim.transfer_id), log::Attr("err", result.error())});
    return;
  }
  auto token = config.AccessToken(ctx);
  if (!token) {
    log->Error("load agent credentials failed; claim completion deferred",
               {log::Attr("transfer", claim.transfer_id), log::Attr("err", token.error())});
    return;
  }
  if (Status done = api::CompleteClaim(ctx, config.server_url, *token, claim.transfer_id, claim.claim_token); !done) {
    log->Error("complete failed", {log::Attr("transfer", claim.transfer_id), log::Attr("err", done.error())});
    return;
  }
  log->Info("transfer complete", {log::Attr("transfer", claim.transfer_id)});
}

}  // namespace tv::agent
