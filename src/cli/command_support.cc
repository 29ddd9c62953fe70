#include "cli/command_support.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/env.h"
#include "core/files.h"
#include "core/timefmt.h"

namespace tv::cli {

std::optional<int> parseCommandFlags(FlagSet& flags, const std::vector<std::string>& args) {
  Status st = flags.Parse(args);
  if (st) return std::nullopt;
  return Is(st.error(), ErrHelp()) ? 0 : 2;
}

std::string defaultDataServer(const Result<auth::Credentials>& loaded) {
  return ChooseServerURL({loaded ? std::string_view(loaded->server_url) : "", EnvOrDefault("TOLVENAR_SERVER", "")});
}

std::string dataServerURL(std::string_view flag, const Result<auth::Credentials>& loaded) {
  return ChooseServerURL(
      {flag, loaded ? std::string_view(loaded->server_url) : "", EnvOrDefault("TOLVENAR_SERVER", "")});
}

void printAuthError(const Error& err) {
  if (const auto* reauth = As<auth::ReauthRequiredError>(err)) {
    fmt::print(stderr, "error: {}\n", reauth->Message());
    return;
  }
  if (const auto* unsafe = As<auth::UnsafeCredentialsDirError>(err)) {
    fmt::print(stderr, "error: the stored sign-in cannot be used safely: {}\n", unsafe->Message());
    return;
  }
  fmt::print(stderr, "error: not logged in ({})\nRun 'tolvenar auth login' first.\n", err.Message());
}

int failWith(const Error& err) {
  fmt::print(stderr, "error: {}\n", err.Message());
  return 1;
}

std::chrono::nanoseconds platformCallLimit() {
  auto parsed = ParseDuration(EnvOrDefault(kCallLimitEnv, ""));
  if (!parsed || parsed->count() <= 0) return kDefaultCallLimit;
  return *parsed;
}

Context platformCall() {
  // The scope lives as long as the call's expression holds it; its cancel
  // is not needed, as nothing else ends it early.
  return Context::WithTimeout(Context(), platformCallLimit()).first;
}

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
