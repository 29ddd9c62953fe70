// The per-file read of a transfer's store, at two sizes of transfer.
//
// A worker reads each file's chunks from the store before it moves the
// file (SqliteDB::ListChunksByFile). Its cost must not grow with the number
// of other files in the transfer, or a transfer's total grows with the
// square of its files. The store holds one transfer of N files of one chunk
// each (a download of small files); every iteration reads the chunks of the
// next file, in the order a worker takes them.
//
//   BM_ChunksOfOneFile/1000     one look-up in a transfer of 1,000 files
//   BM_ChunksOfOneFile/100000   the same in a transfer of 100,000 files
//
// The two lines, side by side, are the figure: equal per-file times mean the
// look-up is served by an index; a time a hundred times larger at 100,000
// files means every chunk row of the transfer is read for every file.
// Measure in a Release build:
//   tv-bench --benchmark_filter=ChunksOfOneFile --benchmark_repetitions=3

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/sqlite_db.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kTransfer = "bench-transfer";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "chunk look-up bench: %s failed\n", what);
    std::abort();
  }
}

// A fresh store at `path` holding one download of `files` files, 4 KiB and
// one chunk each, written as the manager writes a start.
std::unique_ptr<tv::db::SqliteDB> BuildStore(const fs::path& path, int64_t files) {
  fs::remove(path);
  auto db = tv::db::SqliteDB::Open(path.string());
  Check(db.has_value(), "open store");
  constexpr int64_t kSize = 4096;
  tv::db::Transfer t{.id = kTransfer,
                     .status = "active",
                     .backend = "s3",
                     .direction = "download",
                     .endpoint = "http://127.0.0.1:9",
                     .bucket = "bench",
                     .region = "us-east-1",
                     .prefix = "p/",
                     .total_bytes = kSize * files,
                     .chunk_size = 64 << 20,
                     .chunk_count = files};
  std::vector<tv::db::TransferFile> rows;
  std::vector<tv::db::Chunk> chunks;
  rows.reserve(static_cast<size_t>(files));
  chunks.reserve(static_cast<size_t>(files));
  for (int64_t i = 0; i < files; ++i) {
    const std::string name = "dir/file-" + std::to_string(i) + ".bin";
    rows.push_back(tv::db::TransferFile{.transfer_id = kTransfer,
                                        .file_index = i,
                                        .src_path = "/home/user/out/" + name,
                                        .name = name,
                                        .size_bytes = kSize,
                                        .status = "pending"});
    chunks.push_back(tv::db::Chunk{.transfer_id = kTransfer,
                                   .chunk_index = i,
                                   .file_index = i,
                                   .byte_offset = 0,
                                   .byte_length = kSize,
                                   .status = "pending"});
  }
  Check((*db)->ReplacePlan(t, rows, chunks).has_value(), "store the plan");
  return std::move(*db);
}

void BM_ChunksOfOneFile(benchmark::State& state) {
  const int64_t files = state.range(0);
  const fs::path dir = fs::temp_directory_path() / ("tv-chunk-lookup-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto db = BuildStore(dir / "transfers.db", files);
  int64_t file = 0;
  for (auto _ : state) {
    auto chunks = db->ListChunksByFile(kTransfer, file);
    Check(chunks.has_value() && chunks->size() == 1, "read one file's chunks");
    benchmark::DoNotOptimize(chunks);
    file = file + 1 == files ? 0 : file + 1;
  }
  state.counters["files"] = static_cast<double>(files);
  state.SetItemsProcessed(state.iterations());
  db.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_ChunksOfOneFile)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
