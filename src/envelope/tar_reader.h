// A reader of tar archives (ustar, pax and GNU headers) over a byte stream,
// for the payloads of both sealed formats.
//
// It hands out every member as stored, with its raw type letter, and never
// touches the file system: the extractors judge names and types. pax
// extended headers ("x") and GNU long names and link names ("L", "K") are
// applied to the member that follows them; a pax global header ("g") is
// handed out as a member of its own. Sparse files in pax form are refused
// (a GNU sparse member keeps its type "S" for the caller to refuse).
//
// Errors of the stream underneath pass up unchanged; the archive's own read
// "tar: invalid header", "tar: unexpected end of archive", "tar: extended
// header too large" and "tar: sparse files are not supported".

#ifndef TOLVENAR_ENVELOPE_TAR_READER_H_
#define TOLVENAR_ENVELOPE_TAR_READER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "envelope/byte_reader.h"

namespace tv::envelope {

struct TarHeader {
  std::string name;      // as stored: pax path, GNU long name, or ustar prefix "/" name
  char type = '0';       // the type letter as stored ('\0' for an old regular file)
  int64_t size = 0;      // bytes of data (pax size when given)
  std::string linkname;  // pax linkpath, GNU long link name or the header's link name
};

// Reads an archive from `in` (which must outlive the reader). Next() gives
// each member's header; Read() the member's data, which ends after `size`
// bytes (none for links, directories, devices and FIFOs). Bytes after the
// end-of-archive marker are not read.
class TarReader : public ByteReader {
 public:
  explicit TarReader(ByteReader& in) : in_(in) {}

  // The next member, skipping what is left of the current one's data;
  // nullopt at the end of the archive (two zero blocks, one zero block and
  // the end of the stream, or the end of the stream at a member boundary).
  Result<std::optional<TarHeader>> Next();

  // Data of the current member; 0 once it has all been read.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Status ReadBlock(char* block, bool* end);
  Result<std::string> ReadSpecial(int64_t size);
  Status SkipRest();

  ByteReader& in_;
  int64_t remaining_ = 0;  // data bytes of the current member not yet read
  int64_t padding_ = 0;    // bytes after them up to the next block
  bool done_ = false;
};

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_TAR_READER_H_
