// Files and directories: atomic replacement, private directories, advisory
// lock files, whole-file reads, positional reads and writes, and writes that
// bypass the page cache.

#ifndef TOLVENAR_CORE_FILES_H_
#define TOLVENAR_CORE_FILES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace tv {

// A failed system call on a path: "<op> <path>: <system text>". Callers test
// code() (an errno value), e.g. through IsNotExist().
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int code) : op_(std::move(op)), path_(std::move(path)), code_(code) {}
  std::string Message() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int code() const { return code_; }

 private:
  std::string op_;
  std::string path_;
  int code_;
};

// True when a PathError with ENOENT stands in the chain of `err`.
bool IsNotExist(const Error& err);

// What tells one state of a file from another: the file (device and inode),
// its size, and its modification and change times to the nanosecond. A
// write, a truncation or a file put in its place changes it.
struct FileState {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;

  static FileState Of(const struct stat& st);
  friend bool operator==(const FileState&, const FileState&) = default;
};

// Replaces the file at `path` with `data` in one step: the data goes to a
// new temporary file beside it (created exclusively, random name), which is
// given `mode`, written in full, synced and renamed over `path`; then the
// directory is synced. Readers see the old or the new content, never a mix.
// When any step up to the rename fails, the temporary file is removed and
// `path` is untouched. A failure to sync the directory after the rename is
// reported although the new content is in place. Errors read
// "replace <path>: <op> <file>: <reason>".
Status AtomicReplace(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Creates the directory `path` and its missing parents, each with mode 0700
// (less the umask). Directories that already exist are left as they are.
// Fails when a component exists and is not a directory.
Status MakePrivateDir(const std::filesystem::path& path);

// Refuses the directory `path` unless the effective user owns it and
// neither its group nor others may write to it, the rule the common
// secure-shell clients apply to their own directories: whoever else may
// change a directory can plant a link or a file in it that redirects what
// this process writes there, or what it reads back. Only `path` itself is
// examined, through any link that names it (the directories above it are the
// user's own arrangement). Errors read "bad owner or permissions on <path>:
// ..."; a missing directory is a PathError (ENOENT).
Status CheckPrivateDir(const std::filesystem::path& path);

// MakePrivateDir(path), then CheckPrivateDir(path): for the directories the
// program keeps its own state and configuration in.
Status MakeCheckedPrivateDir(const std::filesystem::path& path);

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Opens the regular file open as `fd` a second time with `flags` (O_CLOEXEC
// added): through the descriptor (/proc/self/fd), or where that is not
// mounted through `path`, its last element not followed. The new descriptor
// is answered only when it is the same regular file as `fd` (device and
// inode); else -1, with nothing left open. Never waits: what stands at
// `path` meanwhile (a FIFO, a link, another file) can neither redirect nor
// hold it. For a second view of an open file, such as one for direct I/O.
int ReopenSameFile(int fd, const std::filesystem::path& path, int flags);

// Sets the open file's modification time one nanosecond before the one its
// last write gave it, so that any later write, which the file system stamps
// with that time or a later one, tells itself apart; then answers the file's
// state as the file system reads it back. Where the file system keeps
// coarser times (exFAT: 10 ms, or whole seconds through FUSE; FAT: 2 s) and
// so rounds that time down to one a later write may get too, the time is set
// once more one nanosecond before the rounded one, which rounds to a time
// below any later write's. The access time is given as it stands, never
// omitted: exfat-fuse leaves the modification time alone (and answers
// success) when the access time comes as UTIME_OMIT. A file whose time may
// not be set (another owner's) keeps it. None when `fd` cannot be examined.
std::optional<FileState> SealModificationTime(int fd);

// Reads from `fd` at `offset` until `buf` is full or the file ends, retrying
// interrupted and short reads; returns the number of bytes read (less than
// buf.size() only at the end of the file).
Result<size_t> PRead(int fd, std::span<char> buf, int64_t offset);

// Writes all of `data` to `fd` at `offset`, retrying interrupted and short
// writes.
Status PWrite(int fd, std::string_view data, int64_t offset);

// A buffer of whole pages of its own, mapped on creation and returned to the
// system on destruction (never kept by the allocator), so its address is
// aligned for direct I/O, and in memory from the start. One of a whole number
// of huge pages starts on their boundary and asks the system for them: then
// it is contiguous memory, which a device takes in one piece per huge page
// where ordinary pages come in one each, and which direct I/O pins many
// times faster. Movable; empty once moved from.
class PageBuffer {
 public:
  // The size of a huge page of the x86-64 and 4 KiB-page ARM systems.
  static constexpr size_t kHugePageSize = 2 * 1024 * 1024;

  // `size` bytes, rounded up to whole pages; fails when memory runs out.
  static Result<PageBuffer> Allocate(size_t size);

  // True when the system gives huge pages to buffers that ask for them (its
  // transparent huge pages are not switched off). Read once.
  static bool HugePagesOffered();

  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  PageBuffer(char* data, size_t size) : data_(data), size_(size) {}

  char* data_ = nullptr;
  size_t size_ = 0;
};

// Positional writes to one open file that send the whole blocks they cover
// straight from the caller's memory to the device (O_DIRECT), where the file
// system allows it: no copy into the page cache, and no write-back of it
// later. The bytes before the first and after the last whole block, a write
// whose buffer is not placed like its offset (address and offset equal
// modulo alignment()), and every write once the file system has refused a
// direct one go through the file's own descriptor instead. The content is
// the same either way, and so is durability: a write is on the device only
// after an fsync or fdatasync of the file. Safe to use from many threads for
// disjoint ranges.
class DirectWriter {
 public:
  // Over `fd`, open for writing at `path` (not owned; it must outlive the
  // writer). Opens the file a second time for direct writes
  // (ReopenSameFile, which never waits on what stands at `path`), and keeps
  // that only when its file system takes direct writes; otherwise every
  // write is an ordinary one.
  DirectWriter(int fd, const std::filesystem::path& path);
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;
  ~DirectWriter();

  // The alignment of buffer addresses, offsets and lengths that direct
  // writes need (a multiple of the page size), or 0 when writes are ordinary
  // ones from the start.
  size_t alignment() const { return align_; }

  // Writes all of `data` at `offset`, as PWrite does.
  Status Write(std::string_view data, int64_t offset);

 private:
  const int fd_;
  int direct_fd_ = -1;
  size_t align_ = 0;
  std::atomic<bool> direct_ok_{false};  // cleared when the file system refuses a direct write
};

// An exclusive advisory lock on a lock file, of the whole-file kind that
// belongs to the open file (flock): it excludes every other open of the same
// file, other LockFile objects of this process included. The lock is
// released, and the file closed, on destruction; the file itself stays.
class LockFile {
 public:
  // Opens the lock file for reading and writing, creating it with mode 0600
  // when missing. A link at `path` is not followed: the open fails (ELOOP)
  // and nothing is created at the link's target. Does not lock.
  static Result<LockFile> Open(const std::filesystem::path& path);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Takes the lock without waiting: true when taken (or already held by this
  // object), false when another open of the file holds it.
  Result<bool> TryLock();

  // Takes the lock, trying again every `interval` while another open holds
  // it. When `ctx` ends first (also when it has ended already), returns its
  // Err() as it is, for the caller to wrap.
  Status LockWithContext(const Context& ctx, std::chrono::milliseconds interval = std::chrono::milliseconds(25));

  // Releases the lock if held.
  void Unlock();

  bool locked() const { return locked_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  LockFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void Close();

  std::filesystem::path path_;
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace tv

#endif  // TOLVENAR_CORE_FILES_H_
