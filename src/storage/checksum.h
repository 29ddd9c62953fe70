// Checksums of the transfer engine: the whole-file BLAKE3 checksum recorded
// for every finished file, and the Content-MD5 value of an uploaded part.
//
// They read with positional reads through page-aligned buffers of their own
// (256 KiB each), so they neither move nor share a file position: any number
// of calls may read one descriptor at once. A file that shrinks while it is
// read fails with ErrEOF(), never with a signal.

#ifndef TOLVENAR_STORAGE_CHECKSUM_H_
#define TOLVENAR_STORAGE_CHECKSUM_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/blake3.h"
#include "core/context.h"
#include "core/error.h"
#include "core/md5_many.h"

namespace tv::storage {

// "blake3:" followed by the 64 lower-case hexadecimal digits of the unkeyed
// BLAKE3 digest of the first `size` bytes of `fd`. A file shorter than that
// fails with ErrEOF() (storage/backend.h); read errors are returned as they
// are.
Result<std::string> FileBlake3(int fd, int64_t size);

// FileBlake3 of the first `size` bytes of `fd`, the file at `path`, read
// straight from the device (O_DIRECT, in huge-page pieces) where its
// writes went there too: `align` is their alignment (DirectWriter), 0 for
// none. The bytes are then not copied into the page cache, and they are
// the device's. Where `path` is not `fd`'s file or the file system refuses
// direct reads, the file is read as FileBlake3 reads it.
Result<std::string> FileBlake3FromDevice(int fd, const std::string& path, int64_t size, size_t align);

// The standard Base64 (padded, 24 characters) MD5 digest of `length` bytes
// of `fd` starting at `offset`: the Content-MD5 form. A file that ends
// before them fails with ErrEOF().
Result<std::string> SectionMD5(int fd, int64_t offset, int64_t length);

// A run of bytes of a file.
struct FileSection {
  int64_t offset = 0;
  int64_t length = 0;
};

// SectionMD5 of each section, in order, the sections hashed side by side in
// the lanes of a multi-buffer MD5 (core/md5_many.h). Fails as SectionMD5
// does when any section fails.
Result<std::vector<std::string>> SectionMD5s(int fd, std::span<const FileSection> sections);

// A run of a file's bytes hashed for the file's BLAKE3 on its own, in any
// order with the other runs, and appended to the file's hasher in file order.
// The bytes from the first multiple of kBlake3ChunkLen on are hashed as they
// come (one Blake3PartHasher, about 41 KiB, whatever the run's length); those
// before it, in a run that starts elsewhere, are kept as they are (less than
// kBlake3ChunkLen). Copyable.
class Blake3Run {
 public:
  // Adds the bytes of the file from `offset`; they must follow the bytes
  // added before, if any. With `md5`, runs blocks of it among the BLAKE3
  // work as Blake3PartHasher::Update does.
  Status Add(uint64_t offset, std::span<const uint8_t> data, crypto::md5_internal::Md5Side16* md5 = nullptr);

  // Appends the run to `hasher`, which must hold exactly the file's bytes
  // before the run.
  Status AppendTo(Blake3Hasher& hasher) const;

 private:
  std::optional<uint64_t> end_;                // of the bytes added so far
  std::string head_;                           // the bytes before the first chunk boundary
  std::optional<Blake3PartHasher> streaming_;  // the bytes from that boundary on
};

// What one read of a section gives: its Content-MD5 and its BLAKE3 run.
struct SectionSums {
  std::string content_md5;  // empty when not asked for
  Blake3Run blake3;
};

// SectionSums of each section, in order, the MD5 and the BLAKE3 of a section
// both taken from the same buffers, so they are of the same bytes even when
// the file changes meanwhile. With md5 false only the BLAKE3 runs are taken.
// Fails as SectionMD5 does when any section fails, and with ctx's error
// once ctx ends (checked between reads).
Result<std::vector<SectionSums>> SectionSumsOf(const Context& ctx, int fd, std::span<const FileSection> sections,
                                               bool md5 = true);

}  // namespace tv::storage

#endif  // TOLVENAR_STORAGE_CHECKSUM_H_
