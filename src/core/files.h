// Files and directories: atomic replacement, private directories, advisory
// lock files, whole-file reads and positional reads and writes.

#ifndef TOLVENAR_CORE_FILES_H_
#define TOLVENAR_CORE_FILES_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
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

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Reads from `fd` at `offset` until `buf` is full or the file ends, retrying
// interrupted and short reads; returns the number of bytes read (less than
// buf.size() only at the end of the file).
Result<size_t> PRead(int fd, std::span<char> buf, int64_t offset);

// Writes all of `data` to `fd` at `offset`, retrying interrupted and short
// writes.
Status PWrite(int fd, std::string_view data, int64_t offset);

// An exclusive advisory lock on a lock file, of the whole-file kind that
// belongs to the open file (flock): it excludes every other open of the same
// file, other LockFile objects of this process included. The lock is
// released, and the file closed, on destruction; the file itself stays.
class LockFile {
 public:
  // Opens the lock file for reading and writing, creating it with mode 0600
  // when missing. Does not lock.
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
