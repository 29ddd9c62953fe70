// Byte streams that the sealed-format readers read from: a file, bytes in
// memory, or one reader stacked on another (the TENV decrypting reader, the
// tar reader's member data).

#ifndef TOLVENAR_ENVELOPE_BYTE_READER_H_
#define TOLVENAR_ENVELOPE_BYTE_READER_H_

#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.h"

namespace tv::envelope {

// A stream of bytes read in order by one consumer.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to buf.size() bytes; 0 (for a non-empty buf) only at the end of the
  // data. After a failure the stream is not used again.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// "EOF": the data ended before the first byte of an exact read.
const Error& ErrEOF();
// "unexpected EOF": the data ended inside an exact read.
const Error& ErrUnexpectedEOF();

// Fills `buf` completely. Fails with ErrEOF() when the data ends before the
// first byte, ErrUnexpectedEOF() when it ends later, or the reader's error.
Status ReadExactly(ByteReader& in, std::span<char> buf);

// Reads and drops `n` bytes; the data ending first is ErrUnexpectedEOF().
Status Skip(ByteReader& in, uint64_t n);

// Reads and drops everything up to the end of the data.
Status Drain(ByteReader& in);

// The bytes of a view, which must outlive the reader.
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// "not a regular file": what OpenRegular refuses to read.
const Error& ErrNotRegularFile();

// A file opened for reading; closed when the reader goes away.
class FileReader : public ByteReader {
 public:
  // "open <path>: <reason>" on failure. Without `follow_links` a symbolic
  // link as the last element of `path` is refused (ELOOP).
  static Result<FileReader> Open(const std::filesystem::path& path, bool follow_links = true);

  // As Open, for a path that must name a regular file: the open does not
  // wait (a FIFO or device put at the path is opened without blocking), and
  // the status of the opened file decides. Fails with "open <path>:
  // <reason>", "stat <path>: <reason>" or ErrNotRegularFile(). `status`,
  // when given, receives the opened file's status.
  static Result<FileReader> OpenRegular(const std::filesystem::path& path, bool follow_links,
                                        struct stat* status = nullptr);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override;

  Result<size_t> Read(std::span<char> buf) override;

  // Moves the read position back to the start: "seek <path>: <reason>".
  Status Rewind();

  // Closes the file now: "close <path>: <reason>". Later reads fail.
  Status Close();

  // The open file's descriptor, owned by the reader.
  int fd() const { return fd_; }

 private:
  FileReader(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_BYTE_READER_H_
