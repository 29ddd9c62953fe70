#include "storage/checksum.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>

#include "core/blake3.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "storage/backend.h"

namespace tv::storage {
namespace {

// Read size: large enough to amortise the system calls, small enough that the
// buffer stays in the core's L2 cache between the copy and the hash.
constexpr size_t kReadSize = 256 * 1024;
constexpr size_t kBufferAlign = 4096;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Feeds `length` bytes of fd from `offset` to fn, one buffer at a time. The
// reads copy the bytes out of the page cache into a page-aligned buffer of
// our own; mapping the file instead would turn a file truncated underneath
// into SIGBUS.
template <class Fn>
Status ReadSection(int fd, int64_t offset, int64_t length, Fn&& fn) {
  if (offset < 0 || length < 0) return Fail(Errorf("invalid file section {}+{}", offset, length));
  const size_t size = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(kReadSize)));
  const size_t capacity = (size / kBufferAlign + 1) * kBufferAlign;
  std::unique_ptr<char, FreeDeleter> buf(static_cast<char*>(std::aligned_alloc(kBufferAlign, capacity)));
  if (buf == nullptr) return Fail(Errorf("no memory for a read buffer of {} bytes", size));
  int64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(size)));
    TV_ASSIGN_OR_RETURN(size_t n, PRead(fd, std::span<char>(buf.get(), want), offset + done));
    if (n == 0) return Fail(ErrEOF());
    fn(std::string_view(buf.get(), n));
    done += static_cast<int64_t>(n);
  }
  return Ok();
}

}  // namespace

Result<std::string> FileBlake3(int fd, int64_t size) {
  Blake3Hasher hasher;
  TV_RETURN_IF_ERROR(ReadSection(fd, 0, size, [&](std::string_view piece) { hasher.Update(piece); }));
  return "blake3:" + Blake3Hex(hasher.Finalize());
}

Result<std::string> SectionMD5(int fd, int64_t offset, int64_t length) {
  TV_ASSIGN_OR_RETURN(crypto::Md5Hasher hasher, crypto::Md5Hasher::Create());
  TV_RETURN_IF_ERROR(ReadSection(fd, offset, length, [&](std::string_view piece) { hasher.Update(piece); }));
  TV_ASSIGN_OR_RETURN(crypto::Md5Digest digest, hasher.Finalize());
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace tv::storage
