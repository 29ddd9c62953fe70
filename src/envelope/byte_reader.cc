/*
 * Pulls bytes through ByteReader::Read and builds exact reads, skips and drains on it, with
 * sources over memory and over a POSIX descriptor. The helpers loop because one Read may give
 * fewer bytes than asked for, and they take a count of 0 as the end of the data. A FileReader owns
 * its descriptor, and -1 marks one that was moved from or closed.
 */
#include "envelope/byte_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/files.h"

namespace tv::envelope {

const Error& ErrEOF() {
  static const Error err("EOF");
  return err;
}

const Error& ErrUnexpectedEOF() {
  static const Error err("unexpected EOF");
  return err;
}

Status ReadExactly(ByteReader& in, std::span<char> buf) {
  // An empty buffer succeeds without a read. With 10 bytes wanted and 4 left, got becomes 4 and
  // the next read gives 0: ErrUnexpectedEOF().
  size_t got = 0;
  while (got < buf.size()) {
    TV_ASSIGN_OR_RETURN(size_t n, in.Read(buf.subspan(got)));
    if (n == 0) return Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    got += n;
  }
  return Ok();
}

Status Skip(ByteReader& in, uint64_t n) {
  char buf[16384];
  while (n > 0) {
    // The minimum is taken in 64 bits, so a large n is not cut down to size_t before it is
    // compared.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof(buf)));
    TV_ASSIGN_OR_RETURN(size_t got, in.Read(std::span<char>(buf, want)));
    if (got == 0) return Fail(ErrUnexpectedEOF());
    n -= got;
  }
  return Ok();
}

Status Drain(ByteReader& in) {
  char buf[16384];
  for (;;) {
    TV_ASSIGN_OR_RETURN(size_t got, in.Read(buf));
    if (got == 0) return Ok();
  }
}

const Error& ErrNotRegularFile() {
  static const Error err("not a regular file");
  return err;
}

Result<size_t> MemoryReader::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), data_.size());
  if (n > 0) std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<FileReader> FileReader::Open(const std::filesystem::path& path, bool follow_links) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return Fail(Error::Make<PathError>("open", path.string(), errno));
  return FileReader(path, fd);
}

Result<FileReader> FileReader::OpenRegular(const std::filesystem::path& path, bool follow_links,
                                           struct stat* status) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return Fail(Error::Make<PathError>("open", path.string(), errno));
  // From here on the reader owns fd, so the failures below close it through the destructor.
  FileReader file(path, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::Make<PathError>("stat", path.string(), errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotRegularFile());
  // Reads of a regular file never wait anyway; the flag goes for the record.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (status != nullptr) *status = st;
  return file;
}

FileReader::FileReader(FileReader&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReader::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::Make<PathError>("read", path_.string(), errno));
  }
}

Status FileReader::Close() {
  // fd_ is cleared before the close, so the destructor cannot close the number again after another
  // open has reused it. A second Close() does nothing and succeeds.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return Fail(Error::Make<PathError>("close", path_.string(), errno));
  return Ok();
}

Status FileReader::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Fail(Error::Make<PathError>("seek", path_.string(), errno));
  return Ok();
}

}  // namespace tv::envelope
