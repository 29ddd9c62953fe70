// Transfer throughput through the manager against the in-process fake S3.
//
// Each case starts N transfers of one file of S MiB at once (64 MiB chunks,
// 10 parts or ranges in flight per transfer) and reports, besides the time:
//   MiB/s          the bytes of all transfers over the wall time
//   cpu_s_per_GiB  this process's CPU time (user + system) per GiB moved
//   peak_rss_MiB   the highest resident set of this process during the case
//   maxrss_MiB     getrusage's ru_maxrss (the process's lifetime peak)
// The fake store runs in a child process so that its copy of the data counts
// in neither figure: what is measured is the client alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_store.h"
#include "core/channel.h"
#include "core/log.h"
#include "db/sqlite_db.h"
#include "storage/backend.h"
#include "storage/s3_client.h"
#include "support/fake_s3.h"
#include "transfer/manager.h"

namespace {

using tv::transfer::Manager;

constexpr int64_t kMiB = 1024 * 1024;

// A block of bytes that differ along the block; `seed` varies it per block.
std::string Block(int seed) {
  std::string s(kMiB, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 4093 + seed * 17) & 0xff);
  return s;
}

double MaxRssMiB() {
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Resets the kernel's high-water mark of the resident set (VmHWM).
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double PeakRssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

tv::transfer::BackendFactory Factory() {
  return [](const tv::Context&, std::string_view, std::string_view endpoint, std::string_view,
            const tv::storage::Credentials& c) -> tv::Result<std::shared_ptr<tv::storage::Backend>> {
    return tv::storage::NewS3Backend(std::make_shared<tv::storage::S3Client>(tv::storage::S3ClientConfig{
        {c.access_key, c.secret_key, c.session_token}, "us-east-1", std::string(endpoint), true}));
  };
}

void RunTransfers(benchmark::State& state, const std::string& direction) {
  const int transfers = static_cast<int>(state.range(0));
  const int64_t size = state.range(1) * kMiB;
  const auto dir = std::filesystem::temp_directory_path() / ("tv-transfer-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  if (direction == "upload") {
    for (int i = 0; i < transfers; ++i) {
      std::ofstream out(dir / ("f" + std::to_string(i)), std::ios::binary);
      for (int64_t b = 0; b < size / kMiB; ++b) out << Block(static_cast<int>(b + i));
    }
  }
  tv::log::SetDefault(tv::log::NewTextLogger(stderr, tv::log::Level::kWarn));
  double cpu = 0, peak = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int objects = direction == "download" ? transfers : 0;
    tv::bench::ChildStore store([&](tv::testing::FakeS3& fake) {
      for (int i = 0; i < objects; ++i) {
        std::string data;
        data.reserve(static_cast<size_t>(size));
        for (int64_t b = 0; b < size / kMiB; ++b) data += Block(static_cast<int>(b + i));
        fake.PutObject("bench", "o" + std::to_string(i), std::move(data));
      }
    });
    auto db = tv::db::SqliteDB::Open((dir / ("bench" + std::to_string(run++) + ".db")).string());
    tv::Channel<tv::transfer::Event> events(256);
    auto m = tv::transfer::NewManager(db->get(), Factory(), tv::transfer::QueueSink(&events));
    ResetPeakRss();
    double cpu0 = tv::bench::CpuSeconds();
    state.ResumeTiming();
    for (int i = 0; i < transfers; ++i) {
      tv::transfer::StartRequest req;
      req.transfer_id = "t" + std::to_string(i);
      req.direction = *tv::transfer::ParseDirection(direction);
      req.endpoint = store.endpoint();
      req.bucket = "bench";
      req.backend = "s3";
      req.credentials = {store.access_key(), store.secret_key(), ""};
      const std::string path = (dir / (direction == "upload" ? "f" : "d") += std::to_string(i)).string();
      req.files = {{path, size, "o" + std::to_string(i)}};
      if (!m->Start(tv::Context(), req)) state.SkipWithError("start failed");
    }
    int finished = 0;
    while (finished < transfers) {
      auto ev = events.Receive();
      if (!ev) break;
      if (std::holds_alternative<tv::transfer::CompleteEvent>(*ev)) ++finished;
      if (std::holds_alternative<tv::transfer::FailedEvent>(*ev)) {
        state.SkipWithError("transfer failed");
        break;
      }
    }
    state.PauseTiming();
    cpu += tv::bench::CpuSeconds() - cpu0;
    peak = std::max(peak, PeakRssMiB());
    m.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  const double bytes = static_cast<double>(size) * transfers * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / (1024.0 * kMiB));
  state.counters["peak_rss_MiB"] = peak;
  state.counters["maxrss_MiB"] = MaxRssMiB();
}

void BM_ManagerUpload(benchmark::State& state) { RunTransfers(state, "upload"); }
void BM_ManagerDownload(benchmark::State& state) { RunTransfers(state, "download"); }

BENCHMARK(BM_ManagerUpload)
    ->Args({1, 256})
    ->Args({4, 256})
    ->Args({4, 1024})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManagerDownload)
    ->Args({1, 256})
    ->Args({4, 256})
    ->Args({4, 1024})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
