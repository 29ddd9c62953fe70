/*
 * Spawns a program with its three standard streams on pipes, feeds and drains them in one poll
 * loop, and then reaps the child. The program is looked up and its environment built before the
 * spawn; the parent then drops its copies of the child's pipe ends, without which the output would
 * never end. One deadline covers both the loop and the wait for the exit, and passing it kills the
 * child's whole process group.
 */
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tv::testing {
namespace {

// Closes its descriptor on destruction.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  // Safe to repeat: -1 marks a closed end, which is also how the poll loop knows what is left to
  // serve.
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads errno, so it must be called before anything else can change it.
Error Errno(const char* what) { return Errorf("{}: {}", what, std::strerror(errno)); }

// Close-on-exec keeps the parent's ends out of the child; the dup2 copies on 0, 1 and 2 do not
// inherit the flag. A child that held the write end of its own stdin would never see it end.
Status MakePipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errno("pipe2"));
  read_end->fd = fds[0];
  write_end->fd = fds[1];
  return Ok();
}

// A changed name is dropped from the inherited list first, so it cannot appear twice: with A=1
// inherited and A set to 2, only A=2 is passed, and with std::nullopt no A at all.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (!changes.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The program `name` runs: `name` itself when it holds a slash, else the
// first executable file of that name in the directories of `path`.
Result<std::string> FindProgram(const std::string& name, std::string_view path) {
  if (name.find('/') != std::string::npos) return name;
  while (!path.empty()) {
    // For "/a::/b" the rounds give "/a", then an empty name, which is skipped rather than read as
    // the current directory, then "/b". With no colon left, the rest is the last directory.
    size_t colon = std::min(path.find(':'), path.size());
    std::string dir(path.substr(0, colon));
    path.remove_prefix(std::min(colon + 1, path.size()));
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return Fail(Errorf("{} not found: scripts/deps.sh installs it", name));
}

// The pointers lead into `strings`, which must outlive them and stay unchanged; the null at the
// end is what exec needs.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<RunResult> RunProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return Fail("run process: empty argument vector");
  std::string path_var;
  if (auto it = options.env.find("PATH"); it != options.env.end()) {
    path_var = it->second.value_or("");
  } else if (const char* p = std::getenv("PATH")) {
    path_var = p;
  }
  TV_ASSIGN_OR_RETURN(std::string program, FindProgram(argv[0], path_var));
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  TV_RETURN_IF_ERROR(MakePipe(&in_r, &in_w));
  TV_RETURN_IF_ERROR(MakePipe(&out_r, &out_w));
  TV_RETURN_IF_ERROR(MakePipe(&err_r, &err_w));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);

  // The child starts with default signal handling and an empty mask, whatever
  // the test process changed, in a process group of its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group numbered like the child's pid, so that kill with -pid also reaches
  // the processes it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> c_args = CStrings(args);
  std::vector<char*> c_env = CStrings(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("spawn {}: {}", argv[0], std::strerror(rc)));
  in_r.Close();
  out_w.Close();
  err_w.Close();

  // Writes to a child that stopped reading must fail with EPIPE, not kill us.
  ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
  // A SIGPIPE from a write goes to the writing thread, so blocking it in this thread is enough.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  RunResult result;
  size_t written = 0;
  if (options.stdin_text.empty()) in_w.Close();
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Ends when both outputs are closed, not when the child exits: a descendant that keeps one open
  // holds the loop until the deadline.
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    // After a timeout or EINTR no `revents` is set, so the round does nothing and the next one
    // checks the deadline again.
    if (::poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_w.fd) {
        // The write takes only what fits: of 100000 bytes a pipe with room for 65536 takes at most
        // that many, and the rest follows in later rounds while output is still drained, so
        // neither side blocks the other.
        ssize_t w = ::write(in_w.fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing after the last byte gives the child its end of input; an error such as EPIPE
        // closes too, and the output is still read.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.stdin_text.size()) in_w.Close();
        continue;
      }
      Fd& src = fds[i].fd == out_r.fd ? out_r : err_r;
      std::string& dst = fds[i].fd == out_r.fd ? result.out : result.err;
      char buf[16384];
      ssize_t r = ::read(src.fd, buf, sizeof buf);
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        src.Close();
      }
    }
  }
  in_w.Close();
  // Consume a SIGPIPE that our writes raised before unblocking it.
  timespec zero{};
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

  // The child may outlive its closed pipes: wait for it until the deadline.
  int status = 0;
  while (true) {
    // After a timeout the group has had SIGKILL, so the wait may block; before that it polls, so
    // that the deadline can still be seen.
    pid_t w = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (w == 0 && std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
    } else if (w == 0) {
      ::usleep(1000);
    }
  }
  // A child ended by a signal keeps `exit_code` at -1. One that exited with 0 while a descendant
  // held a pipe until the deadline has 0 and `timed_out` together, so callers must check both.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace tv::testing
