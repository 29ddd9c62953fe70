#include "cli/command_support.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "cli/print.h"
#include "core/env.h"
#include "core/files.h"
#include "core/sync.h"
#include "core/text.h"

namespace tv::cli {

std::optional<int> parseCommandFlags(FlagSet& flags, const std::vector<std::string>& args) {
  Status st = flags.Parse(args);
  if (st) return std::nullopt;
  return Is(st.error(), ErrHelp()) ? helpShown() : 2;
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
    printTo(stderr, "error: {}\n", EscapeControls(reauth->Message()));
    return;
  }
  if (const auto* unsafe = As<auth::UnsafeCredentialsDirError>(err)) {
    printTo(stderr, "error: the stored sign-in cannot be used safely: {}\n", EscapeControls(unsafe->Message()));
    return;
  }
  printTo(stderr, "error: not logged in ({})\nRun 'tolvenar auth login' first.\n", EscapeControls(err.Message()));
}

int failWith(const Error& err) {
  printTo(stderr, "error: {}\n", EscapeControls(err.Message()));
  return 1;
}

SignalScope::SignalScope(const Context& parent, Hangup hangup) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  if (hangup == Hangup::kEnds) {
    // A blocked signal is queued even when its action is to ignore it: a
    // run started to outlive its terminal (nohup) keeps SIGHUP out of the set.
    struct sigaction now {};
    if (::sigaction(SIGHUP, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) sigaddset(&set_, SIGHUP);
  }
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  sig_fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (sig_fd_ < 0 || stop_fd_ < 0) {
    // Without a watcher the signals keep their default action.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    return;
  }
  watcher_ = Spawn([this] {
    pollfd fds[2] = {{sig_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        if (::read(sig_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        caught_.store(static_cast<int>(info.ssi_signo));
        cancel_();
        return;
      }
    }
  });
}

SignalScope::~SignalScope() { Release(); }

void SignalScope::Release() {
  if (released_) return;
  released_ = true;
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  if (watcher_.joinable()) watcher_.join();
  if (sig_fd_ >= 0) ::close(sig_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  cancel_();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int SignalScope::EndAsInterrupted() {
  const int signo = Caught();
  if (signo == 0) {
    Release();
    return 1;
  }
  // What is still buffered goes out now; an output gone with the terminal
  // fails here without a word, which changes nothing of the state kept.
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  ::sigaction(signo, &by_default, nullptr);
  Release();
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signo);
  return 128 + signo;
}

Context platformCall() { return Context(); }

namespace {

// Whether everything written to `stream` (named `name` in the error) went
// out: flushed now, and no earlier write failed.
Status streamWritten(FILE* stream, const char* name) {
  // errno as the command left it: the reason of its last failed call, which
  // is the write when the stream's error flag says one failed and nothing
  // failed after it.
  const int earlier = errno;
  errno = 0;
  if (std::fflush(stream) != 0) return Fail(Error::Make<PathError>("write", name, errno != 0 ? errno : EIO));
  if (!std::ferror(stream)) return Ok();
  return Fail(Error::Make<PathError>("write", name, earlier != 0 ? earlier : EIO));
}

}  // namespace

Status usageShown(FILE* err) { return streamWritten(err, "standard error"); }

int helpShown() { return usageShown(stderr) ? 0 : 1; }

Status finishStandardOutput() { return streamWritten(stdout, "standard output"); }

}  // namespace tv::cli
