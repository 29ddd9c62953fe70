// What holding a file costs a managed download (core/version_record): the
// record held (its locks taken), marked as held, the file's time sealed and
// the mark of its state kept when the file is let go; once per file, so the
// figure is per file of a download of many small files. The files are in a
// fresh directory below TV_BENCH_DIR, else below the system's temporary
// directory, and the records in a fresh directory beside them.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/encoding.h"
#include "core/files.h"
#include "core/version_record.h"

namespace {

namespace fs = std::filesystem;

void BM_HoldFile(benchmark::State& state) {
  const char* base = std::getenv("TV_BENCH_DIR");
  const fs::path top =
      fs::path(base != nullptr ? base : fs::temp_directory_path().string()) / ("tv-hold-" + tv::NewUUID());
  fs::create_directories(top / "out");
  const int dir = ::open((top / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  std::vector<int> files;
  for (int64_t i = 0; i < state.range(0); ++i) {
    names.push_back("file-" + std::to_string(i) + ".bin");
    files.push_back(::openat(dir, names.back().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  }
  tv::VersionRecords records(top / "records");
  size_t i = 0;
  for (auto _ : state) {
    auto held = records.Hold(dir, names[i], names[i]);
    if (!held) state.SkipWithError("refused");
    held->Mark("transfer", static_cast<int64_t>(i), std::nullopt);
    held->Mark("transfer", static_cast<int64_t>(i), tv::SealModificationTime(files[i]));
    i = (i + 1) % names.size();
  }
  for (int fd : files) ::close(fd);
  ::close(dir);
  fs::remove_all(top);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HoldFile)->Arg(1000);

}  // namespace
