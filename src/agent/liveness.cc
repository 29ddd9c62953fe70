/*
 * Runs the background thread that sends endpoint heartbeats under its own cancellable scope,
 * taking a token anew for each beat. Stop cancels that scope and then joins.
 */
#include "agent/config.h"

#include "api/agent_calls.h"
#include "core/log.h"
#include "core/sync.h"

namespace tv::agent {
namespace {

void Beat(const Context& ctx, const AgentConfig& config) {
  auto token = config.AccessToken(ctx);
  Status sent =
      token ? api::HeartbeatEndpoint(ctx, config.server_url, *token, config.endpoint_id) : Status(Fail(token.error()));
  if (sent || ctx.Done() || Is(sent.error(), ErrRefreshBackoff())) return;
  log::Default()->Warn("endpoint heartbeat failed; will retry", {log::Attr("err", sent.error())});
}

}  // namespace

EndpointLiveness::EndpointLiveness(const Context& parent, const AgentConfig& config) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  cancel_ = cancel;
  thread_ = Spawn([ctx = ctx, config] {
    // The timer starts before the first beat, so with a 20 s period a 3 s beat leaves 17 s to
    // wait.
    FixedRateTimer timer(config.endpoint_heartbeat);
    Beat(ctx, config);
    while (timer.Wait(ctx)) Beat(ctx, config);
  });
}

void EndpointLiveness::Stop() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tv::agent
