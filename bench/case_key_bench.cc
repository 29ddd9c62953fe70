// What the case key of a path costs (core/text CaseKey): a download takes it
// of every file's path (its directory as the kernel names it, then its
// name) for the lock that keeps a second run off the file, and a run's fold
// check of every name it lists or writes. The paths are of one script each:
//
//   BM_CaseKey/0   ASCII ("/media/ana/STICK/Scans 2024/IMG_20240312_0042.JPG")
//   BM_CaseKey/1   Latin with accents (French, Vietnamese)
//   BM_CaseKey/2   Greek and Cyrillic
//   BM_CaseKey/3   CJK, which folds nothing
//
// The figure is bytes per second of path. Measure in a Release build:
//   tv-bench --benchmark_filter=CaseKey --benchmark_repetitions=3

#include <string>

#include <benchmark/benchmark.h>

#include "core/text.h"

namespace {

const char* const kPaths[] = {
    "/media/ana/STICK/Scans 2024/IMG_20240312_0042.JPG",
    "/media/ana/STICK/R\u00e9sum\u00e9s/B\u1ea3ng \u0111i\u1ec3m H\u1eccc K\u1ef3 II.xlsx",
    "/media/ana/STICK/\u0391\u03c1\u03c7\u03b5\u03af\u03b1/\u041e\u0442\u0447\u0451\u0442 \u0437\u0430 "
    "\u041c\u0430\u0440\u0442.docx",
    "/media/ana/STICK/\u5b9f\u9a13\u30c7\u30fc\u30bf/\u6e2c\u5b9a\u7d50\u679c_\u7b2c\u4e09\u56de.csv",
};

void BM_CaseKey(benchmark::State& state) {
  const std::string path = kPaths[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(tv::CaseKey(path));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(path.size()));
}
BENCHMARK(BM_CaseKey)->DenseRange(0, 3);

}  // namespace
