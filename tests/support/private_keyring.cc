/*
 * Runs a session bus and a keyring daemon under a scratch directory and drives them with
 * command-line tools. Start brings the bus up first, since the keyring daemon and the later tools
 * find it by the address it prints. Every program goes through Run, which points it at this bus
 * and these directories instead of the caller's session.
 */
#include "support/private_keyring.h"

#include <signal.h>
#include <sys/stat.h>

#include <vector>

#include "core/text.h"
#include "support/run_process.h"

namespace tv::testing {

namespace {

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kRoot = "/org/freedesktop/secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

}  // namespace

Result<std::unique_ptr<PrivateKeyring>> PrivateKeyring::Start() {
  std::unique_ptr<PrivateKeyring> k(new PrivateKeyring());
  const std::filesystem::path runtime = k->dir_.path() / "run";
  // The mode set next narrows the directory to its owner, as XDG asks of a runtime directory,
  // whatever the umask left.
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  std::filesystem::create_directories(k->dir_.path() / "data");
  // The daemon forks once it listens and prints its address and pid first.
  TV_ASSIGN_OR_RETURN(std::string printed,
                      k->Run({"dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1", "--print-pid=1",
                              "--address=unix:path=" + (k->dir_.path() / "bus").string()}));
  std::vector<std::string> lines = Split(std::string(TrimSpace(printed)), "\n");
  if (lines.size() != 2) return Fail("dbus-daemon printed " + Quote(printed));
  k->address_ = std::string(TrimSpace(lines[0]));
  // Known before the keyring daemon starts, so that the destructor ends the bus when that start
  // fails.
  k->bus_pid_ = std::stoi(lines[1]);
  // The keyring daemon forks too; its output is not waited for.
  TV_RETURN_IF_ERROR(
      k->Run({"sh", "-c", "exec gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1"}, "test"));
  return k;
}

PrivateKeyring::~PrivateKeyring() {
  // The pid is still -1 if Start failed early, and kill with -1 would signal every process it may.
  if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
}

// RunProcess reads until both output streams end, so a daemon that a program leaves behind must
// not keep them open.
Result<std::string> PrivateKeyring::Run(const std::vector<std::string>& argv, const std::string& stdin_text) const {
  RunOptions options;
  // Until Start has the address, the variable is removed, so that no program is handed the
  // caller's bus.
  options.env = {
      {"DBUS_SESSION_BUS_ADDRESS", address_.empty() ? std::nullopt : std::optional<std::string>(address_)},
      {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
      {"XDG_DATA_HOME", (dir_.path() / "data").string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
  };
  options.stdin_text = stdin_text;
  options.timeout = std::chrono::seconds(30);
  TV_ASSIGN_OR_RETURN(RunResult r, RunProcess(argv, options));
  if (r.timed_out || r.exit_code != 0) {
    return Fail(Errorf("{} ended with {}: {}", argv[0], r.exit_code, r.err));
  }
  return r.out;
}

Status PrivateKeyring::Store(const std::string& service, const std::string& account, const std::string& secret) const {
  // The secret travels on standard input and so stays out of the argument vector.
  TV_ASSIGN_OR_RETURN(
      std::string out,
      Run({"secret-tool", "store", "--label=test item", "service", service, "username", account}, secret));
  return Ok();
}

Status PrivateKeyring::LockLogin() const {
  TV_ASSIGN_OR_RETURN(std::string out,
                      Run({"gdbus", "call", "--session", "--dest", kService, "--object-path", kRoot, "--method",
                           "org.freedesktop.Secret.Service.Lock", std::string("['") + kLogin + "']"}));
  return Ok();
}

// A match shows in either list as a path such as /org/freedesktop/secrets/collection/login/1, so a
// locked item counts and one in another collection does not. Both names are pasted between single
// quotes, so they must not contain one.
Result<bool> PrivateKeyring::Holds(const std::string& service, const std::string& account) const {
  // SearchItems answers (unlocked, locked) object paths without a prompt.
  TV_ASSIGN_OR_RETURN(std::string out, Run({"gdbus", "call", "--session", "--dest", kService, "--object-path", kRoot,
                                            "--method", "org.freedesktop.Secret.Service.SearchItems",
                                            "{'service': '" + service + "', 'username': '" + account + "'}"}));
  return out.find(std::string(kLogin) + "/") != std::string::npos;
}

}  // namespace tv::testing
