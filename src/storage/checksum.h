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
#include <span>
#include <string>
#include <vector>

#include "core/blake3.h"
#include "core/error.h"

namespace tv::storage {

// "blake3:" followed by the 64 lower-case hexadecimal digits of the unkeyed
// BLAKE3 digest of the first `size` bytes of `fd`. A file shorter than that
// fails with ErrEOF() (storage/backend.h); read errors are returned as they
// are.
Result<std::string> FileBlake3(int fd, int64_t size);

// Adds `length` bytes of `fd` starting at `offset` to `hasher`, read as
// FileBlake3 reads them: for a file hashed in sections, some of them taken
// elsewhere. A file that ends before them fails with ErrEOF().
Status AddSectionBlake3(int fd, int64_t offset, int64_t length, Blake3Hasher& hasher);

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

}  // namespace tv::storage

#endif  // TOLVENAR_STORAGE_CHECKSUM_H_
