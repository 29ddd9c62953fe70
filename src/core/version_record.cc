#include "core/version_record.h"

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

namespace tv {
namespace {

constexpr std::string_view kMagic = "tolvenar download version 4\n";
// What earlier releases wrote, under the name of the directory's device and
// inode: the file's line holds its device and inode, and in version 2 its
// change time too.
constexpr std::string_view kMagicWithIds = "tolvenar download version 3\n";
constexpr std::string_view kMagicWithChangeTime = "tolvenar download version 2\n";
// What a managed transfer keeps in the record of a file it holds or left.
constexpr std::string_view kMarkMagic = "tolvenar transfer version 1\n";
constexpr std::string_view kHeldLine = "held";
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

// The file's line: `fields` numbers after "file ": its size and
// modification time (2); its device, inode, size and modification time (4);
// those and its change time (5), which is read and left aside.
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
  const int first = fields == 2 ? 0 : 2;  // where the size is
  if (fields > 2 && (!ParseNumber(parts[0], s.dev) || !ParseNumber(parts[1], s.ino))) return std::nullopt;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  if (!ParseNumber(parts[first], s.size) || !ParseTime(parts[first + 1], s.mtime_sec, s.mtime_nsec) ||
      (fields == 5 && !ParseTime(parts[4], ctime_sec, ctime_nsec))) {
    return std::nullopt;
  }
  return s;
}

struct Parsed {
  ObjectVersion version;
  FileState state;   // its change time not kept
  bool ids = false;  // whether `state` holds the file's device and inode
};

std::optional<Parsed> Parse(std::string_view text) {
  int fields = 2;
  if (text.starts_with(kMagicWithChangeTime)) {
    fields = 5;
    text.remove_prefix(kMagicWithChangeTime.size());
  } else if (text.starts_with(kMagicWithIds)) {
    fields = 4;
    text.remove_prefix(kMagicWithIds.size());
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
  p.ids = fields > 2;
  p.version.etag = std::string(*etag);
  p.version.bucket = std::string(*bucket);
  p.version.key = std::string(text);
  return p;
}

// Whether two states of a file have one size and one modification time.
bool SameSizeAndTime(const FileState& a, const FileState& b) {
  return a.size == b.size && a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

// Whether the file, now in state `now`, holds the bytes a record of state
// `kept` describes: one size, last written at one time (and, where the
// record holds them, one device and inode). The change time is not looked
// at: a new mode, owner or link moves it and no byte.
bool SameBytes(const Parsed& kept, const FileState& now) {
  const FileState& a = kept.state;
  return (!kept.ids || (a.dev == now.dev && a.ino == now.ino)) && SameSizeAndTime(a, now);
}

// The text of the open record `fd`; none when it cannot be read or is
// larger than any record.
std::optional<std::string> ReadText(int fd) {
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<size_t>(st.st_size) > kMaxRecord) return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  auto got = PRead(fd, text, 0);
  if (!got) return std::nullopt;
  text.resize(*got);
  return text;
}

// The file's line of a record: "file <size> <mtime s>.<ns>".
std::string StateLine(const FileState& state) {
  return fmt::format("file {} {}.{:09d}", state.size, state.mtime_sec, state.mtime_nsec);
}

// The record that the open file `fd` holds; none when it does not read.
std::optional<Parsed> ReadRecord(int fd) {
  std::optional<std::string> text = ReadText(fd);
  if (!text) return std::nullopt;
  return Parse(*text);
}

// The byte of "held" that `digest` picks: any byte a file may have.
int64_t ByteOf(const crypto::Sha256Digest& digest) {
  uint64_t byte = 0;
  std::memcpy(&byte, digest.data(), sizeof byte);
  return static_cast<int64_t>(byte >> 2);
}

// Sets the lock of `type` on `byte` of the open file `fd` through its open
// file description, without waiting: false when another description holds
// it; true when it is set or cannot be set for another reason.
bool SetByteLock(int fd, int64_t byte, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(byte);
  lock.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EACCES;
  }
  return true;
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
    : found_(other.found_),
      fd_(std::exchange(other.fd_, -1)),
      earlier_(std::exchange(other.earlier_, -1)),
      owner_(std::exchange(other.owner_, nullptr)),
      bytes_(std::exchange(other.bytes_, {})) {}

FileRecord& FileRecord::operator=(FileRecord&& other) noexcept {
  std::swap(found_, other.found_);
  std::swap(fd_, other.fd_);
  std::swap(earlier_, other.earlier_);
  std::swap(owner_, other.owner_);
  std::swap(bytes_, other.bytes_);
  return *this;
}

FileRecord::~FileRecord() {
  // Closing the record releases its flock.
  if (fd_ >= 0) ::close(fd_);
  if (earlier_ >= 0) ::close(earlier_);
  if (owner_ != nullptr) owner_->Release(*this);
}

std::optional<ObjectVersion> FileRecord::Load(std::string_view bucket, std::string_view key, const FileState& now) {
  if (fd_ < 0) return std::nullopt;
  // The record an earlier release kept counts only where this one has none;
  // one that counts is kept again as this release's.
  std::optional<Parsed> parsed = ReadRecord(fd_);
  const bool earlier = !parsed;
  if (earlier) parsed = ReadRecord(earlier_);
  if (!parsed || parsed->version.bucket != bucket || parsed->version.key != key || !SameBytes(*parsed, now)) {
    return std::nullopt;
  }
  if (earlier) Save(parsed->version, now);
  return parsed->version;
}

void FileRecord::Save(const ObjectVersion& version, const FileState& state) {
  if (fd_ < 0) return;
  if (version.etag.empty() || version.etag.find('\n') != std::string::npos ||
      version.bucket.find('\n') != std::string::npos) {
    Remove();
    return;
  }
  const std::string text = fmt::format("{}{}\n{}\n{}\n{}\n{}", kMagic, version.size, version.etag, version.bucket,
                                       StateLine(state), version.key);
  // Emptied first: a write cut short leaves a record that does not read.
  if (::ftruncate(fd_, 0) != 0 || !PWrite(fd_, text, 0)) Remove();
}

void FileRecord::Remove() {
  if (fd_ >= 0) (void)::ftruncate(fd_, 0);
  // Nor does the earlier release's record count any more.
  if (earlier_ >= 0) ::close(std::exchange(earlier_, -1));
}

bool FileRecord::LeftBy(std::string_view transfer_id, int64_t file_index, const FileState& now) const {
  if (fd_ < 0 || !found_) return true;
  std::optional<std::string> text = ReadText(fd_);
  if (!text || !text->starts_with(kMarkMagic)) return false;
  std::string_view rest(*text);
  rest.remove_prefix(kMarkMagic.size());
  auto index = NextLine(rest);
  auto state = NextLine(rest);
  int64_t n = 0;
  if (!index || !state || !ParseNumber(*index, n) || n != file_index || rest != transfer_id) return false;
  if (*state == kHeldLine) return true;
  std::optional<FileState> left = ParseState(*state, 2);
  return left && SameSizeAndTime(*left, now);
}

void FileRecord::Mark(std::string_view transfer_id, int64_t file_index, const std::optional<FileState>& left) {
  if (fd_ < 0) return;
  // Written over what is there and then cut to its length, not emptied
  // first as a record of a version is: emptying a record the file system
  // has written out costs it a block freed and another taken (most of the
  // time of a hold), and a mark that a crash leaves torn answers for no
  // file as it stands but one that still is in the state it names.
  const std::string text = fmt::format("{}{}\n{}\n{}", kMarkMagic, file_index,
                                       left ? StateLine(*left) : std::string(kHeldLine), transfer_id);
  if (!PWrite(fd_, text, 0) || ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) (void)::ftruncate(fd_, 0);
  // The record is the mark now, whatever an earlier release kept.
  found_ = true;
  if (earlier_ >= 0) ::close(std::exchange(earlier_, -1));
}

VersionRecords::VersionRecords(std::filesystem::path dir) : path_(std::move(dir)) {}

VersionRecords::~VersionRecords() {
  if (dir_ >= 0) ::close(dir_);
  if (held_ >= 0) ::close(held_);
}

bool VersionRecords::LockByte(FileRecord& record, const crypto::Sha256Digest& digest) {
  const int64_t byte = ByteOf(digest);
  // Under the lock: the count and the byte's lock change together. The
  // lock is set without waiting.
  std::lock_guard<std::mutex> lock(mu_);
  if (held_ < 0) return true;
  int& count = locked_[byte];
  if (count == 0 && !SetByteLock(held_, byte, F_WRLCK)) {
    locked_.erase(byte);
    return false;
  }
  ++count;
  record.owner_ = this;
  record.bytes_.push_back(byte);
  return true;
}

void VersionRecords::Release(FileRecord& record) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int64_t byte : record.bytes_) {
    auto it = locked_.find(byte);
    if (it == locked_.end() || --it->second > 0) continue;
    locked_.erase(it);
    (void)SetByteLock(held_, byte, F_UNLCK);
  }
  record.bytes_.clear();
}

Result<FileRecord> VersionRecords::Hold(int parent, std::string_view base, std::string_view shown,
                                        std::string_view again) {
  int dir = -1;
  {
    // The directory is opened once, by the first hold.
    std::lock_guard<std::mutex> lock(mu_);
    if (!tried_) {
      tried_ = true;
      if (!path_.empty() && MakeCheckedPrivateDir(path_)) {
        dir_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      }
      if (dir_ >= 0) {
        held_ = ::openat(dir_, kHeldFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat st;
        if (held_ >= 0 && (::fstat(held_, &st) != 0 || !S_ISREG(st.st_mode))) ::close(std::exchange(held_, -1));
      }
    }
    dir = dir_;
  }
  struct stat st;
  if (dir < 0 || ::fstat(parent, &st) != 0) return FileRecord();
  auto busy = [&] { return Fail(Error::Make<FileHeldError>(std::string(shown), std::string(again))); };
  FileRecord record;
  // The file as this mount numbers it: the lock of the moment that every
  // path to its directory takes, and the name earlier releases kept its
  // record under.
  auto numbered =
      crypto::Sha256(fmt::format("{}:{}/{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), base));
  if (numbered && !LockByte(record, *numbered)) return busy();
  // The record is named by the file's path, which outlives the numbers a
  // mount gives.
  const std::optional<std::string> dir_path = DirPath(parent);
  if (!dir_path) return record;
  const std::string path = *dir_path + "/" + std::string(base);
  auto digest = crypto::Sha256(path);
  if (!digest) return record;
  const std::string name = crypto::ToHex(*digest);
  // Opened without waiting, so that a FIFO in its place is refused; made
  // where missing, which tells that no download held the file since.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  record.fd_ = ::openat(dir, name.c_str(), kFlags);
  record.found_ = record.fd_ >= 0;
  if (record.fd_ < 0 && errno == ENOENT) {
    record.fd_ = ::openat(dir, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    // Made meanwhile by another run, which the locks below will show.
    if (record.fd_ < 0 && errno == EEXIST) {
      record.fd_ = ::openat(dir, name.c_str(), kFlags);
      record.found_ = true;
    }
  }
  if (record.fd_ >= 0 && (::fstat(record.fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(std::exchange(record.fd_, -1));
  }
  if (record.fd_ < 0) return record;
  while (::flock(record.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return busy();
    ::close(std::exchange(record.fd_, -1));
    return record;
  }
  // The byte of the file's path as a folding destination would take it
  // (its case key).
  const std::u32string key = CaseKey(path);
  auto spelled =
      crypto::Sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size() * sizeof(char32_t)));
  if (spelled && !LockByte(record, *spelled)) return busy();
  if (numbered) {
    record.earlier_ = ::openat(dir, crypto::ToHex(*numbered).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (record.earlier_ >= 0 && (::fstat(record.earlier_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(std::exchange(record.earlier_, -1));
    }
  }
  return record;
}

}  // namespace tv
