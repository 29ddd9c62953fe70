// `tolvenar agent`: registers this machine as a client endpoint and runs the
// agent's poll loop in the foreground until SIGINT or SIGTERM (or, with
// -once, until it has done one piece of work).

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/claims.h"
#include "agent/loop.h"
#include "api/agent_calls.h"
#include "api/endpoint_identity.h"
#include "auth/credentials.h"
#include "cli/command_support.h"
#include "cli/frontends.h"
#include "cli/print.h"
#include "core/context.h"
#include "core/env.h"
#include "core/flags.h"
#include "core/sync.h"
#include "core/text.h"

namespace tv::cli {
int runAgentCommand(const std::vector<std::string>& args) {
  FlagSet flags("agent", ErrorHandling::kExitOnError);
  std::string server, name;
  std::chrono::nanoseconds poll{};
  bool once = false;
  flags.String(&server, "server", "", "Backend base URL (default: stored at login, then $TOLVENAR_SERVER)");
  flags.String(&name, "name", "", "Endpoint name to register (default: hostname)");
  flags.Duration(&poll, "poll", std::chrono::seconds(5), "Poll interval for assignable transfers");
  flags.Bool(&once, "once", false, "Claim and run at most one transfer, then exit (testing/demo)");
  // The parser's verdict (0 for help, 2 for a rejected flag) is returned,
  // not the process ended by it; help, shown on standard error, is then
  // helpShown().
  int parse_exit = 2;
  flags.SetExit([&parse_exit](int status) { parse_exit = status; });
  if (!flags.Parse(args)) return parse_exit == 0 ? helpShown() : parse_exit;
  if (flags.NArg() > 0) {
    printTo(stderr, "error: unexpected argument {}: agent has no subcommands; run 'tolvenar agent --help' for flags\n",
            Quote(flags.Args()[0]));
    return 2;
  }
  if (poll.count() <= 0) {
    printTo(stderr, "error: -poll must be greater than zero\n");
    return 2;
  }
  // Before anything can start a thread, so that every thread leaves the two
  // signals to the scope's watcher.
  SignalScope scope{Context()};
  auto loaded = auth::LoadAndRefreshCredentials(Context());
  if (!loaded) {
    printAuthError(loaded.error());
    return 1;
  }
  server = ChooseServerURL({server, loaded->server_url, EnvOrDefault("TOLVENAR_SERVER", "")});
  const std::string endpoint_name = api::EndpointName(name);

  auto endpoint = api::RegisterEndpoint(scope.ctx(), server, loaded->access_token, endpoint_name, api::kAgentVersion,
                                        api::EndpointPlatform());
  if (!endpoint) {
    printTo(stderr, "register endpoint: {}\n", EscapeControls(endpoint.error().Message()));
    return 1;
  }
  printTo(stdout, "Agent registered as {} (endpoint {}) on {}\n", Quote(endpoint_name), EscapeControls(endpoint->id),
          server);
  std::fflush(stdout);

  agent::AgentConfig config;
  config.server_url = server;
  config.endpoint_id = endpoint->id;
  config.poll = poll;
  config.once = once;
  config.tokens = std::make_shared<agent::AgentTokenSource>(
      *loaded, [](const Context& ctx) { return auth::LoadAndRefreshCredentials(ctx); });
  agent::RunAgentLoop(
      scope.ctx(),
      [config](const Context& ctx, const api::ClaimResponse& claim) { return agent::ExecuteClaim(ctx, config, claim); },
      config);
  std::fputs("Agent stopped.\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace tv::cli
