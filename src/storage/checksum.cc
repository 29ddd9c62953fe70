#include "storage/checksum.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>

#include "core/blake3.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/md5_many.h"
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
using Buffer = std::unique_ptr<char, FreeDeleter>;

// A page-aligned buffer of at least `size` bytes, or null.
Buffer AlignedBuffer(size_t size) {
  return Buffer(static_cast<char*>(std::aligned_alloc(kBufferAlign, (size / kBufferAlign + 1) * kBufferAlign)));
}

Status CheckSection(int64_t offset, int64_t length) {
  if (offset < 0 || length < 0) return Fail(Errorf("invalid file section {}+{}", offset, length));
  return Ok();
}

std::string ContentMd5(const crypto::Md5Digest& digest) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Feeds `length` bytes of fd from `offset` to fn, one buffer at a time. The
// reads copy the bytes out of the page cache into a page-aligned buffer of
// our own; mapping the file instead would turn a file truncated underneath
// into SIGBUS.
template <class Fn>
Status ReadSection(int fd, int64_t offset, int64_t length, Fn&& fn) {
  TV_RETURN_IF_ERROR(CheckSection(offset, length));
  const size_t size = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(kReadSize)));
  Buffer buf = AlignedBuffer(size);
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

Status AddSectionBlake3(int fd, int64_t offset, int64_t length, Blake3Hasher& hasher) {
  return ReadSection(fd, offset, length, [&](std::string_view piece) { hasher.Update(piece); });
}

Result<std::string> SectionMD5(int fd, int64_t offset, int64_t length) {
  TV_ASSIGN_OR_RETURN(crypto::Md5Hasher hasher, crypto::Md5Hasher::Create());
  TV_RETURN_IF_ERROR(ReadSection(fd, offset, length, [&](std::string_view piece) { hasher.Update(piece); }));
  TV_ASSIGN_OR_RETURN(crypto::Md5Digest digest, hasher.Finalize());
  return ContentMd5(digest);
}

Result<std::vector<std::string>> SectionMD5s(int fd, std::span<const FileSection> sections) {
  for (const FileSection& s : sections) TV_RETURN_IF_ERROR(CheckSection(s.offset, s.length));
  TV_ASSIGN_OR_RETURN(crypto::Md5Streams streams, crypto::Md5Streams::Create(sections.size()));
  // Rounds of one buffer per section (whole MD5 blocks but at a section's
  // end), hashed together.
  static_assert(kReadSize % crypto::kMd5BlockLen == 0);
  std::vector<Buffer> bufs;
  for (size_t i = 0; i < sections.size(); ++i) {
    bufs.push_back(AlignedBuffer(kReadSize));
    if (bufs.back() == nullptr) return Fail(Errorf("no memory for a read buffer of {} bytes", kReadSize));
  }
  std::vector<int64_t> done(sections.size(), 0);
  std::vector<std::span<const uint8_t>> pieces(sections.size());
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < sections.size(); ++i) {
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(sections[i].length - done[i], static_cast<int64_t>(kReadSize)));
      pieces[i] = {};
      if (want == 0) continue;
      TV_ASSIGN_OR_RETURN(size_t n, PRead(fd, std::span<char>(bufs[i].get(), want), sections[i].offset + done[i]));
      if (n < want) return Fail(ErrEOF());
      pieces[i] = {reinterpret_cast<const uint8_t*>(bufs[i].get()), n};
      done[i] += static_cast<int64_t>(n);
      more = true;
    }
    if (more) TV_RETURN_IF_ERROR(streams.Update(pieces));
  }
  TV_ASSIGN_OR_RETURN(std::vector<crypto::Md5Digest> digests, streams.Finalize());
  std::vector<std::string> out;
  out.reserve(digests.size());
  for (const crypto::Md5Digest& d : digests) out.push_back(ContentMd5(d));
  return out;
}

}  // namespace tv::storage
