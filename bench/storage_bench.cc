// The storage layer's costs: checksums, request signing and the S3 client's
// uploads.
//
//   BM_SectionMD5        Content-MD5 of a 64 MiB section of a file (bytes/s)
//   BM_FileBlake3        the whole-file checksum of a 1 GiB file (bytes/s)
//   BM_SectionSums       the upload's checksum pass over a 1 GiB file: its 16 parts
//                        of 64 MiB read once, side by side, for their Content-MD5s
//                        (multi-buffer MD5) and BLAKE3 runs, which are then
//                        merged into the file's digest (bytes/s; cpu_s_per_GiB);
//                        /1 on the AVX2 kernels, as CPUs without AVX-512 run it
//   BM_SectionSumsOneByOne  the same digests taken one at a time, as the upload
//                        took them before: SectionMD5 of each part, then FileBlake3
//                        over the file (two reads); compare cpu_s_per_GiB pair by pair
//   BM_SignRequest       SigV4 signing of one UploadPart request (time per request;
//                        the copy of the request description is included)
//   BM_PutObject         PutObject of a 64 MiB body held in memory
//   BM_UploadPart        UploadPart of a 64 MiB section of a file, with its Content-MD5,
//                        as the transfer worker sends it
//
// The checksum files are written under the temporary directory (the page
// cache then holds them: the figures are of hashing, not of the disk) and
// removed when the case ends. The upload cases send to the fake object store
// running in a forked child, so that cpu_s_per_GiB (user + system CPU of this
// process per GiB sent) counts the client alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child_store.h"
#include "core/blake3.h"
#include "core/blake3_impl.h"
#include "core/context.h"
#include "core/md5_many.h"
#include "storage/checksum.h"
#include "storage/s3_client.h"
#include "storage/sigv4.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "storage bench: %s failed\n", what);
    std::abort();
  }
}

// One MiB of bytes that vary along the block; `seed` varies it per block.
std::string Block(int seed) {
  std::string s(kMiB, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 4093 + seed * 17) & 0xff);
  return s;
}

// A file of `mib` MiB under the temporary directory, open for reading;
// removed with the object.
class TempFile {
 public:
  explicit TempFile(int64_t mib) {
    path_ = fs::temp_directory_path() /
            ("tv-storage-bench-" + std::to_string(::getpid()) + "-" + std::to_string(mib) + ".bin");
    const int out = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Check(out >= 0, "create bench file");
    for (int64_t b = 0; b < mib; ++b) {
      const std::string block = Block(static_cast<int>(b));
      Check(::write(out, block.data(), block.size()) == static_cast<ssize_t>(block.size()), "write bench file");
    }
    ::close(out);
    fd_ = ::open(path_.c_str(), O_RDONLY);
    Check(fd_ >= 0, "open bench file");
  }
  ~TempFile() {
    ::close(fd_);
    fs::remove(path_);
  }
  int fd() const { return fd_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

void BM_SectionMD5(benchmark::State& state) {
  const int64_t size = 64 * kMiB;
  TempFile file(size / kMiB);
  for (auto _ : state) {
    auto md5 = tv::storage::SectionMD5(file.fd(), 0, size);
    Check(md5.has_value(), "SectionMD5");
    benchmark::DoNotOptimize(md5);
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_FileBlake3(benchmark::State& state) {
  const int64_t size = 1024 * kMiB;
  TempFile file(size / kMiB);
  for (auto _ : state) {
    auto sum = tv::storage::FileBlake3(file.fd(), size);
    Check(sum.has_value(), "FileBlake3");
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_SectionSums(benchmark::State& state) {
  namespace b3 = tv::blake3_internal;
  namespace md5 = tv::crypto::md5_internal;
  const b3::Backend saved_b3 = b3::ActiveBackend();
  const md5::Backend saved_md5 = md5::ActiveBackend();
  if (state.range(0) == 1 && !(b3::ForceBackend(b3::Backend::kAvx2) && md5::ForceBackend(md5::Backend::kAvx2))) {
    state.SkipWithError("no AVX2 on this CPU");
    return;
  }
  const int64_t size = 1024 * kMiB, part = 64 * kMiB;
  TempFile file(size / kMiB);
  std::vector<tv::storage::FileSection> parts;
  for (int64_t off = 0; off < size; off += part) parts.push_back({off, part});
  double cpu = 0;
  for (auto _ : state) {
    const double before = tv::bench::CpuSeconds();
    auto sums = tv::storage::SectionSumsOf(tv::Context(), file.fd(), parts);
    Check(sums.has_value(), "SectionSumsOf");
    tv::Blake3Hasher hasher;
    for (const auto& s : *sums) Check(s.blake3.AppendTo(hasher).has_value(), "AppendTo");
    benchmark::DoNotOptimize(hasher.Finalize());
    cpu += tv::bench::CpuSeconds() - before;
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
  state.SetLabel(b3::ActiveBackend() == b3::Backend::kAvx512 ? "avx512"
                 : b3::ActiveBackend() == b3::Backend::kAvx2 ? "avx2"
                                                             : "narrower");
  b3::ForceBackend(saved_b3);
  md5::ForceBackend(saved_md5);
}

void BM_SectionSumsOneByOne(benchmark::State& state) {
  const int64_t size = 1024 * kMiB, part = 64 * kMiB;
  TempFile file(size / kMiB);
  double cpu = 0;
  for (auto _ : state) {
    const double before = tv::bench::CpuSeconds();
    for (int64_t off = 0; off < size; off += part) {
      auto md5 = tv::storage::SectionMD5(file.fd(), off, part);
      Check(md5.has_value(), "SectionMD5");
      benchmark::DoNotOptimize(md5);
    }
    auto sum = tv::storage::FileBlake3(file.fd(), size);
    Check(sum.has_value(), "FileBlake3");
    benchmark::DoNotOptimize(sum);
    cpu += tv::bench::CpuSeconds() - before;
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
}

void BM_SignRequest(benchmark::State& state) {
  tv::storage::SigningRequest req;
  req.method = "PUT";
  req.path = "/bench/uploads/2024/run-17/sample%20data.bin";
  req.query = {{"partNumber", "17"}, {"uploadId", "2~kT5bAqVf3EXAMPLEuploadIdValue"}};
  req.headers = {{"Host", "s3.eu-west-1.amazonaws.com"},
                 {"Content-Length", "67108864"},
                 {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}};
  req.payload_hash = std::string(tv::storage::kUnsignedPayload);
  const tv::storage::AwsCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                          "session-token-of-a-typical-length-for-temporary-credentials"};
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    tv::storage::SigningRequest r = req;
    std::string auth = tv::storage::SignRequest(r, creds, "eu-west-1", "s3", now, true);
    benchmark::DoNotOptimize(auth);
  }
}

// Runs `send` once per iteration and reports the bytes and the client's CPU
// seconds per GiB.
template <class Send>
void MeasureUploads(benchmark::State& state, int64_t size, Send send) {
  const double cpu0 = tv::bench::CpuSeconds();
  for (auto _ : state) {
    if (!send()) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  const double cpu = tv::bench::CpuSeconds() - cpu0;
  const double bytes = static_cast<double>(size) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / (1024.0 * kMiB));
}

void BM_PutObject(benchmark::State& state) {
  const int64_t size = 64 * kMiB;
  std::string body;
  body.reserve(static_cast<size_t>(size));
  for (int64_t b = 0; b < size / kMiB; ++b) body += Block(static_cast<int>(b));
  tv::bench::ChildStore store;
  const tv::storage::S3Client client = store.Client();
  MeasureUploads(state, size, [&] {
    return client.PutObject(tv::Context(), "bench", "object", tv::http::BodySource::FromView(body)).has_value();
  });
}

void BM_UploadPart(benchmark::State& state) {
  const int64_t size = 64 * kMiB;
  TempFile file(size / kMiB);
  auto md5 = tv::storage::SectionMD5(file.fd(), 0, size);
  Check(md5.has_value(), "SectionMD5");
  tv::bench::ChildStore store;
  const tv::storage::S3Client client = store.Client();
  auto upload_id = client.CreateMultipartUpload(tv::Context(), "bench", "object");
  Check(upload_id.has_value(), "CreateMultipartUpload");
  const tv::http::BodySource body = tv::storage::FileSectionBody(file.fd(), 0, static_cast<uint64_t>(size));
  // The same part number every time, so that the fake keeps one part.
  MeasureUploads(state, size, [&] {
    return client.UploadPart(tv::Context(), "bench", "object", *upload_id, 1, body, *md5).has_value();
  });
}

BENCHMARK(BM_SectionMD5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileBlake3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SectionSums)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SectionSumsOneByOne)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignRequest);
BENCHMARK(BM_PutObject)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadPart)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
