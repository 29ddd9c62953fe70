/*
 * Checks archive member names and creates the directories and files they name below one open
 * directory. SafeTarPath turns a raw name into the clean relative path that MakeDirs and
 * CreateFile expect; neither of them tests for ".." itself. Both go through OpenDir, which walks
 * down one component at a time from the held descriptor. MakeDirs has to run before CreateFile
 * when the parent does not exist yet. An OutputFile owns its descriptor and does not need the
 * ExtractionDir to stay alive.
 */
#include "envelope/extract_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "safepath/safepath.h"

namespace tv::envelope {
namespace {

Error Unsafe(std::string_view name) { return Errorf("unsafe TENV tar member path {}", Quote(name)); }

// Compares only the part before the first dot, in ASCII upper case: "con.txt" is reserved through
// CON and "com1.tar.gz" through COM1, while "COM0" and "COM10" are not.
bool ReservedStem(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL", "CLOCK$"}) {
    if (stem == r) return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

bool PortableTarComponent(std::string_view component) {
  if (component.empty() || component.back() == '.' || component.back() == ' ') return false;
  for (char c : component) {
    // The cast matters where char is signed: the bytes of non-ASCII UTF-8 would be negative and be
    // refused as control characters.
    if (c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return !ReservedStem(component);
}

Result<std::string> SafeTarPath(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.front() == '/') {
    return Fail(Unsafe(name));
  }
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Tested on the raw name because cleaning could remove the prefix: "C:/../x" would become "x".
  if (name.size() >= 2 && letter(name[0]) && name[1] == ':') return Fail(Unsafe(name));
  const std::string clean = safepath::Clean(name);
  if (clean == "." || clean == ".." || clean.starts_with("../")) return Fail(Unsafe(name));
  for (size_t pos = 0; pos <= clean.size();) {
    size_t slash = std::min(clean.find('/', pos), clean.size());
    if (!PortableTarComponent(std::string_view(clean).substr(pos, slash - pos))) return Fail(Unsafe(name));
    pos = slash + 1;
  }
  return clean;
}

// ---- OutputFile

OutputFile::OutputFile(OutputFile&& other) noexcept
    : name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status OutputFile::Write(std::string_view data) {
  while (!data.empty()) {
    // write(2) may take fewer bytes than asked: when it takes 4 of 10, the loop goes on with the
    // remaining 6.
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Make<PathError>("write", name_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status OutputFile::Close() {
  if (fd_ < 0) return Ok();
  // fd_ is cleared before the result is known, so neither a second Close nor the destructor closes
  // a number that may by then belong to another file.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return Fail(Error::Make<PathError>("close", name_, errno));
  return Ok();
}

// ---- ExtractionDir

Result<ExtractionDir> ExtractionDir::Open(const std::filesystem::path& dir, bool follow_links) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return Fail(Error::Make<PathError>("open", dir.string(), errno));
  return ExtractionDir(fd);
}

ExtractionDir::ExtractionDir(ExtractionDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ExtractionDir::~ExtractionDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> ExtractionDir::OpenDir(std::string_view rel, bool create) {
  // The walk closes each descriptor it leaves, so it starts from a duplicate and fd_ stays open.
  // The caller owns the result, which for an empty rel is the duplicate itself.
  int cur = ::dup(fd_);
  if (cur < 0) return Fail(Error::Make<PathError>("open", ".", errno));
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string part(rel.substr(pos, slash - pos));
    const std::string upto(rel.substr(0, slash));
    pos = slash + 1;
    if (part.empty()) continue;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(cur, part.c_str(), kFlags);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is tolerated because another process may have made the entry after the failed open;
      // the second open uses the same flags and still refuses a link or a file.
      if (::mkdirat(cur, part.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        ::close(cur);
        return Fail(Error::Make<PathError>("mkdir", upto, err));
      }
      next = ::openat(cur, part.c_str(), kFlags);
    }
    const int err = errno;
    ::close(cur);
    if (next < 0) return Fail(Error::Make<PathError>("open", upto, err == ELOOP ? ENOTDIR : err));
    cur = next;
  }
  return cur;
}

Status ExtractionDir::MakeDirs(std::string_view rel) {
  TV_ASSIGN_OR_RETURN(int fd, OpenDir(rel, true));
  ::close(fd);
  return Ok();
}

Result<OutputFile> ExtractionDir::CreateFile(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string base(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  TV_ASSIGN_OR_RETURN(int dir, OpenDir(parent, false));
  // O_EXCL with O_CREAT also fails on a symbolic link, even a dangling one.
  const int fd = ::openat(dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int err = errno;
  ::close(dir);
  if (fd < 0) return Fail(Error::Make<PathError>("open", std::string(rel), err));
  return OutputFile(std::string(rel), fd);
}

}  // namespace tv::envelope
