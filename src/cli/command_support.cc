#include "cli/command_support.h"

#include <fmt/format.h>

#include "core/env.h"

namespace tv::cli {

std::optional<int> parseCommandFlags(FlagSet& flags, const std::vector<std::string>& args) {
  Status st = flags.Parse(args);
  if (st) return std::nullopt;
  return Is(st.error(), ErrHelp()) ? 0 : 2;
}

std::string defaultDataServer(const Result<auth::Credentials>& loaded) {
  return ChooseServerURL({loaded ? std::string_view(loaded->server_url) : "", EnvOrDefault("TOLVENAR_SERVER", "")});
}

void printAuthError(const Error& err) {
  if (const auto* reauth = As<auth::ReauthRequiredError>(err)) {
    fmt::print(stderr, "error: {}\n", reauth->Message());
    return;
  }
  fmt::print(stderr, "error: not logged in ({})\nRun 'tolvenar auth login' first.\n", err.Message());
}

int failWith(const Error& err) {
  fmt::print(stderr, "error: {}\n", err.Message());
  return 1;
}

}  // namespace tv::cli
