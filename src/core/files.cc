/*
 * Wraps Linux system calls for files, page mappings and locks, retrying opens, reads, writes and
 * lock attempts that a signal interrupted. AtomicReplace runs from a temporary file through sync
 * and rename to a directory sync. DirectWriter gets its second descriptor from ReopenSameFile and
 * leaves to PWrite whatever cannot go directly. PageBuffer and LockFile each own one kernel
 * resource, hand it over on move and release it on destruction. Later calls may overwrite errno,
 * so it is captured before any cleanup.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace tv {
namespace {

Error SysError(std::string op, const std::filesystem::path& path, int code) {
  return Error::Make<PathError>(std::move(op), path.string(), code);
}

// open(2), retried when interrupted.
int OpenRetry(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string RandomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0, 35);
  std::string s(12, '0');
  for (char& c : s) c = kDigits[pick(rd)];
  return s;
}

// Writes, syncs and closes the new temporary file `fd`; `fd` is closed on
// return whatever happened.
Status FillTemp(int fd, const std::filesystem::path& tmp, std::string_view data, mode_t mode) {
  auto fail = [&](const char* op, int code) {
    ::close(fd);
    return Fail(SysError(op, tmp, code));
  };
  // Sets the exact mode, which the umask would narrow if it were given to open; until here the
  // file is 0600.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Synced before AtomicReplace renames the file, so that a crash cannot leave the final name on
  // content that never reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Linux releases the descriptor even when close reports EINTR. Closing again could hit a
  // descriptor another thread has just received, so EINTR counts as success.
  if (::close(fd) != 0 && errno != EINTR) return Fail(SysError("close", tmp, errno));
  return Ok();
}

// A rename changes the directory, not the file, so it is sure to survive a crash only once the
// directory is synced.
Status SyncDir(const std::filesystem::path& dir) {
  int fd = OpenRetry(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", dir, errno));
  int rc = ::fsync(fd);
  int code = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysError("sync", dir, code));
  return Ok();
}

}  // namespace

std::string PathError::Message() const { return op_ + " " + path_ + ": " + std::strerror(code_); }

bool IsNotExist(const Error& err) {
  // Tests each PathError until one matches; As<PathError> would stop at the first and miss an
  // ENOENT behind another code.
  return Walk(err, [](const Error& e) {
    auto* p = dynamic_cast<const PathError*>(e.node());
    return p != nullptr && p->code() == ENOENT;
  });
}

FileState FileState::Of(const struct stat& st) {
  // The values fill FileState by position. The last five are all int64_t, so a swapped pair would
  // still compile.
  return {static_cast<uint64_t>(st.st_dev),         static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size),         static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
          static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

Status AtomicReplace(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::string context = "replace " + path.string();
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string base = path.filename().string();
  std::filesystem::path tmp;
  int fd = -1;
  // Only a name collision (EEXIST) is worth another random name; any other failure leaves the loop
  // with errno intact for the report below.
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    tmp = dir / ("." + base + ".tmp-" + RandomSuffix());
    fd = OpenRetry(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Wrap(SysError("create", tmp, errno), context));

  if (auto st = FillTemp(fd, tmp, data, mode); !st) {
    ::unlink(tmp.c_str());
    return Fail(Wrap(st.error(), context));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = SysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(Wrap(err, context));
  }
  if (auto st = SyncDir(dir); !st) return Fail(Wrap(st.error(), context));
  return Ok();
}

Status MakePrivateDir(const std::filesystem::path& path) {
  if (path.empty()) return Fail("mkdir: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  std::filesystem::path prefix;
  // "/a/b/" splits into "/", "a", "b" and an empty part. The root and the empty part are skipped,
  // leaving mkdir for "/a" and "/a/b".
  for (const auto& part : path) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int code = errno;
    // EEXIST is normal for parents already present, or for a directory another process made since
    // the first stat; the next stat tells a directory from anything else.
    if (code != EEXIST) return Fail(SysError("mkdir", prefix, code));
    if (::stat(prefix.c_str(), &st) != 0) return Fail(SysError("stat", prefix, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", prefix, ENOTDIR));
  }
  return Ok();
}

Status CheckPrivateDir(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SysError("stat", path, ENOTDIR));
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return Fail(Errorf("bad owner or permissions on {}: owned by uid {}, not by uid {}", path.string(), st.st_uid, me));
  }
  // Mode 0775 leaves 0020 under this mask and is refused as writable by its group; 0755 leaves 0
  // and passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Errorf("bad owner or permissions on {}: mode {:04o} lets {} write to it", path.string(),
                       st.st_mode & 07777, (st.st_mode & S_IWOTH) != 0 ? "others" : "its group"));
  }
  return Ok();
}

Status MakeCheckedPrivateDir(const std::filesystem::path& path) {
  TV_RETURN_IF_ERROR(MakePrivateDir(path));
  return CheckPrivateDir(path);
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = OpenRetry(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  // Reads until the end instead of relying on a stated size, so /sys files, whose size is not
  // their content's length, come out whole.
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return Fail(SysError("read", path, code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<size_t> PRead(int fd, std::span<char> buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("pread at {}: {}", offset + done, std::strerror(errno)));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::optional<FileState> SealModificationTime(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // With 10 ms times, 5.020000000 s leads to a request for 5.019999999, read back as 5.010000000;
  // the second round asks for 5.009999999 and gets 5.000000000. Where nanoseconds are kept, the
  // first round reads back what it asked for and stops.
  for (int step = 0; step < 2; ++step) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (times[1].tv_nsec > 0) {
      --times[1].tv_nsec;
    } else {
      // Borrows a second, as tv_nsec may not go below 0: 7 s and 0 ns becomes 6 s and 999999999
      // ns.
      --times[1].tv_sec;
      times[1].tv_nsec = 999999999;
    }
    if (::futimens(fd, times) != 0) break;
    // Setting the times also moves the change time, so a state read earlier would not equal one
    // taken later.
    if (::fstat(fd, &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec == times[1].tv_sec && st.st_mtim.tv_nsec == times[1].tv_nsec) break;
  }
  return FileState::Of(st);
}

Status PWrite(int fd, std::string_view data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("pwrite at {}: {}", offset + done, std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

namespace {

size_t PageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

Result<PageBuffer> PageBuffer::Allocate(size_t size) {
  const size_t page = PageSize();
  // With 4096-byte pages, 5000 bytes give 9095 / 4096 = 2 pages, or 8192 bytes. A size of 0
  // becomes one page, since mmap refuses an empty mapping.
  size = std::max<size_t>(1, (size + page - 1) / page) * page;
  const bool huge = size % kHugePageSize == 0;
  // Mapped with room to move the start to a huge-page boundary.
  const size_t span = huge ? size + kHugePageSize : size;
  // MAP_POPULATE is left out for huge buffers: it would fault pages in before MADV_HUGEPAGE is
  // asked for, including those trimmed off below.
  void* p =
      ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (huge ? 0 : MAP_POPULATE), -1, 0);
  if (p == MAP_FAILED) return Fail(Errorf("no memory for a buffer of {} bytes: {}", size, std::strerror(errno)));
  char* start = static_cast<char*>(p);
  if (huge) {
    char* const mapped = start;
    // Rounds up to a 2 MiB boundary. If a 2 MiB buffer's 4 MiB span is mapped at 3 MiB, start
    // becomes 4 MiB, and the pieces from 3 to 4 and from 6 to 7 MiB are unmapped.
    start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(mapped) + kHugePageSize - 1) & ~(kHugePageSize - 1));
    if (start > mapped) ::munmap(mapped, static_cast<size_t>(start - mapped));
    if (mapped + span > start + size) ::munmap(start + size, static_cast<size_t>(mapped + span - (start + size)));
    // Both only ask: a system without huge pages, or without the prefault
    // (before Linux 5.14), gives ordinary pages, faulted in on first touch.
    (void)::madvise(start, size, MADV_HUGEPAGE);
    (void)::madvise(start, size, MADV_POPULATE_WRITE);
  }
  return PageBuffer(start, size);
}

bool PageBuffer::HugePagesOffered() {
  static const bool offered = [] {
    auto mode = ReadFile("/sys/kernel/mm/transparent_hugepage/enabled");
    // The file lists every mode and brackets the one in force, as in "always [madvise] never", so
    // the search needs the brackets. An unreadable file counts as not offered.
    return mode.has_value() && mode->find("[never]") == std::string::npos;
  }();
  return offered;
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    // Emptying the source keeps its destructor from unmapping pages that now belong here.
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

int ReopenSameFile(int fd, const std::filesystem::path& path, int flags) {
  // Through the descriptor itself, so that whatever stands at the path now
  // (a FIFO, a link, another file) neither redirects the open nor makes it
  // wait. Where /proc is not mounted, by the path, without following a link
  // at its end and without waiting.
  int again = OpenRetry("/proc/self/fd/" + std::to_string(fd), flags | O_NONBLOCK | O_CLOEXEC);
  if (again < 0) again = OpenRetry(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (again < 0) return -1;
  struct stat by_fd, by_path;
  if (::fstat(fd, &by_fd) == 0 && ::fstat(again, &by_path) == 0 && S_ISREG(by_path.st_mode) &&
      by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino) {
    // Not waiting mattered only for what is not a regular file.
    if (const int fl = ::fcntl(again, F_GETFL); fl >= 0) (void)::fcntl(again, F_SETFL, fl & ~O_NONBLOCK);
    return again;
  }
  ::close(again);
  return -1;
}

DirectWriter::DirectWriter(int fd, const std::filesystem::path& path) : fd_(fd) {
  // No descriptor: the file system takes no direct writes, or the path is
  // gone or names another file.
  int dfd = ReopenSameFile(fd, path, O_WRONLY | O_DIRECT);
  if (dfd < 0) return;
  struct statx align;
  std::memset(&align, 0, sizeof(align));
  // The page size is the minimum, and the only value when the kernel reports no STATX_DIOALIGN;
  // direct writes are then tried, and Write falls back if refused.
  size_t need = PageSize();
  bool direct = true;
  if (::statx(dfd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &align) == 0 && (align.stx_mask & STATX_DIOALIGN)) {
    // A file system that reports no alignment takes no direct writes.
    direct = align.stx_dio_mem_align != 0 && align.stx_dio_offset_align != 0;
    need = std::max({need, size_t{align.stx_dio_mem_align}, size_t{align.stx_dio_offset_align}});
  }
  if (!direct) {
    ::close(dfd);
    return;
  }
  direct_fd_ = dfd;
  align_ = need;
  direct_ok_ = true;
}

DirectWriter::~DirectWriter() {
  if (direct_fd_ >= 0) ::close(direct_fd_);
}

Status DirectWriter::Write(std::string_view data, int64_t offset) {
  const auto addr = reinterpret_cast<uintptr_t>(data.data());
  // direct_ok_ comes first because align_ is 0 while direct writes are unavailable, and a
  // remainder by 0 is undefined. If address and offset differ modulo align_, no head length can
  // align both.
  if (!direct_ok_.load(std::memory_order_relaxed) || offset < 0 ||
      (addr - static_cast<uintptr_t>(offset)) % align_ != 0) {
    return PWrite(fd_, data, offset);
  }
  // With align_ 4096, offset 1000 and 10000 bytes, head is 3096, body is the one whole block in
  // the remaining 6904, and 2808 bytes are left for the final PWrite.
  const size_t head = std::min(data.size(), (align_ - static_cast<size_t>(offset) % align_) % align_);
  const size_t body = (data.size() - head) / align_ * align_;
  if (head > 0) TV_RETURN_IF_ERROR(PWrite(fd_, data.substr(0, head), offset));
  size_t done = head;
  while (done < head + body) {
    const ssize_t n = ::pwrite(direct_fd_, data.data() + done, head + body - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) {
      // Refused for its alignment or by the file system: ordinary writes
      // from here on.
      direct_ok_.store(false, std::memory_order_relaxed);
      break;
    }
    if (n < 0) return Fail(Errorf("pwrite at {}: {}", offset + static_cast<int64_t>(done), std::strerror(errno)));
    done += static_cast<size_t>(n);
    // A short write that left the rest unaligned, or wrote nothing: the rest
    // goes the ordinary way.
    if (n == 0 || (done - head) % align_ != 0) break;
  }
  // Writes the tail and whatever part of the body a break left over.
  return PWrite(fd_, data.substr(done), offset + static_cast<int64_t>(done));
}

Result<LockFile> LockFile::Open(const std::filesystem::path& path) {
  int fd = OpenRetry(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return LockFile(path, fd);
}

LockFile::LockFile(LockFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), locked_(other.locked_) {
  // The source must forget descriptor and lock, or its destructor would release what this object
  // now holds.
  other.fd_ = -1;
  other.locked_ = false;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    locked_ = other.locked_;
    other.fd_ = -1;
    other.locked_ = false;
  }
  return *this;
}

LockFile::~LockFile() { Close(); }

void LockFile::Close() {
  // Comes before close, while fd_ is valid. The lock belongs to the open file description, so
  // close alone would leave it held if a forked child had a copy of the descriptor.
  Unlock();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<bool> LockFile::TryLock() {
  if (locked_) return true;
  if (fd_ < 0) return Fail(SysError("lock", path_, EBADF));
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return Fail(SysError("lock", path_, errno));
  }
  locked_ = true;
  return true;
}

Status LockFile::LockWithContext(const Context& ctx, std::chrono::milliseconds interval) {
  while (true) {
    // Checked before each attempt, so an ended context does not take even a free lock.
    if (auto err = ctx.Err()) return Fail(*err);
    TV_ASSIGN_OR_RETURN(bool taken, TryLock());
    if (taken) return Ok();
    if (!ctx.SleepFor(interval)) return Fail(*ctx.Err());
  }
}

void LockFile::Unlock() {
  if (!locked_) return;
  ::flock(fd_, LOCK_UN);
  locked_ = false;
}

}  // namespace tv
