// tv-transfer-run: moves files to or from an S3 endpoint through the transfer
// manager, one transfer per file, all started at once, and reports what the
// client spent (bench/compare_transfers.sh runs it beside other clients).
//
//   tv-transfer-run upload|download ENDPOINT BUCKET PREFIX FILE...
//
// Credentials come from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY. An
// upload stores FILE as PREFIX + its file name; a download reads PREFIX + the
// file name into FILE (the size is asked from the store). Chunks are 64 MiB
// with 10 in flight per transfer: the daemon's defaults. On success it prints
// one line:
//   wall_s=W cpu_s=C maxrss_kib=R bytes=B
// with this process's own CPU time (user + system) and peak resident set.
// With TV_BENCH_AVX2=1 in the environment the BLAKE3 and MD5 kernels are the
// AVX2 ones, as on CPUs without AVX-512, to time those on a CPU that has it.

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/blake3_impl.h"
#include "core/channel.h"
#include "core/log.h"
#include "core/md5_many.h"
#include "db/sqlite_db.h"
#include "storage/backend.h"
#include "storage/s3_client.h"
#include "transfer/manager.h"

namespace {

tv::transfer::BackendFactory Factory() {
  return [](const tv::Context&, std::string_view, std::string_view endpoint, std::string_view,
            const tv::storage::Credentials& c) -> tv::Result<std::shared_ptr<tv::storage::Backend>> {
    return tv::storage::NewS3Backend(std::make_shared<tv::storage::S3Client>(tv::storage::S3ClientConfig{
        {c.access_key, c.secret_key, c.session_token}, "us-east-1", std::string(endpoint), true}));
  };
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || (std::string(argv[1]) != "upload" && std::string(argv[1]) != "download")) {
    std::fprintf(stderr, "usage: tv-transfer-run upload|download ENDPOINT BUCKET PREFIX FILE...\n");
    return 2;
  }
  if (Env("TV_BENCH_AVX2") == "1" &&
      !(tv::blake3_internal::ForceBackend(tv::blake3_internal::Backend::kAvx2) &&
        tv::crypto::md5_internal::ForceBackend(tv::crypto::md5_internal::Backend::kAvx2))) {
    std::fprintf(stderr, "tv-transfer-run: TV_BENCH_AVX2 set, but this CPU has no AVX2\n");
    return 1;
  }
  const std::string direction = argv[1], endpoint = argv[2], bucket = argv[3], prefix = argv[4];
  const tv::storage::Credentials creds{Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"), ""};
  tv::log::SetDefault(tv::log::NewTextLogger(stderr, tv::log::Level::kWarn));

  const auto t0 = std::chrono::steady_clock::now();
  const std::filesystem::path state =
      std::filesystem::temp_directory_path() / ("tv-transfer-run-" + std::to_string(::getpid()) + ".db");
  auto db = tv::db::SqliteDB::Open(state.string());
  if (!db) {
    std::fprintf(stderr, "open %s: %s\n", state.c_str(), db.error().Message().c_str());
    return 1;
  }
  // The store goes when this run ends, however it ends (after the manager,
  // declared below). It is closed first: SQLite folds its write-ahead log
  // back into the file and removes the -wal and -shm files only when the
  // last connection closes; removing an open store leaves both behind.
  struct StateRemover {
    tv::db::SqliteDB* db;
    std::filesystem::path path;
    ~StateRemover() {
      if (tv::Status st = db->Close(); !st) {
        std::fprintf(stderr, "close %s: %s\n", path.c_str(), st.error().Message().c_str());
      }
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remover{db->get(), state};
  tv::Channel<tv::transfer::Event> events(256);
  auto m = tv::transfer::NewManager(db->get(), Factory(), tv::transfer::QueueSink(&events));
  const int transfers = argc - 5;
  int64_t bytes = 0;
  for (int i = 0; i < transfers; ++i) {
    const std::filesystem::path file = std::filesystem::absolute(argv[5 + i]);
    tv::transfer::StartRequest req;
    req.transfer_id = fmt::format("t{}", i);
    req.direction = *tv::transfer::ParseDirection(direction);
    req.endpoint = endpoint;
    req.bucket = bucket;
    req.prefix = prefix;
    req.backend = "s3";
    req.credentials = creds;
    const int64_t size = direction == "upload" ? static_cast<int64_t>(std::filesystem::file_size(file)) : 0;
    req.files = {{file.string(), size, file.filename().string()}};
    if (auto r = m->Start(tv::Context(), req); !r) {
      std::fprintf(stderr, "start %s: %s\n", file.c_str(), r.error().Message().c_str());
      return 1;
    }
  }
  int finished = 0, failed = 0;
  while (finished + failed < transfers) {
    auto ev = events.Receive();
    if (!ev) break;
    if (std::holds_alternative<tv::transfer::CompleteEvent>(*ev)) ++finished;
    if (std::holds_alternative<tv::transfer::FailedEvent>(*ev)) ++failed;
  }
  m.reset();
  for (int i = 0; i < transfers; ++i) bytes += static_cast<int64_t>(std::filesystem::file_size(argv[5 + i]));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (failed > 0 || finished < transfers) {
    std::fprintf(stderr, "%d of %d transfers failed\n", transfers - finished, transfers);
    return 1;
  }
  std::printf("wall_s=%.3f cpu_s=%.3f maxrss_kib=%ld bytes=%lld\n", wall, cpu, ru.ru_maxrss,
              static_cast<long long>(bytes));
  return 0;
}
