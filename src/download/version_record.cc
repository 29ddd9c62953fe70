#include "download/version_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/env.h"
#include "core/files.h"
#include "core/text.h"

namespace tv::download {
namespace {

constexpr std::string_view kMagic = "tolvenar download version 3\n";
// What an earlier release wrote: the file's line holds its change time too.
constexpr std::string_view kMagicWithChangeTime = "tolvenar download version 2\n";
// Far above what a record holds: a bucket name of at most 63 bytes, a key of
// at most 1,024, an ETag, the file's state.
constexpr size_t kMaxRecord = 8 * 1024;
// The file beside the records whose bytes lock the files runs write.
constexpr const char* kHeldFile = "held";

// The next line of `text` (without its '\n'); none when there is no '\n'.
std::optional<std::string_view> NextLine(std::string_view& text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl + 1);
  return line;
}

// Parses a decimal number that fills `text`.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "<s>.<9 digits>" into its two parts.
bool ParseTime(std::string_view text, int64_t& sec, int64_t& nsec) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return false;
  return ParseNumber(text.substr(0, dot), sec) && ParseNumber(text.substr(dot + 1), nsec);
}

// The file's line: `fields` numbers after "file ", the last of them the
// change time when there are five (which is read and left aside).
std::optional<FileState> ParseState(std::string_view line, int fields) {
  constexpr std::string_view kPrefix = "file ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  std::string_view parts[5];
  for (int i = 0; i < fields; ++i) {
    size_t sp = line.find(' ');
    parts[i] = line.substr(0, sp);
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    if ((i < fields - 1) == (sp == std::string_view::npos)) return std::nullopt;
  }
  FileState s;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  if (!ParseNumber(parts[0], s.dev) || !ParseNumber(parts[1], s.ino) || !ParseNumber(parts[2], s.size) ||
      !ParseTime(parts[3], s.mtime_sec, s.mtime_nsec) || (fields == 5 && !ParseTime(parts[4], ctime_sec, ctime_nsec))) {
    return std::nullopt;
  }
  return s;
}

struct Parsed {
  ObjectVersion version;
  FileState state;  // its change time not kept
};

std::optional<Parsed> Parse(std::string_view text) {
  int fields = 4;
  if (text.starts_with(kMagicWithChangeTime)) {
    fields = 5;
    text.remove_prefix(kMagicWithChangeTime.size());
  } else if (text.starts_with(kMagic)) {
    text.remove_prefix(kMagic.size());
  } else {
    return std::nullopt;
  }
  auto size = NextLine(text);
  auto etag = NextLine(text);
  auto bucket = NextLine(text);
  auto file = NextLine(text);
  if (!size || !etag || !bucket || !file || etag->empty()) return std::nullopt;
  Parsed p;
  if (!ParseNumber(*size, p.version.size) || p.version.size < 0) return std::nullopt;
  auto state = ParseState(*file, fields);
  if (!state) return std::nullopt;
  p.state = *state;
  p.version.etag = std::string(*etag);
  p.version.bucket = std::string(*bucket);
  p.version.key = std::string(text);
  return p;
}

// Whether two states of a file hold the same bytes: one file (device and
// inode) of one size, last written at one time. The change time is not
// looked at: a new mode, owner or link moves it and no byte.
bool SameBytes(const FileState& a, const FileState& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_sec == b.mtime_sec &&
         a.mtime_nsec == b.mtime_nsec;
}

// The path of the open directory `dir` as the kernel names it; none when it
// cannot be told (no /proc, a directory removed).
std::optional<std::string> DirPath(int dir) {
  char buf[4096];
  const std::string link = fmt::format("/proc/self/fd/{}", dir);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  std::string path(buf, static_cast<size_t>(n));
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  return path;
}

}  // namespace

std::filesystem::path DefaultRecordsDir() {
  std::string state = EnvOrDefault("XDG_STATE_HOME", "");
  if (!state.empty() && state.front() == '/') return std::filesystem::path(state) / "tolvenar" / "download";
  std::string home = EnvOrDefault("HOME", "");
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".local" / "state" / "tolvenar" / "download";
}

FileRecord::FileRecord(FileRecord&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, -1)) {}

FileRecord& FileRecord::operator=(FileRecord&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(held_, other.held_);
  return *this;
}

FileRecord::~FileRecord() {
  // Closing releases the locks.
  if (fd_ >= 0) ::close(fd_);
  if (held_ >= 0) ::close(held_);
}

std::optional<ObjectVersion> FileRecord::Load(std::string_view bucket, std::string_view key,
                                              const FileState& now) const {
  if (fd_ < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || st.st_size <= 0 || static_cast<size_t>(st.st_size) > kMaxRecord) return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  auto got = PRead(fd_, text, 0);
  if (!got) return std::nullopt;
  text.resize(*got);
  auto parsed = Parse(text);
  if (!parsed || parsed->version.bucket != bucket || parsed->version.key != key || !SameBytes(parsed->state, now)) {
    return std::nullopt;
  }
  return parsed->version;
}

void FileRecord::Save(const ObjectVersion& version, const FileState& state) {
  if (fd_ < 0) return;
  if (version.etag.empty() || version.etag.find('\n') != std::string::npos ||
      version.bucket.find('\n') != std::string::npos) {
    Remove();
    return;
  }
  const std::string text =
      fmt::format("{}{}\n{}\n{}\nfile {} {} {} {}.{:09d}\n{}", kMagic, version.size, version.etag, version.bucket,
                  state.dev, state.ino, state.size, state.mtime_sec, state.mtime_nsec, version.key);
  // Emptied first: a write cut short leaves a record that does not read.
  if (::ftruncate(fd_, 0) != 0 || !PWrite(fd_, text, 0)) Remove();
}

void FileRecord::Remove() {
  if (fd_ >= 0) (void)::ftruncate(fd_, 0);
}

VersionRecords::VersionRecords(std::filesystem::path dir) : path_(std::move(dir)) {}

VersionRecords::~VersionRecords() {
  if (dir_ >= 0) ::close(dir_);
}

Result<FileRecord> VersionRecords::Hold(int parent, std::string_view base, std::string_view shown) {
  if (!tried_) {
    tried_ = true;
    if (!path_.empty() && MakeCheckedPrivateDir(path_)) {
      dir_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
  }
  struct stat st;
  if (dir_ < 0 || ::fstat(parent, &st) != 0) return FileRecord();
  auto digest =
      crypto::Sha256(fmt::format("{}:{}/{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), base));
  if (!digest) return FileRecord();
  const std::string name = crypto::ToHex(*digest);
  // Opened without waiting, so that a FIFO in its place is refused.
  FileRecord record(::openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (record.fd_ < 0 || ::fstat(record.fd_, &st) != 0 || !S_ISREG(st.st_mode)) return FileRecord();
  while (::flock(record.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fail(Errorf("another download holds {}", shown));
    return FileRecord();
  }
  // The second lock: the byte of the file's path as a folding destination
  // would take it (its case key).
  const std::optional<std::string> dir_path = DirPath(parent);
  if (!dir_path) return record;
  const std::u32string key = CaseKey(*dir_path + "/" + std::string(base));
  auto spelled =
      crypto::Sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size() * sizeof(char32_t)));
  if (!spelled) return record;
  uint64_t byte = 0;
  std::memcpy(&byte, spelled->data(), sizeof byte);
  record.held_ = ::openat(dir_, kHeldFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (record.held_ < 0 || ::fstat(record.held_, &st) != 0 || !S_ISREG(st.st_mode)) return record;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(byte >> 2);  // any byte a file may have
  lock.l_len = 1;
  while (::fcntl(record.held_, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return Fail(Errorf("another download holds {}", shown));
    break;
  }
  return record;
}

}  // namespace tv::download
