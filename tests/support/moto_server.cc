#include "support/moto_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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

// A port that was free a moment ago (the kernel's pick for port 0).
Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Errorf("bind: {}", std::strerror(err)));
  return static_cast<int>(ntohs(addr.sin_port));
}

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

Result<std::unique_ptr<MotoServer>> MotoServer::Start() {
  TV_ASSIGN_OR_RETURN(int port, FreePort());
  std::string port_text = std::to_string(port);

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("AWS_") || kv.starts_with("S3_UPLOAD_PART_MIN_SIZE=")) continue;
    env_store.emplace_back(kv);
  }
  env_store.push_back("S3_UPLOAD_PART_MIN_SIZE=" + std::to_string(kMinPartSize));
  env_store.push_back("AWS_ACCESS_KEY_ID=testing");
  env_store.push_back("AWS_SECRET_ACCESS_KEY=testing");
  env_store.push_back("AWS_DEFAULT_REGION=us-east-1");
  std::vector<char*> envp;
  for (std::string& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  // `python -m moto.server -H 127.0.0.1 -p <port>`, but asking the kernel
  // first to end the server with SIGTERM when this process goes away, so a
  // crashed test run leaves no server behind.
  static constexpr char kScript[] =
      "import ctypes, os, signal, sys\n"
      "ctypes.CDLL(None).prctl(1, signal.SIGTERM)\n"  // PR_SET_PDEATHSIG
      "if os.getppid() != int(sys.argv[1]): sys.exit(0)\n"
      "from moto.server import main\n"
      "main(sys.argv[2:])\n";
  const std::string python = ServerPython();
  std::vector<std::string> args = {python, "-c",        kScript, std::to_string(::getpid()),
                                   "-H",   "127.0.0.1", "-p",    port_text};
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The server's chatter goes to /dev/null, not into the test output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return Fail(Errorf("start moto server with {}: {} (scripts/deps.sh installs it)", python, std::strerror(rc)));

  std::unique_ptr<MotoServer> server(new MotoServer(pid, port));
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(2);
  http::Client client(opts);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      server->pid_ = -1;
      return Fail(Errorf("moto server ({}) exited early (status {}): scripts/deps.sh installs moto", python, status));
    }
    http::Request req;
    req.url = server->endpoint() + "/";
    if (auto resp = client.Do(Context(), req); resp && resp->status > 0) return server;
    if (std::chrono::steady_clock::now() > deadline) return Fail(Error("moto server did not answer within 60 s"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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
