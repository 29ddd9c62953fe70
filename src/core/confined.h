// A destination directory reached only through its handle, and the one walk
// by which every download reaches its directories and files beneath it.
//
// A name is resolved one element at a time beneath a directory handle: with
// openat2(RESOLVE_BENEATH) where the kernel has it (a symbolic link is
// followed only while it stays beneath the handle), else with
// openat(O_NOFOLLOW) (no link is followed). So neither "..", an absolute
// name nor a symbolic link planted in a destination leads a write outside
// it, and a directory swapped for a link while a download runs is refused
// at the next file. The file at the end of a path is opened without
// following a link and without waiting, and must be a regular file: a link
// there is refused, never written through.
//
// Failures name the path below the root up to the element that failed. A
// refusal is a ConfinementError:
//   "open <path>: symbolic link not followed out of the destination"
//   "open <path>: symbolic link at the file, not written through"
//   "open <path>: not a regular file"
// any other failure a PathError ("<op> <path>: <system text>").
//
// The only shared state is whether the kernel lacks openat2 (learnt once);
// a handle may be used from one thread at a time.

#ifndef TOLVENAR_CORE_CONFINED_H_
#define TOLVENAR_CORE_CONFINED_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/fold_guard.h"

namespace tv {

// A walk's refusal of what it found on the disk (see the file comment).
class ConfinementError : public ErrorNode {
 public:
  explicit ConfinementError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// An owned file descriptor (-1: none). Move-only; closes on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { (void)Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; the close error, or none when nothing was open.
  Status Close();

 private:
  int fd_ = -1;
};

// A confined handle of a directory.
class ConfinedDir {
 public:
  // Opens the directory at `path` (the path itself may pass symbolic links:
  // the caller chose it).
  static Result<ConfinedDir> OpenPath(const std::string& path);
  // Opens the directory `name` (one element) beneath `parent`; a symbolic
  // link that leads out of `parent` is refused. `shown` names it in failures
  // (empty: `name`).
  static Result<ConfinedDir> OpenBeneath(const ConfinedDir& parent, std::string_view name, std::string_view shown = {});

  int fd() const { return fd_.get(); }
  Status Close() { return fd_.Close(); }

 private:
  friend Result<ConfinedDir> OpenDirBeneath(const ConfinedDir&, std::string_view, bool);
  explicit ConfinedDir(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// `path` itself when it is clean, relative and free of empty, "." and ".."
// elements, backslashes and NUL bytes; else "unsafe relative path".
Result<std::string> CleanRelative(std::string_view path);

// The program's own directory in a destination (the collection sync's state,
// the downloader's records): no file a download is asked for lands in it.
inline constexpr std::string_view kProgramDir = ".tolvenar";

// True when the first element of the relative `path` is kProgramDir in any
// letter case (so also on a destination that folds case), the directory
// itself included.
bool InProgramDir(std::string_view path);

// The walk. The directory at the relative `path` beneath `root` (the root
// itself, as a new handle, for an empty path): every element is opened in
// turn, resolved beneath `root` (see the file comment: a link inside the
// destination is followed where it stays inside it); with `create`, a
// missing one is made first with mode 0755 (less the umask). `path` must be empty or
// pass CleanRelative.
Result<ConfinedDir> OpenDirBeneath(const ConfinedDir& root, std::string_view path, bool create);

// The confined handle of the parent directory of the relative `path`
// beneath `root` (OpenDirBeneath) and the path's last element. `path` must
// pass CleanRelative. With `folds`, the run's record of the files it wrote
// below `root`: a path that the destination takes for a file noted there
// under another path fails with a FoldedNameError before any directory is
// made (the caller notes the file once it holds it: FoldGuard::Note).
Result<std::pair<ConfinedDir, std::string>> OpenLeaf(const ConfinedDir& root, std::string_view path, bool create,
                                                     FoldGuard* folds = nullptr);

// Opens the file `name` (one element, as OpenLeaf answers it) in `dir` with
// `flags` (O_CREAT with `mode` where asked); O_NOFOLLOW and O_CLOEXEC are
// added, and the open does not wait (a FIFO in the file's place is not
// waited on). Only a regular file is answered. `shown` names the file in
// failures (the path below the root).
Result<Fd> OpenFileIn(const ConfinedDir& dir, const std::string& name, int flags, mode_t mode, std::string_view shown);

// OpenLeaf(root, path, create_dirs, folds), then OpenFileIn of its last
// element: the file at the relative `path` beneath `root`.
Result<Fd> OpenFileBeneath(const ConfinedDir& root, std::string_view path, int flags, mode_t mode, bool create_dirs,
                           FoldGuard* folds = nullptr);

}  // namespace tv

#endif  // TOLVENAR_CORE_CONFINED_H_
