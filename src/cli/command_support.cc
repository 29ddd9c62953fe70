#include "cli/command_support.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/env.h"
#include "core/files.h"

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

Context platformCall() { return Context(); }

Status finishStandardOutput() {
  // errno as the command left it: the reason of its last failed call, which
  // is the write when the stream's error flag says one failed and nothing
  // failed after it.
  const int earlier = errno;
  errno = 0;
  if (std::fflush(stdout) != 0) return Fail(Error::Make<PathError>("write", "standard output", errno));
  if (!std::ferror(stdout)) return Ok();
  return Fail(Error::Make<PathError>("write", "standard output", earlier != 0 ? earlier : EIO));
}

}  // namespace tv::cli
