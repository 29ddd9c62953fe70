#include "core/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"

namespace tv {
namespace {

// "open <shown>: <why>", a ConfinementError.
Error Refusal(std::string_view shown, std::string_view why) {
  return Error::Make<ConfinementError>(fmt::format("open {}: {}", shown, why));
}

// Whether openat2 is known to be missing (ENOSYS once seen).
std::atomic<bool> no_openat2{false};

// Whether `name` in `dir` is a symbolic link itself.
bool IsLink(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the directory `name`, one element in the open directory `parent`.
// Resolved as `beneath` (a relative path that leads to it) beneath `base`
// with openat2, so that a link is followed while it stays beneath `base`;
// without openat2 no link is followed. `shown` names it in failures.
Result<Fd> OpenDirIn(int base, const std::string& beneath, int parent, const std::string& name,
                     std::string_view shown) {
  if (!no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long got = -1;
    // EAGAIN: a rename elsewhere on the file system during the lookup,
    // which the kernel asks to be looked up again.
    for (int attempt = 0; attempt < 8; ++attempt) {
      got = ::syscall(SYS_openat2, base, beneath.c_str(), &how, sizeof how);
      if (got >= 0 || errno != EAGAIN) break;
    }
    if (got >= 0) return Fd(static_cast<int>(got));
    if (errno == ENOSYS || errno == EPERM) {
      // ENOSYS: an old kernel; EPERM: a seccomp filter that refuses the call.
      no_openat2.store(true, std::memory_order_relaxed);
    }
  }
  if (no_openat2.load(std::memory_order_relaxed)) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
  }
  const int err = errno;
  if ((err == EXDEV || err == ELOOP || err == ENOTDIR) && IsLink(parent, name)) {
    return Fail(Refusal(shown, "symbolic link not followed out of the destination"));
  }
  return Fail(Error::Make<PathError>("open", std::string(shown), err));
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Status Fd::Close() {
  if (fd_ < 0) return Ok();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::Make<PathError>("close", "file", errno));
  return Ok();
}

Result<ConfinedDir> ConfinedDir::OpenPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Make<PathError>("open", path, errno));
  return ConfinedDir(Fd(fd));
}

Result<ConfinedDir> ConfinedDir::OpenBeneath(const ConfinedDir& parent, std::string_view name, std::string_view shown) {
  const std::string n(name);
  TV_ASSIGN_OR_RETURN(Fd fd, OpenDirIn(parent.fd(), n, parent.fd(), n, shown.empty() ? name : shown));
  return ConfinedDir(std::move(fd));
}

Result<std::string> CleanRelative(std::string_view path) {
  // A path whose every element is a plain name is its own clean form, so the
  // element rule covers the rest of the path rule.
  if (path.empty() || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos ||
      path.front() == '/') {
    return Fail("unsafe relative path");
  }
  for (const std::string& el : Split(path, "/")) {
    if (el.empty() || el == "." || el == "..") return Fail("unsafe relative path");
  }
  return std::string(path);
}

bool InProgramDir(std::string_view path) {
  // No character but an ASCII letter lower-cases to one of this name's
  // letters, so the ASCII rule is the Unicode one here.
  return EqualFoldASCII(path.substr(0, path.find('/')), kProgramDir);
}

Result<ConfinedDir> OpenDirBeneath(const ConfinedDir& root, std::string_view path, bool create) {
  TV_ASSIGN_OR_RETURN(ConfinedDir dir, ConfinedDir::OpenBeneath(root, "."));
  if (path.empty()) return dir;
  TV_ASSIGN_OR_RETURN(std::string clean, CleanRelative(path));
  std::string shown;
  for (const std::string& part : Split(clean, "/")) {
    if (!shown.empty()) shown += '/';
    shown += part;
    if (create && ::mkdirat(dir.fd(), part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::Make<PathError>("mkdir", shown, errno));
    }
    // Resolved from the root again, so that a link inside the destination
    // is followed wherever it stays inside.
    TV_ASSIGN_OR_RETURN(Fd next, OpenDirIn(root.fd(), shown, dir.fd(), part, shown));
    dir = ConfinedDir(std::move(next));
  }
  return dir;
}

Result<std::pair<ConfinedDir, std::string>> OpenLeaf(const ConfinedDir& root, std::string_view path, bool create,
                                                     FoldGuard* folds) {
  TV_ASSIGN_OR_RETURN(std::string clean, CleanRelative(path));
  if (folds != nullptr) {
    if (std::optional<std::string> other = folds->Check(root.fd(), clean)) return Fail(OneFileError(*other, clean));
  }
  const size_t slash = clean.rfind('/');
  const std::string_view parent =
      slash == std::string::npos ? std::string_view() : std::string_view(clean).substr(0, slash);
  TV_ASSIGN_OR_RETURN(ConfinedDir dir, OpenDirBeneath(root, parent, create));
  return std::pair<ConfinedDir, std::string>(std::move(dir), clean.substr(slash + 1));
}

Result<Fd> OpenFileIn(const ConfinedDir& dir, const std::string& name, int flags, mode_t mode, std::string_view shown) {
  Fd fd(::openat(dir.fd(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP && IsLink(dir.fd(), name)) {
      return Fail(Refusal(shown, "symbolic link at the file, not written through"));
    }
    return Fail(Error::Make<PathError>("open", std::string(shown), err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Make<PathError>("stat", std::string(shown), errno));
  if (!S_ISREG(st.st_mode)) return Fail(Refusal(shown, "not a regular file"));
  // Waiting matters only for what is not a regular file.
  if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<Fd> OpenFileBeneath(const ConfinedDir& root, std::string_view path, int flags, mode_t mode, bool create_dirs,
                           FoldGuard* folds) {
  TV_ASSIGN_OR_RETURN(auto leaf, OpenLeaf(root, path, create_dirs, folds));
  return OpenFileIn(leaf.first, leaf.second, flags, mode, path);
}

}  // namespace tv
