// tv-bench's hash benchmarks: Google Benchmark cases over in-memory buffers
// (BLAKE3, MD5, SHA-256 and the multi-buffer MD5 backends). The command
// `tv-bench hash ...` is bench/hash_command.cc.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/blake3.h"
#include "core/blake3_impl.h"
#include "core/crypto.h"
#include "core/md5_many.h"
#include "hash_command.h"

namespace {

// The first `len` bytes (up to 64 MiB) of a shared random buffer.
std::span<const uint8_t> RandomBytes(size_t len) {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(size_t{64} << 20);
    std::mt19937_64 rng(1);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return std::span(buf).first(len);
}

// The first state.range(0) bytes of that buffer.
std::span<const uint8_t> Input(const benchmark::State& state) {
  return RandomBytes(static_cast<size_t>(state.range(0)));
}

// BLAKE3 of state.range(0) bytes in memory, on the kernels of this CPU
// (state.range(1) 0) or on the AVX2 ones (1), as CPUs without AVX-512 run it.
void BM_Blake3(benchmark::State& state) {
  namespace b3 = tv::blake3_internal;
  const b3::Backend saved = b3::ActiveBackend();
  if (state.range(1) == 1 && !b3::ForceBackend(b3::Backend::kAvx2)) {
    state.SkipWithError("no AVX2 on this CPU");
    return;
  }
  auto in = Input(state);
  for (auto _ : state) benchmark::DoNotOptimize(tv::Blake3(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(b3::ActiveBackend() == b3::Backend::kAvx512 ? "avx512"
                 : b3::ActiveBackend() == b3::Backend::kAvx2 ? "avx2"
                                                             : "narrower");
  b3::ForceBackend(saved);
}

// The AVX-512 chunk kernels alone over 256 chunks (256 KiB, as one read of
// FileBlake3 gives them) at state.range(0) chunks per call: 16 for one group
// of registers, 32 for two groups interleaved, the one HashMany uses.
void BM_Blake3Avx512Kernel(benchmark::State& state) {
  namespace b3 = tv::blake3_internal;
  if (!b3::BackendSupported(b3::Backend::kAvx512)) {
    state.SkipWithError("no AVX-512 on this CPU");
    return;
  }
  const size_t lanes = static_cast<size_t>(state.range(0));
  constexpr size_t kChunks = 256;
  const auto in = RandomBytes(kChunks * tv::kBlake3ChunkLen);
  const uint8_t* inputs[kChunks];
  for (size_t i = 0; i < kChunks; ++i) inputs[i] = in.data() + i * tv::kBlake3ChunkLen;
  alignas(64) static uint8_t out[kChunks * 32];
  const b3::HashManyArgs args{16, b3::kIv, 0, true, 0, b3::kChunkStart, b3::kChunkEnd};
  for (auto _ : state) {
    for (size_t i = 0; i < kChunks; i += lanes) {
      b3::HashManyArgs a = args;
      a.counter = i;
      (lanes == 32 ? b3::Hash32Avx512 : b3::Hash16Avx512)(inputs + i, a, out + 32 * i);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunks * tv::kBlake3ChunkLen));
}

// The AVX2 kernels of the upload's checksum pass over 256 chunks (256 KiB,
// as one read of a section gives them) and sixteen MD5 lanes of 16 KiB each,
// the MD5 work that goes with them: state.range(0) 0 runs Hash8Avx2 alone, 1
// Md5Blocks8Avx2 alone (both groups of eight lanes), 2 the fused
// Hash8Md5Avx2, which does the work of both. Bytes are those of the chunks
// (of the lanes for 1).
void BM_Avx2Kernels(benchmark::State& state) {
  namespace b3 = tv::blake3_internal;
  namespace md5 = tv::crypto::md5_internal;
  if (!b3::BackendSupported(b3::Backend::kAvx2)) {
    state.SkipWithError("no AVX2 on this CPU");
    return;
  }
  const int which = static_cast<int>(state.range(0));
  constexpr size_t kChunks = 256, kLanes = 16, kLaneLen = kChunks * tv::kBlake3ChunkLen / kLanes;
  const auto in = RandomBytes(2 * kChunks * tv::kBlake3ChunkLen);
  const uint8_t* inputs[kChunks];
  for (size_t i = 0; i < kChunks; ++i) inputs[i] = in.data() + i * tv::kBlake3ChunkLen;
  const uint8_t* lanes = in.data() + kChunks * tv::kBlake3ChunkLen;
  alignas(64) static uint8_t out[kChunks * 32];
  alignas(64) static uint32_t md5_state[2 * 4 * 8];
  const b3::HashManyArgs args{16, b3::kIv, 0, true, 0, b3::kChunkStart, b3::kChunkEnd};
  for (auto _ : state) {
    md5::Md5Side16 side;
    side.state = md5_state;
    side.lanes = 8;
    side.active = 0xffff;
    side.blocks = kLaneLen / tv::crypto::kMd5BlockLen;
    for (size_t i = 0; i < kLanes; ++i) side.ptrs[i] = lanes + i * kLaneLen;
    if (which == 1) {
      for (size_t g = 0; g < 2; ++g) md5::Md5Blocks8Avx2(md5_state + 32 * g, side.ptrs + 8 * g, side.blocks, 0xff);
    } else {
      for (size_t i = 0; i < kChunks; i += 8) {
        b3::HashManyArgs a = args;
        a.counter = i;
        if (which == 0) {
          b3::Hash8Avx2(inputs + i, a, out + 32 * i);
        } else {
          b3::Hash8Md5Avx2(inputs + i, a, out + 32 * i, side);
        }
      }
    }
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(md5_state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunks * tv::kBlake3ChunkLen));
  state.SetLabel(which == 0 ? "blake3" : which == 1 ? "md5" : "fused");
}

void BM_Md5(benchmark::State& state) {
  auto in = Input(state);
  for (auto _ : state) benchmark::DoNotOptimize(tv::crypto::Md5(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256(benchmark::State& state) {
  auto in = Input(state);
  for (auto _ : state) benchmark::DoNotOptimize(tv::crypto::Sha256(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Md5Many over 16 inputs of state.range(0) bytes each, on the backend
// state.range(1) (md5_internal::Backend): bytes/s of all inputs together,
// on one core, against BM_Md5's single OpenSSL stream.
void BM_Md5Many(benchmark::State& state) {
  const auto backend = static_cast<tv::crypto::md5_internal::Backend>(state.range(1));
  if (!tv::crypto::md5_internal::ForceBackend(backend)) {
    state.SkipWithError("backend not supported by this CPU");
    return;
  }
  const size_t len = static_cast<size_t>(state.range(0));
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(size_t{16} << 20);
    std::mt19937_64 rng(2);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  std::vector<std::span<const uint8_t>> inputs;
  for (size_t i = 0; i < 16; ++i) inputs.push_back(std::span(buf).subspan(i * len % (buf.size() - len + 1), len));
  for (auto _ : state) benchmark::DoNotOptimize(tv::crypto::Md5Many(inputs));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * state.range(0));
  state.SetLabel(backend == tv::crypto::md5_internal::Backend::kAvx512 ? "avx512"
                 : backend == tv::crypto::md5_internal::Backend::kAvx2 ? "avx2"
                                                                       : "openssl");
}

BENCHMARK(BM_Md5Many)->ArgsProduct({{1 << 20}, {0, 1, 2}});
BENCHMARK(BM_Blake3)->ArgsProduct({{256 << 10, 1 << 20, 64 << 20}, {0, 1}});
BENCHMARK(BM_Blake3Avx512Kernel)->Arg(16)->Arg(32);
BENCHMARK(BM_Avx2Kernels)->DenseRange(0, 2);
BENCHMARK(BM_Md5)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_Sha256)->Arg(1 << 20)->Arg(64 << 20);

// Names the CPU beside the figures: its model name, and the family and
// model numbers, for a guest's name can be as vague as "AMD EPYC"; and the
// BLAKE3 kernels it takes.
void AddCpuContext() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, name, family, model;
  while ((name.empty() || family.empty() || model.empty()) && std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(" \t") + 1);
    const size_t start = line.find_first_not_of(' ', colon + 1);
    const std::string value = start == std::string::npos ? "" : line.substr(start);
    if (key == "model name" && name.empty()) name = value;
    if (key == "cpu family" && family.empty()) family = value;
    if (key == "model" && model.empty()) model = value;
  }
  benchmark::AddCustomContext("cpu", name + " (family " + family + ", model " + model + ")");
  // Named in the order of Backend, slowest first.
  constexpr const char* kKernels[] = {"portable", "SSE4.1", "AVX2", "AVX-512"};
  benchmark::AddCustomContext("blake3_kernels", kKernels[static_cast<int>(tv::blake3_internal::ActiveBackend())]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "hash") return tv::bench::RunHashCommand(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  AddCpuContext();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
