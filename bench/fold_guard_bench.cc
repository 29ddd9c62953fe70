// What a run's check for files that the destination takes for one costs
// (core/fold_guard): every file of a run of n files in one directory
// checked, written (an empty file) and noted: into an empty directory
// ("over" 0), again over the files as they stand, as a re-run does (1), and
// over the same names held in upper case (2), which a directory that folds
// names takes for the run's files under another spelling. The directory is
// a fresh one below TV_BENCH_DIR (for instance a folding mount: mode 2
// means nothing elsewhere), else below the system's temporary directory.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/encoding.h"
#include "core/fold_guard.h"

namespace {

namespace fs = std::filesystem;

fs::path BenchDir() {
  const char* base = std::getenv("TV_BENCH_DIR");
  fs::path dir = fs::path(base != nullptr ? base : fs::temp_directory_path().string()) / ("tv-fold-" + tv::NewUUID());
  fs::create_directories(dir);
  return dir;
}

// One run over `names` below `dir`; false when a file was refused.
bool Run(int dir, const std::vector<std::string>& names) {
  tv::FoldGuard folds;
  for (const std::string& n : names) {
    if (folds.Check(dir, n)) return false;
    const int fd = ::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    folds.Note(dir, n);
  }
  return true;
}

void BM_FoldGuardRun(benchmark::State& state) {
  const int64_t over = state.range(1);
  std::vector<std::string> names, held;
  for (int64_t i = 0; i < state.range(0); ++i) {
    names.push_back("File-" + std::to_string(i) + ".bin");
    held.push_back("FILE-" + std::to_string(i) + ".BIN");
  }
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path path = BenchDir();
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (over != 0 && !Run(dir, over == 1 ? names : held)) state.SkipWithError("a file was refused");
    state.ResumeTiming();
    if (!Run(dir, names)) state.SkipWithError("a file was refused");
    state.PauseTiming();
    ::close(dir);
    fs::remove_all(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FoldGuardRun)
    ->ArgsProduct({{1000, 10000}, {0, 1, 2}})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->ArgNames({"files", "over"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
