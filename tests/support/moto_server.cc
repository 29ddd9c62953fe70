#include "support/moto_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/http.h"

extern char** environ;

namespace tv::testing {
namespace {

// Stops and reaps `pid`: SIGTERM, and SIGKILL when it is still there after `grace`.
void Stop(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The Python of the project's virtual environment, where scripts/deps.sh puts
// moto (or finds it among the system's packages). Without it, python3 from
// PATH, said once on stderr.
std::string ServerPython() {
  static constexpr char kVenvPython[] = TV_SOURCE_DIR "/build/venv/bin/python";
  if (::access(kVenvPython, X_OK) == 0) return kVenvPython;
  static std::once_flag warned;
  std::call_once(warned, [] {
    std::fprintf(stderr, "moto server: %s not found (scripts/deps.sh installs it); trying python3 from PATH\n",
                 kVenvPython);
  });
  return "python3";
}

}  // namespace

Result<std::unique_ptr<MotoServer>> MotoServer::Start(int min_part_size) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("AWS_") || kv.starts_with("S3_UPLOAD_PART_MIN_SIZE=")) continue;
    env_store.emplace_back(kv);
  }
  env_store.push_back("S3_UPLOAD_PART_MIN_SIZE=" + std::to_string(min_part_size));
  env_store.push_back("AWS_ACCESS_KEY_ID=testing");
  env_store.push_back("AWS_SECRET_ACCESS_KEY=testing");
  env_store.push_back("AWS_DEFAULT_REGION=us-east-1");
  std::vector<char*> envp;
  for (std::string& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The server binds port 0 itself and writes the port it got on stdout, so
  // no other listener can take the port between its choice and the bind
  // (a port picked here and handed over could be, and a readiness probe
  // would then take that listener's answers for the server's). The kernel is
  // asked first to end the server with SIGTERM when this process goes away,
  // so a crashed test run leaves no server behind.
  static constexpr char kScript[] =
      "import ctypes, os, signal, sys, threading\n"
      "ctypes.CDLL(None).prctl(1, signal.SIGTERM)\n"  // PR_SET_PDEATHSIG
      "if os.getppid() != int(sys.argv[1]): sys.exit(0)\n"
      "from moto.moto_server.threaded_moto_server import ThreadedMotoServer\n"
      "server = ThreadedMotoServer('127.0.0.1', 0, verbose=False)\n"
      "server.start()\n"
      "print(server.get_host_and_port()[1], flush=True)\n"
      "threading.Event().wait()\n";
  const std::string python = ServerPython();
  std::vector<std::string> args = {python, "-c", kScript, std::to_string(::getpid())};
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  // The server's chatter goes to /dev/null, not into the test output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Fail(Errorf("start moto server with {}: {} (scripts/deps.sh installs it)", python, std::strerror(rc)));
  }

  // Reads the port line; an end of file means the server exited first.
  std::unique_ptr<MotoServer> server(new MotoServer(pid, 0));
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::close(out[0]);
      return Fail(Error("moto server did not start within 60 s"));
    }
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(out[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      server->pid_ = -1;
      return Fail(Errorf("moto server ({}) exited early (status {}): scripts/deps.sh installs moto", python, status));
    }
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  server->port_ = std::atoi(line.c_str());
  if (server->port_ <= 0) return Fail(Errorf("moto server reported port \"{}\"", line.substr(0, line.find('\n'))));
  return server;
}

Result<MotoServer*> MotoServer::Shared() {
  static std::once_flag once;
  static std::unique_ptr<MotoServer> server;
  static std::optional<Error> error;
  std::call_once(once, [] {
    auto started = Start();
    if (started) {
      server = std::move(*started);
    } else {
      error = started.error();
    }
  });
  if (error) return Fail(*error);
  return server.get();
}

MotoServer::~MotoServer() {
  if (pid_ > 0) Stop(pid_, std::chrono::seconds(3));
}

std::string MotoServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

Status MotoServer::CreateBucket(const std::string& bucket) const {
  http::Request req;
  req.method = "PUT";
  req.url = endpoint() + "/" + bucket;
  TV_ASSIGN_OR_RETURN(http::Response resp, http::DefaultClient().Do(Context(), req));
  if (resp.status != 200) return Fail(Errorf("create bucket {}: HTTP {}", bucket, resp.status));
  return Ok();
}

}  // namespace tv::testing
