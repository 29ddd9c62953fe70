// Daemon start-up over a large transfer store.
//
// A template store of 10,000 transfers (one or two files each, a few chunks
// per file, some of them complete) is built once per case; every iteration
// works on a fresh copy of it, since crash recovery rewrites statuses. The
// range argument is how many of the transfers are stored as "active" or
// "queued" (4 to 1), which recovery stores as "paused"; the others are
// "complete", "failed" or "paused".
//
//   BM_OpenAndRecover     SqliteDB::Open + NewManager + Recover, in process
//   BM_List               Manager::List over the whole store
//   BM_DaemonToListening  the daemon binary (HOME pointing at a directory
//                         that holds .tolvenar/transfers.db) from fork until
//                         its "listening" log line arrives on stderr
//   BM_VersionCommand     `tolvenar version` from spawn to exit, each run paired
//                         with one of /bin/true (the floor of any command)
//
// The process cases run the binary built next to this one, so measure them in
// a Release build, e.g.
//   tv-bench --benchmark_filter='Daemon|Version' --benchmark_repetitions=5
// Besides the time they print the child's CPU time (user+sys, in ms) and the
// 1-minute load average, since wall times taken on a busy machine say little.
// TV_STARTUP_BENCH_BINARY names another build of the program to run instead.
// TV_STARTUP_BENCH_OTHER names a build to run in turns with it, each
// iteration once each (an older build, say): the counters then add its
// figures and the ratio of the two, which a busy machine skews far less than
// either time.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/channel.h"
#include "core/log.h"
#include "db/sqlite_db.h"
#include "transfer/manager.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTransfers = 10000;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "startup bench: %s failed\n", what);
    std::abort();
  }
}

// The status of transfer i when `unfinished` of them were running or
// waiting when the earlier daemon ended.
const char* StatusOf(int i, int unfinished) {
  if (i < unfinished) return i % 5 == 4 ? "queued" : "active";
  static const char* const kOthers[] = {"complete", "complete", "failed", "paused"};
  return kOthers[i % 4];
}

// Writes the template store at `path`: the layout through SqliteDB::Open,
// the rows in one transaction of plain SQL so that building it stays quick.
void BuildStore(const fs::path& path, int unfinished) {
  fs::remove(path);
  {
    auto db = tv::db::SqliteDB::Open(path.string());
    Check(db.has_value(), "open template store");
  }
  sqlite3* conn = nullptr;
  Check(sqlite3_open(path.c_str(), &conn) == SQLITE_OK, "open template connection");
  Check(sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  sqlite3_stmt *tr = nullptr, *fi = nullptr, *ch = nullptr;
  sqlite3_prepare_v2(conn,
                     "INSERT INTO transfers (id, status, backend, direction, endpoint, bucket, region, prefix, "
                     "total_bytes, chunk_size, chunk_count, completion_kind, created_at, updated_at) "
                     "VALUES (?, ?, 's3', ?, 'http://127.0.0.1:9', 'bench', 'us-east-1', 'p/', ?, ?, ?, ?, ?, ?)",
                     -1, &tr, nullptr);
  sqlite3_prepare_v2(conn,
                     "INSERT INTO transfer_files (transfer_id, file_index, src_path, name, size_bytes, upload_id, "
                     "checksum, status) VALUES (?, ?, ?, '', ?, '', '', 'pending')",
                     -1, &fi, nullptr);
  sqlite3_prepare_v2(conn,
                     "INSERT INTO chunks (transfer_id, chunk_index, file_index, byte_offset, byte_length, status, "
                     "etag, md5, attempts) VALUES (?, ?, ?, ?, ?, ?, '', '', 0)",
                     -1, &ch, nullptr);
  Check(tr && fi && ch, "prepare template inserts");
  constexpr int64_t kChunk = 8 << 20;
  for (int i = 0; i < kTransfers; ++i) {
    const std::string id = fmt::format("transfer-{:05}", i);
    const int files = 1 + i % 2;
    const int chunks_per_file = 1 + i % 4;
    const int64_t file_size = kChunk * chunks_per_file;
    sqlite3_bind_text(tr, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(tr, 2, StatusOf(i, unfinished), -1, SQLITE_STATIC);
    sqlite3_bind_text(tr, 3, i % 3 == 0 ? "download" : "upload", -1, SQLITE_STATIC);
    sqlite3_bind_int64(tr, 4, file_size * files);
    sqlite3_bind_int64(tr, 5, kChunk);
    sqlite3_bind_int64(tr, 6, int64_t{files} * chunks_per_file);
    sqlite3_bind_text(tr, 7, i % 4 == 0 ? "console_upload" : "", -1, SQLITE_STATIC);
    sqlite3_bind_int64(tr, 8, 1700000000000 + i);
    sqlite3_bind_int64(tr, 9, 1700000000000 + i);
    Check(sqlite3_step(tr) == SQLITE_DONE, "insert transfer");
    sqlite3_reset(tr);
    int chunk_index = 0;
    for (int f = 0; f < files; ++f) {
      const std::string src = fmt::format("/home/user/data/{}/file-{}.bin", id, f);
      sqlite3_bind_text(fi, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(fi, 2, f);
      sqlite3_bind_text(fi, 3, src.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(fi, 4, file_size);
      Check(sqlite3_step(fi) == SQLITE_DONE, "insert file");
      sqlite3_reset(fi);
      for (int c = 0; c < chunks_per_file; ++c, ++chunk_index) {
        sqlite3_bind_text(ch, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ch, 2, chunk_index);
        sqlite3_bind_int64(ch, 3, f);
        sqlite3_bind_int64(ch, 4, int64_t{c} * kChunk);
        sqlite3_bind_int64(ch, 5, kChunk);
        sqlite3_bind_text(ch, 6, (c + i) % 3 == 0 ? "complete" : "pending", -1, SQLITE_STATIC);
        Check(sqlite3_step(ch) == SQLITE_DONE, "insert chunk");
        sqlite3_reset(ch);
      }
    }
  }
  sqlite3_finalize(tr);
  sqlite3_finalize(fi);
  sqlite3_finalize(ch);
  Check(sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  // The last close checkpoints the log into the file, so the file alone is the store.
  Check(sqlite3_close(conn) == SQLITE_OK, "close template connection");
}

// A scratch directory holding the template store, removed at the end.
struct Scratch {
  explicit Scratch(int unfinished) {
    dir = fs::temp_directory_path() / fmt::format("tv-startup-bench-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    templ = dir / "template.db";
    BuildStore(templ, unfinished);
  }
  ~Scratch() { fs::remove_all(dir); }

  // A fresh copy of the template at `path` (no log file beside it).
  void CopyTo(const fs::path& path) const {
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    fs::copy_file(templ, path, fs::copy_options::overwrite_existing);
  }

  fs::path dir, templ;
};

tv::transfer::BackendFactory NoBackends() {
  return [](const tv::Context&, std::string_view, std::string_view, std::string_view,
            const tv::storage::Credentials&) -> tv::Result<std::shared_ptr<tv::storage::Backend>> {
    return tv::Fail(tv::Error("no backend in the start-up bench"));
  };
}

tv::transfer::CompletionCallback Completion(const std::string& kind, const std::string&) {
  if (kind != "console_upload") return nullptr;
  return [](const std::vector<tv::transfer::CompletedFile>&) -> tv::Status { return tv::Ok(); };
}

void BM_OpenAndRecover(benchmark::State& state) {
  Scratch scratch(static_cast<int>(state.range(0)));
  const fs::path path = scratch.dir / "transfers.db";
  // The daemon logs one line per recovered transfer at info level; keep them
  // out of the figure's noise but still formatted and written.
  std::FILE* sink = std::fopen("/dev/null", "w");
  tv::log::SetDefault(tv::log::NewTextLogger(sink, tv::log::Level::kInfo));
  for (auto _ : state) {
    state.PauseTiming();
    scratch.CopyTo(path);
    tv::Channel<tv::transfer::Event> events(256);
    state.ResumeTiming();
    auto db = tv::db::SqliteDB::Open(path.string());
    Check(db.has_value(), "open store");
    auto m = tv::transfer::NewManager(db->get(), NoBackends(), tv::transfer::QueueSink(&events));
    m->SetCompletionFactory(Completion);
    Check(m->Recover().has_value(), "recover");
    state.PauseTiming();
    m.reset();
    db->reset();
    state.ResumeTiming();
  }
  tv::log::SetDefault(tv::log::NewTextLogger(stderr, tv::log::Level::kWarn));
  std::fclose(sink);
}

void BM_List(benchmark::State& state) {
  Scratch scratch(static_cast<int>(state.range(0)));
  auto db = tv::db::SqliteDB::Open(scratch.templ.string());
  Check(db.has_value(), "open store");
  tv::Channel<tv::transfer::Event> events(256);
  auto m = tv::transfer::NewManager(db->get(), NoBackends(), tv::transfer::QueueSink(&events));
  size_t rows = 0;
  for (auto _ : state) {
    auto list = m->List();
    Check(list.has_value(), "list");
    rows = list->size();
  }
  state.counters["transfers"] = static_cast<double>(rows);
}

#ifdef TV_BINARY_PATH
// The 1-minute load average, printed beside the figures.
double LoadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The program under test: this build's, unless TV_STARTUP_BENCH_BINARY
// names another.
const char* Binary() {
  const char* other = std::getenv("TV_STARTUP_BENCH_BINARY");
  return other != nullptr && *other != '\0' ? other : TV_BINARY_PATH;
}

// User plus system time of a child that has ended, in ms.
double CpuMillis(const rusage& ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Spawns the daemon with HOME=`home` and its stderr on a pipe, waits for the
// "listening" line, then stops it with SIGTERM. Returns the seconds from the
// fork to that line, or a negative value when the daemon ended or went quiet
// before it listened. `cpu_ms` gets the daemon's CPU time over its whole
// run (start, listening, shutdown).
double RunDaemonUntilListening(const char* binary, const fs::path& home, double* cpu_ms) {
  int err[2];
  Check(::pipe(err) == 0, "pipe");
  const std::string socket = (home / "d.sock").string();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    ::close(err[1]);
    ::setenv("HOME", home.c_str(), 1);
    ::execl(binary, binary, "daemon", "--socket", socket.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err[1]);
  std::string text;
  double seconds = -1;
  char buf[65536];
  while (seconds < 0) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    // Keep only a tail, which may hold a line cut by the previous read.
    if (text.size() > 4096) text.erase(0, text.size() - 4096);
    text.append(buf, static_cast<size_t>(n));
    if (text.find("msg=listening") != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  ::kill(pid, SIGTERM);
  // Drain, so that the daemon's last lines never block it.
  while (::read(err[0], buf, sizeof buf) > 0) {
  }
  ::close(err[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  *cpu_ms = CpuMillis(ru);
  return seconds;
}

// The build named by TV_STARTUP_BENCH_OTHER, or null.
const char* Other() {
  const char* other = std::getenv("TV_STARTUP_BENCH_OTHER");
  return other != nullptr && *other != '\0' ? other : nullptr;
}

void BM_DaemonToListening(benchmark::State& state) {
  Scratch scratch(static_cast<int>(state.range(0)));
  const fs::path home = scratch.dir / "home";
  fs::create_directories(home / ".tolvenar");
  fs::permissions(home / ".tolvenar", fs::perms::owner_all, fs::perm_options::replace);
  // One start of `binary` on a fresh copy of the store; false when it never
  // listened.
  const auto start_once = [&](const char* binary, double* seconds, double* cpu_ms) {
    scratch.CopyTo(home / ".tolvenar" / "transfers.db");
    fs::remove(home / "d.sock");
    *seconds = RunDaemonUntilListening(binary, home, cpu_ms);
    return *seconds >= 0;
  };
  const char* other = Other();
  double cpu_total = 0, seconds_total = 0, other_cpu = 0, other_seconds = 0;
  for (auto _ : state) {
    double seconds = 0, cpu_ms = 0;
    if (other != nullptr) {
      if (!start_once(other, &seconds, &cpu_ms)) {
        state.SkipWithError("the other build did not reach \"listening\"");
        break;
      }
      other_seconds += seconds;
      other_cpu += cpu_ms;
    }
    if (!start_once(Binary(), &seconds, &cpu_ms)) {
      state.SkipWithError("the daemon did not reach \"listening\"");
      break;
    }
    state.SetIterationTime(seconds);
    seconds_total += seconds;
    cpu_total += cpu_ms;
  }
  using benchmark::Counter;
  state.counters["cpu_ms"] = Counter(cpu_total, Counter::kAvgIterations);
  if (other != nullptr) {
    state.counters["other_ms"] = Counter(other_seconds * 1e3, Counter::kAvgIterations);
    state.counters["other_cpu_ms"] = Counter(other_cpu, Counter::kAvgIterations);
    state.counters["x_other"] = other_seconds > 0 ? seconds_total / other_seconds : 0;
    state.counters["x_other_cpu"] = other_cpu > 0 ? cpu_total / other_cpu : 0;
  }
  state.counters["load1"] = LoadAverage();
}

// Runs `argv` with its output on /dev/null until it ends; returns the seconds
// from its spawn to its end and puts its CPU time into `cpu_ms`. posix_spawn
// shares this process's memory until the exec, so the child's figures are not
// swollen by copying the page tables of a benchmark that holds a large store.
double RunToEnd(const std::vector<const char*>& argv, double* cpu_ms) {
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  Check(spawned == 0, "posix_spawn");
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the command");
  *cpu_ms = CpuMillis(ru);
  return seconds;
}

// The time is that of `tolvenar version`; the counters give its CPU time and
// the same two figures of /bin/true, run just before it each time, and the
// ratio of the two times (and those of the other build, when one is named).
void BM_VersionCommand(benchmark::State& state) {
  const char* other = Other();
  double version_cpu = 0, true_cpu = 0, true_seconds = 0, version_seconds = 0, other_cpu = 0, other_seconds = 0;
  for (auto _ : state) {
    double cpu = 0;
    true_seconds += RunToEnd({"/bin/true"}, &cpu);
    true_cpu += cpu;
    if (other != nullptr) {
      other_seconds += RunToEnd({other, "version"}, &cpu);
      other_cpu += cpu;
    }
    const double seconds = RunToEnd({Binary(), "version"}, &cpu);
    version_cpu += cpu;
    version_seconds += seconds;
    state.SetIterationTime(seconds);
  }
  using benchmark::Counter;
  state.counters["cpu_ms"] = Counter(version_cpu, Counter::kAvgIterations);
  state.counters["true_ms"] = Counter(true_seconds * 1e3, Counter::kAvgIterations);
  state.counters["true_cpu_ms"] = Counter(true_cpu, Counter::kAvgIterations);
  state.counters["x_true"] = true_seconds > 0 ? version_seconds / true_seconds : 0;
  if (other != nullptr) {
    state.counters["other_ms"] = Counter(other_seconds * 1e3, Counter::kAvgIterations);
    state.counters["other_cpu_ms"] = Counter(other_cpu, Counter::kAvgIterations);
    state.counters["x_other"] = other_seconds > 0 ? version_seconds / other_seconds : 0;
  }
  state.counters["load1"] = LoadAverage();
}
#endif

BENCHMARK(BM_OpenAndRecover)->Arg(0)->Arg(2500)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
#ifdef TV_BINARY_PATH
BENCHMARK(BM_DaemonToListening)->Arg(0)->Arg(2500)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VersionCommand)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace
