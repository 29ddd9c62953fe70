// Checksums of the transfer engine: the whole-file BLAKE3 checksum recorded
// for every finished file, and the Content-MD5 value of an uploaded part.
//
// Both read with positional reads through a small buffer of their own, so
// they neither move nor share a file position: any number of calls may read
// one descriptor at once.

#ifndef TOLVENAR_STORAGE_CHECKSUM_H_
#define TOLVENAR_STORAGE_CHECKSUM_H_

#include <cstdint>
#include <string>

#include "core/error.h"

namespace tv::storage {

// "blake3:" followed by the 64 lower-case hexadecimal digits of the unkeyed
// BLAKE3 digest of the first `size` bytes of `fd`. A file shorter than that
// fails with ErrEOF() (storage/backend.h); read errors are returned as they
// are.
Result<std::string> FileBlake3(int fd, int64_t size);

// The standard Base64 (padded, 24 characters) MD5 digest of `length` bytes
// of `fd` starting at `offset`: the Content-MD5 form. A file that ends
// before them fails with ErrEOF().
Result<std::string> SectionMD5(int fd, int64_t offset, int64_t length);

}  // namespace tv::storage

#endif  // TOLVENAR_STORAGE_CHECKSUM_H_
