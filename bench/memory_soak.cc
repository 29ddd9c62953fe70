// tv-memory-soak: the daemon's memory across batches of transfers.
//
//   tv-memory-soak [--batches N] [--files K] [--size-mib M]
//                  [--daemon PATH] [--store PATH] [--work DIR] [--keep]
//
// Starts tv-fake-s3 --discard and the daemon binary (on a socket and HOME in
// a scratch directory), then runs N batches (default 20). A batch uploads K
// files of M MiB (default 4 x 1024) as K transfers started at once, waits for
// all of them, then downloads them again the same way. The source files are
// made with the store's synthetic pattern, so the downloads of the first
// batch are compared with their sources byte for byte.
//
// After each batch it prints the batch's upload and download wall times, the
// daemon's CPU time (user + system) per GiB moved in the batch, and its
// anonymous memory: RssAnon from /proc/<pid>/status, Anonymous and
// Private_Dirty from /proc/<pid>/smaps_rollup, its thread count, and the
// growth of RssAnon over batch 1. The last line is PASS or FAIL: whether
// RssAnon after the last batch is within 10 MiB of batch 1's. The exit status
// is 0 on PASS, 1 on FAIL and 2 when a transfer or a process fails. The
// memory figures hardly depend on the machine's load; the times do.
//
// Defaults for --daemon and --store are the binaries of this build; a
// --daemon wrapper must exec the binary, whose pid is the one measured. The
// scratch directory (default /tmp/tv-memory-soak-<pid>) is removed at the end
// unless --keep is given; it needs room for 2 x K x M MiB.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/frame.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1024 * 1024;
constexpr double kTargetMiB = 10.0;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tv-memory-soak: %s\n", what.c_str());
  std::exit(2);
}

struct Options {
  int batches = 20;
  int files = 4;
  int64_t size_mib = 1024;
  std::string daemon = TV_BINARY_PATH;
  std::string store = TV_FAKE_S3_PATH;
  fs::path work;
  bool keep = false;
};

// A positive whole number from the value of `flag`.
int64_t Positive(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < 1) Die(flag + " needs a positive whole number, not " + text);
  return n;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  o.work = fs::temp_directory_path() / fmt::format("tv-memory-soak-{}", ::getpid());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--batches") {
      o.batches = static_cast<int>(Positive(a, value()));
    } else if (a == "--files") {
      o.files = static_cast<int>(Positive(a, value()));
    } else if (a == "--size-mib") {
      o.size_mib = Positive(a, value());
    } else if (a == "--daemon") {
      o.daemon = value();
    } else if (a == "--store") {
      o.store = value();
    } else if (a == "--work") {
      o.work = value();
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      Die("usage: tv-memory-soak [--batches N] [--files K] [--size-mib M] [--daemon PATH] [--store PATH] "
          "[--work DIR] [--keep]");
    }
  }
  return o;
}

// A child process running `argv`, with `env` added to this one's
// environment, standard output to `out_fd` (or /dev/null when -1) and
// standard error to `err_path`. Killed with SIGKILL should this process die.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int out_fd,
            const fs::path& err_path) {
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (err_fd < 0 || null_fd < 0) Die("open " + err_path.string());
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(null_fd, 0);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    ::dup2(err_fd, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(err_fd);
  ::close(null_fd);
  return pid;
}

int RunToEnd(const std::vector<std::string>& argv, const fs::path& err_path) {
  const pid_t pid = Spawn(argv, {}, -1, err_path);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The kB figure of the line starting with `key` in a /proc file, in MiB.
double ProcField(const fs::path& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  }
  return -1;
}

struct Memory {
  double rss_anon = 0, anonymous = 0, private_dirty = 0, threads = 0;
};

Memory ReadMemory(pid_t pid) {
  const fs::path proc = fmt::format("/proc/{}", pid);
  Memory m;
  m.rss_anon = ProcField(proc / "status", "RssAnon:");
  m.threads = ProcField(proc / "status", "Threads:") * 1024.0;
  m.anonymous = ProcField(proc / "smaps_rollup", "Anonymous:");
  m.private_dirty = ProcField(proc / "smaps_rollup", "Private_Dirty:");
  return m;
}

// The user + system CPU seconds that process `pid` has spent so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A connection to the daemon's socket.
class Client {
 public:
  explicit Client(const fs::path& socket) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return;
      ::close(fd_);
      if (Clock::now() > deadline) Die("daemon did not listen on " + socket.string());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Client() { ::close(fd_); }

  void Send(const std::string& id, const std::string& type, const nlohmann::json& payload) {
    const nlohmann::json env = {{"id", id}, {"type", type}, {"ts", 0}, {"payload", payload}};
    if (auto st = tv::ipc::WriteFrame(fd_, tv::ipc::kFrameTypeMessage, env.dump()); !st) {
      Die("send " + type + ": " + st.error().Message());
    }
  }

  nlohmann::json Read() {
    auto f = tv::ipc::ReadFrame(fd_);
    if (!f) Die("read from daemon: " + f.error().Message());
    return nlohmann::json::parse(f->payload, nullptr, false);
  }

 private:
  int fd_ = -1;
};

// Starts one transfer per file and waits until each has completed.
void RunTransfers(Client& c, const std::string& endpoint, const std::string& direction, const std::string& tag,
                  const std::vector<fs::path>& paths, int64_t bytes) {
  std::set<std::string> open;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string id = fmt::format("{}-{}", tag, i);
    const nlohmann::json req = {
        {"transfer_id", id},
        {"direction", direction},
        {"endpoint", endpoint},
        {"bucket", "bench"},
        {"region", "us-east-1"},
        {"prefix", "soak/"},
        {"backend", "s3"},
        {"credentials", {{"access_key", "bench"}, {"secret_key", "bench-secret"}}},
        {"files", {{{"path", paths[i].string()}, {"size", bytes}, {"name", fmt::format("f{}", i)}}}},
    };
    c.Send("r-" + id, "transfer.start", req);
    open.insert(id);
  }
  while (!open.empty()) {
    const nlohmann::json m = c.Read();
    const std::string type = m.value("type", "");
    const std::string id = m.contains("payload") ? m["payload"].value("transfer_id", "") : "";
    if (type == "daemon.error") Die("daemon refused a start: " + m.dump());
    if (type == "transfer.failed") Die("transfer failed: " + m.dump());
    if (type == "transfer.complete") open.erase(id);
  }
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) {
      return false;
    }
  }
  return fa.eof() && fb.eof();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  const int64_t bytes = o.size_mib * kMiB;
  fs::create_directories(o.work / "src");
  fs::create_directories(o.work / "dl");
  fs::create_directories(o.work / "home");

  std::vector<fs::path> sources, downloads;
  for (int i = 0; i < o.files; ++i) {
    sources.push_back(o.work / "src" / fmt::format("f{}", i));
    downloads.push_back(o.work / "dl" / fmt::format("f{}", i));
    if (RunToEnd({o.store, "--write-synthetic", sources.back().string(), std::to_string(bytes)},
                 o.work / "synthetic.log") != 0) {
      Die("tv-fake-s3 --write-synthetic failed");
    }
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) Die("pipe");
  const pid_t store = Spawn({o.store, "--discard", "--bucket", "bench"}, {}, pipe_fds[1], o.work / "store.log");
  ::close(pipe_fds[1]);
  std::string endpoint;
  for (char ch; ::read(pipe_fds[0], &ch, 1) == 1 && ch != '\n';) endpoint += ch;
  if (endpoint.rfind("http://", 0) != 0) Die("store did not start: see " + (o.work / "store.log").string());

  const fs::path home = o.work / "home", socket = o.work / "d.sock";
  const pid_t daemon = Spawn({o.daemon, "daemon", "--socket", socket.string()},
                             {{"HOME", home.string()},
                              {"XDG_CONFIG_HOME", (home / ".config").string()},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}},
                             -1, o.work / "daemon.log");
  int failed = 0;
  {
    Client c(socket);
    std::printf("daemon %s (pid %d); store %s (tv-fake-s3 --discard)\n", o.daemon.c_str(), daemon, endpoint.c_str());
    std::printf("%d batches of %d x %lld MiB, each uploaded then downloaded; load at start: %s\n", o.batches, o.files,
                static_cast<long long>(o.size_mib), LoadAverage().c_str());
    const Memory idle = ReadMemory(daemon);
    std::printf("before batch 1: RssAnon %.1f MiB, threads %.0f\n", idle.rss_anon, idle.threads);
    std::printf("%5s %7s %7s %9s %12s %9s %13s %8s %8s  %s\n", "batch", "up_s", "down_s", "cpu_s/GiB", "RssAnon_MiB",
                "Anon_MiB", "PrivDirty_MiB", "growth", "threads", "load");
    std::optional<Memory> first;
    Memory last;
    double peak_growth = 0;
    for (int b = 1; b <= o.batches; ++b) {
      const double cpu0 = CpuSeconds(daemon);
      const auto t0 = Clock::now();
      RunTransfers(c, endpoint, "upload", fmt::format("b{}-up", b), sources, bytes);
      const auto t1 = Clock::now();
      for (const fs::path& p : downloads) fs::remove(p);
      RunTransfers(c, endpoint, "download", fmt::format("b{}-down", b), downloads, bytes);
      const auto t2 = Clock::now();
      if (b == 1) {
        for (int i = 0; i < o.files; ++i) {
          if (!SameBytes(sources[i], downloads[i])) Die("download " + downloads[i].string() + " differs");
        }
      }
      const double cpu_per_gib =
          (CpuSeconds(daemon) - cpu0) / (2.0 * o.files * static_cast<double>(bytes) / 1073741824.0);
      last = ReadMemory(daemon);
      if (!first) first = last;
      const double growth = last.rss_anon - first->rss_anon;
      peak_growth = std::max(peak_growth, growth);
      std::printf("%5d %7.2f %7.2f %9.2f %12.1f %9.1f %13.1f %+8.1f %8.0f  %s\n", b,
                  std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
                  cpu_per_gib, last.rss_anon, last.anonymous, last.private_dirty, growth, last.threads,
                  LoadAverage().c_str());
      std::fflush(stdout);
    }
    const double growth = last.rss_anon - first->rss_anon;
    const bool pass = growth <= kTargetMiB;
    failed = pass ? 0 : 1;
    std::printf(
        "%s: RssAnon after batch %d is %.1f MiB, %+.1f MiB against batch 1's %.1f MiB (peak growth %.1f MiB; "
        "target: within %.0f MiB)\n",
        pass ? "PASS" : "FAIL", o.batches, last.rss_anon, growth, first->rss_anon, peak_growth, kTargetMiB);
  }
  ::kill(daemon, SIGTERM);
  ::kill(store, SIGTERM);
  int st = 0;
  ::waitpid(daemon, &st, 0);
  ::waitpid(store, &st, 0);
  if (!o.keep) fs::remove_all(o.work);
  return failed;
}
