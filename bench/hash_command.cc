#include "hash_command.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/blake3.h"
#include "core/blake3_impl.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/md5_many.h"
#include "storage/checksum.h"

namespace tv::bench {
namespace {

// Read size of the CLI: large enough to amortise system calls, small enough
// to stay in cache between read() and the hash.
constexpr size_t kReadSize = size_t{1} << 20;

// Feeds every byte of `path` to `update` in kReadSize pieces; returns the byte count.
template <class Update>
tv::Result<uint64_t> ReadFile(const char* path, Update&& update) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tv::Fail(tv::Errorf("open {}: {}", path, std::strerror(errno)));
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<uint8_t> buf(kReadSize);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return tv::Fail(tv::Errorf("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  close(fd);
  return total;
}

// An open descriptor of `path` and its size; closed on destruction.
struct OpenFile {
  int fd = -1;
  size_t size = 0;
  ~OpenFile() {
    if (fd >= 0) close(fd);
  }
};
tv::Status Open(const char* path, OpenFile& f) {
  f.fd = open(path, O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return tv::Fail(tv::Errorf("open {}: {}", path, std::strerror(errno)));
  struct stat st;
  if (fstat(f.fd, &st) != 0) return tv::Fail(tv::Errorf("stat {}: {}", path, std::strerror(errno)));
  f.size = static_cast<size_t>(st.st_size);
  return tv::Ok();
}

// The checksum of the transfer engine over the whole of `path`.
tv::Result<std::pair<std::string, uint64_t>> FileBlake3(const char* path) {
  OpenFile f;
  TV_RETURN_IF_ERROR(Open(path, f));
  TV_ASSIGN_OR_RETURN(std::string sum, tv::storage::FileBlake3(f.fd, static_cast<int64_t>(f.size)));
  return std::pair{sum, uint64_t{f.size}};
}

// The same digest over a mapping of the whole file, in one Update: the
// alternative to FileBlake3's reads, for comparison only (a file truncated
// while mapped kills the process with SIGBUS).
tv::Result<std::pair<std::string, uint64_t>> MappedBlake3(const char* path) {
  OpenFile f;
  TV_RETURN_IF_ERROR(Open(path, f));
  tv::Blake3Hasher h;
  if (f.size > 0) {
    void* map = mmap(nullptr, f.size, PROT_READ, MAP_PRIVATE, f.fd, 0);
    if (map == MAP_FAILED) return tv::Fail(tv::Errorf("mmap {}: {}", path, std::strerror(errno)));
    madvise(map, f.size, MADV_SEQUENTIAL);
    h.Update(std::span<const uint8_t>(static_cast<const uint8_t*>(map), f.size));
    munmap(map, f.size);
  }
  return std::pair{"blake3:" + tv::Blake3Hex(h.Finalize()), uint64_t{f.size}};
}

// The digest line for `algo` over `path`, and the byte count.
tv::Result<std::pair<std::string, uint64_t>> HashFile(std::string_view algo, const char* path) {
  if (algo == "blake3") return FileBlake3(path);
  if (algo == "blake3-mmap") return MappedBlake3(path);
  if (algo == "md5") {
    TV_ASSIGN_OR_RETURN(auto h, tv::crypto::Md5Hasher::Create());
    TV_ASSIGN_OR_RETURN(uint64_t n, ReadFile(path, [&](std::span<const uint8_t> d) { h.Update(d); }));
    TV_ASSIGN_OR_RETURN(auto digest, h.Finalize());
    return std::pair{tv::crypto::ToHex(digest), n};
  }
  if (algo == "sha256") {
    TV_ASSIGN_OR_RETURN(auto h, tv::crypto::Sha256Hasher::Create());
    TV_ASSIGN_OR_RETURN(uint64_t n, ReadFile(path, [&](std::span<const uint8_t> d) { h.Update(d); }));
    TV_ASSIGN_OR_RETURN(auto digest, h.Finalize());
    return std::pair{tv::crypto::ToHex(digest), n};
  }
  return tv::Fail(tv::Errorf("unknown hash \"{}\" (want blake3, blake3-mmap, md5 or sha256)", algo));
}

}  // namespace

int RunHashCommand(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[2]) == "--avx2") {
    if (!tv::blake3_internal::ForceBackend(tv::blake3_internal::Backend::kAvx2) ||
        !tv::crypto::md5_internal::ForceBackend(tv::crypto::md5_internal::Backend::kAvx2)) {
      std::fprintf(stderr, "tv-bench: this CPU has no AVX2\n");
      return 1;
    }
    ++argv;
    --argc;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: tv-bench hash [--avx2] blake3|blake3-mmap|md5|sha256 FILE\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto result = HashFile(argv[2], argv[3]);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "tv-bench: %s\n", result.error().Message().c_str());
    return 1;
  }
  const auto& [line, bytes] = *result;
  std::printf("%s\n", line.c_str());
  std::printf("%llu bytes in %.6f s (%.1f MB/s)\n", static_cast<unsigned long long>(bytes), secs,
              secs > 0 ? static_cast<double>(bytes) / secs / 1e6 : 0.0);
  return 0;
}

}  // namespace tv::bench
