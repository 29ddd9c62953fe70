#include "storage/checksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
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
// Read size per section when several are read side by side: whole 64-byte
// MD5 blocks, and whole batches of BLAKE3 chunks (the part hasher holds what
// follows the last batch boundary until more input comes).
constexpr size_t kLaneReadSize = 256 * 1024;
// Fewer sections than this are hashed with OpenSSL's MD5 instead of the
// multi-buffer one.
constexpr size_t kMinMd5Lanes = 3;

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

Status Blake3Run::Add(uint64_t offset, std::span<const uint8_t> data, crypto::md5_internal::Md5Side16* md5) {
  if (end_ && *end_ != offset) {
    return Fail(Errorf("BLAKE3 run: bytes at {} do not follow those up to {}", offset, *end_));
  }
  end_ = offset + data.size();
  if (!streaming_) {
    // Up to the next chunk boundary the bytes are kept; from it on, hashed.
    const uint64_t boundary = (offset + kBlake3ChunkLen - 1) / kBlake3ChunkLen * kBlake3ChunkLen;
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(boundary - offset, data.size()));
    head_.append(reinterpret_cast<const char*>(data.data()), keep);
    data = data.subspan(keep);
    if (offset + keep != boundary) return Ok();
    TV_ASSIGN_OR_RETURN(Blake3PartHasher h, Blake3PartHasher::Start(boundary));
    streaming_.emplace(std::move(h));
  }
  streaming_->Update(data, md5);
  return Ok();
}

Status Blake3Run::AppendTo(Blake3Hasher& hasher) const {
  hasher.Update(head_);
  if (streaming_) return hasher.AppendPart(streaming_->Finish());
  return Ok();
}

Result<std::string> FileBlake3(int fd, int64_t size) {
  Blake3Hasher hasher;
  TV_RETURN_IF_ERROR(ReadSection(fd, 0, size, [&](std::string_view piece) { hasher.Update(piece); }));
  return "blake3:" + Blake3Hex(hasher.Finalize());
}

Result<std::string> FileBlake3FromDevice(int fd, const std::string& path, int64_t size, size_t align) {
  if (align == 0 || PageBuffer::kHugePageSize % align != 0 || size <= 0) return FileBlake3(fd, size);
  const int dfd = ReopenSameFile(fd, path, O_RDONLY | O_DIRECT);
  if (dfd < 0) return FileBlake3(fd, size);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dfd};
  TV_ASSIGN_OR_RETURN(PageBuffer buf, PageBuffer::Allocate(PageBuffer::kHugePageSize));
  Blake3Hasher hasher;
  int64_t done = 0;
  while (done < size) {
    // Whole aligned blocks: the last read asks past the end and gets less.
    const size_t left = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(buf.size())));
    const size_t want = (left + align - 1) / align * align;
    const ssize_t n = ::pread(dfd, buf.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0 && errno == EINVAL) return FileBlake3(fd, size);  // no direct reads here
    if (n < 0) return Fail(Errorf("pread at {}: {}", done, std::strerror(errno)));
    const int64_t take = std::min<int64_t>(n, size - done);
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(take)));
    done += take;
    if (static_cast<size_t>(n) < want && done < size) return Fail(ErrEOF());  // the file ends early
  }
  return "blake3:" + Blake3Hex(hasher.Finalize());
}

Result<std::string> SectionMD5(int fd, int64_t offset, int64_t length) {
  TV_ASSIGN_OR_RETURN(crypto::Md5Hasher hasher, crypto::Md5Hasher::Create());
  TV_RETURN_IF_ERROR(ReadSection(fd, offset, length, [&](std::string_view piece) { hasher.Update(piece); }));
  TV_ASSIGN_OR_RETURN(crypto::Md5Digest digest, hasher.Finalize());
  return ContentMd5(digest);
}

namespace {

// Reads the sections side by side, in rounds of one buffer per section (whole
// MD5 blocks but at a section's end). Each piece goes to piece(i, offset,
// bytes) as soon as it is read, while it is still in the core's cache, and
// each round to round(pieces): piece i of sections[i], empty once the section
// is done.
template <class PieceFn, class RoundFn>
Status ReadSectionsTogether(const Context* ctx, int fd, std::span<const FileSection> sections, PieceFn&& piece,
                            RoundFn&& round) {
  for (const FileSection& s : sections) TV_RETURN_IF_ERROR(CheckSection(s.offset, s.length));
  static_assert(kLaneReadSize % crypto::kMd5BlockLen == 0 &&
                kLaneReadSize % (Blake3PartHasher::kBatch * kBlake3ChunkLen) == 0);
  std::vector<Buffer> bufs;
  for (size_t i = 0; i < sections.size(); ++i) {
    bufs.push_back(AlignedBuffer(kLaneReadSize));
    if (bufs.back() == nullptr) return Fail(Errorf("no memory for a read buffer of {} bytes", kLaneReadSize));
  }
  std::vector<int64_t> done(sections.size(), 0);
  std::vector<std::span<const uint8_t>> pieces(sections.size());
  for (bool more = true; more;) {
    if (ctx != nullptr && ctx->Done()) return Fail(*ctx->Err());
    more = false;
    for (size_t i = 0; i < sections.size(); ++i) {
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(sections[i].length - done[i], static_cast<int64_t>(kLaneReadSize)));
      pieces[i] = {};
      if (want == 0) continue;
      const int64_t at = sections[i].offset + done[i];
      TV_ASSIGN_OR_RETURN(size_t n, PRead(fd, std::span<char>(bufs[i].get(), want), at));
      if (n < want) return Fail(ErrEOF());
      pieces[i] = {reinterpret_cast<const uint8_t*>(bufs[i].get()), n};
      TV_RETURN_IF_ERROR(piece(i, at, pieces[i]));
      done[i] += static_cast<int64_t>(n);
      more = true;
    }
    if (more) TV_RETURN_IF_ERROR(round(std::span<const std::span<const uint8_t>>(pieces)));
  }
  return Ok();
}

// SectionSumsOf, with either checksum left out; ctx may be null.
Result<std::vector<SectionSums>> SumSections(const Context* ctx, int fd, std::span<const FileSection> sections,
                                             bool md5, bool blake3) {
  std::vector<SectionSums> out(sections.size());
  // A multi-buffer MD5 costs the same for one stream as for a full set of
  // lanes: below kMinMd5Lanes streams OpenSSL's hasher, one after another,
  // is as fast or faster.
  std::optional<crypto::Md5Streams> streams;
  std::vector<crypto::Md5Hasher> hashers;
  if (md5 && sections.size() >= kMinMd5Lanes) {
    TV_ASSIGN_OR_RETURN(crypto::Md5Streams s, crypto::Md5Streams::Create(sections.size()));
    streams.emplace(std::move(s));
  } else if (md5) {
    for (size_t i = 0; i < sections.size(); ++i) {
      TV_ASSIGN_OR_RETURN(crypto::Md5Hasher h, crypto::Md5Hasher::Create());
      hashers.push_back(std::move(h));
    }
  }
  // With both checksums on the multi-buffer MD5, a round's BLAKE3 work is
  // done once the round is read, each piece's with a share of the round's
  // MD5 blocks run among its instructions (Md5Streams::Update with a
  // runner); otherwise each piece is hashed as soon as it is read, while it
  // is still in the core's cache.
  const bool together = streams && blake3;
  std::vector<int64_t> at_of(sections.size(), 0);
  TV_RETURN_IF_ERROR(ReadSectionsTogether(
      ctx, fd, sections,
      [&](size_t i, int64_t at, std::span<const uint8_t> piece) -> Status {
        if (!hashers.empty()) hashers[i].Update(piece);
        if (together) {
          at_of[i] = at;
          return Ok();
        }
        if (blake3) return out[i].blake3.Add(static_cast<uint64_t>(at), piece);
        return Ok();
      },
      [&](std::span<const std::span<const uint8_t>> pieces) -> Status {
        if (!streams) return Ok();
        if (!together) return streams->Update(pieces);
        Status added = Ok();
        bool ran = false;
        const auto add_round = [&](crypto::md5_internal::Md5Side16* md5) {
          for (size_t i = 0; i < pieces.size() && added; ++i) {
            if (!pieces[i].empty()) added = out[i].blake3.Add(static_cast<uint64_t>(at_of[i]), pieces[i], md5);
          }
        };
        TV_RETURN_IF_ERROR(streams->Update(pieces, [&](crypto::md5_internal::Md5Side16& md5) {
          ran = true;
          add_round(&md5);
        }));
        if (!ran) add_round(nullptr);
        return added;
      }));
  if (streams) {
    TV_ASSIGN_OR_RETURN(std::vector<crypto::Md5Digest> digests, streams->Finalize());
    for (size_t i = 0; i < digests.size(); ++i) out[i].content_md5 = ContentMd5(digests[i]);
  }
  for (size_t i = 0; i < hashers.size(); ++i) {
    TV_ASSIGN_OR_RETURN(crypto::Md5Digest digest, hashers[i].Finalize());
    out[i].content_md5 = ContentMd5(digest);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> SectionMD5s(int fd, std::span<const FileSection> sections) {
  TV_ASSIGN_OR_RETURN(std::vector<SectionSums> sums, SumSections(nullptr, fd, sections, true, false));
  std::vector<std::string> out;
  out.reserve(sums.size());
  for (SectionSums& s : sums) out.push_back(std::move(s.content_md5));
  return out;
}

Result<std::vector<SectionSums>> SectionSumsOf(const Context& ctx, int fd, std::span<const FileSection> sections,
                                               bool md5) {
  return SumSections(&ctx, fd, sections, md5, true);
}

}  // namespace tv::storage
