#include "core/fold_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/encoding.h"
#include "core/text.h"

namespace tv {
namespace {

constexpr std::string_view kProbePrefix = ".tv-fold-";

// An owned descriptor; -1: none.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(-1); }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

// Replaces `names` with the names the open directory `dir` lists (not "."
// or "..", nor a probe's scratch directory). False when it cannot be read.
bool ReadNames(int dir, std::set<std::string, std::less<>>& names) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  names.clear();
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == ".." || n.starts_with(kProbePrefix)) continue;
    names.emplace(n);
  }
  ::closedir(d);
  return true;
}

// The name among `names` that the directory `dir` takes `name` for: `name`
// is created alone in a fresh scratch directory in `dir` (which folds as
// `dir` does), and each listed name is looked up there. None when no
// scratch can be made or no listed name is found.
std::optional<std::string> Probe(int dir, const std::string& name, const std::set<std::string, std::less<>>& names) {
  const std::string scratch = std::string(kProbePrefix) + NewUUID();
  if (::mkdirat(dir, scratch.c_str(), 0700) != 0) return std::nullopt;
  std::optional<std::string> found;
  {
    OwnedFd s(::openat(dir, scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (s.get() >= 0) {
      int f = ::openat(s.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (f >= 0) {
        ::close(f);
        for (const std::string& n : names) {
          struct stat st {};
          if (::fstatat(s.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            found = n;
            break;
          }
        }
        ::unlinkat(s.get(), name.c_str(), 0);
      }
    }
  }
  ::unlinkat(dir, scratch.c_str(), AT_REMOVEDIR);
  return found;
}

}  // namespace

std::string FoldGuard::stored(int dir, const std::string& at, const std::string& name) {
  Listing& l = listings_[at];
  if (l.read && l.names.contains(name)) return name;
  if (auto it = l.spelled.find(name); it != l.spelled.end()) return it->second;
  // Listed since the listing was read, or under another spelling.
  if (!ReadNames(dir, l.names)) return name;
  l.read = true;
  if (l.names.contains(name)) return name;
  std::string found = Probe(dir, name, l.names).value_or(name);
  l.spelled.emplace(name, found);
  return found;
}

FoldGuard::Spelled FoldGuard::spell(int root, std::string_view path) {
  Spelled out;
  OwnedFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  std::string at;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string name(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    struct stat st {};
    if (dir.get() < 0 || name.empty() || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Not there (or not to be looked at): no other name's, spelled as it stands.
      out.spelling = Join(at, path.substr(start));
      return out;
    }
    std::string here = Join(at, stored(dir.get(), at, name));
    if (slash == std::string_view::npos) {
      out.spelling = std::move(here);
      // A file of one name only is told by its spelling: where inode numbers
      // are made up as files are used (FAT, exFAT), another file may get a
      // number that a noted one had.
      if (S_ISREG(st.st_mode) && st.st_nlink > 1) out.file = std::pair(st.st_dev, st.st_ino);
      return out;
    }
    dir.reset(S_ISDIR(st.st_mode) ? ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                  : -1);
    at = std::move(here);
    start = slash + 1;
  }
}

std::optional<std::string> FoldGuard::Check(int root, std::string_view path) {
  Spelled s = spell(root, path);
  std::optional<std::string> other;
  if (auto it = by_spelling_.find(s.spelling); it != by_spelling_.end() && it->second != path) other = it->second;
  if (!other && s.file) {
    if (auto it = by_file_.find(*s.file); it != by_file_.end() && it->second != path) other = it->second;
  }
  checked_.insert_or_assign(std::string(path), std::move(s.spelling));
  return other;
}

void FoldGuard::Note(int root, std::string_view path) {
  std::string spelling;
  if (auto it = checked_.find(path); it != checked_.end()) {
    spelling = std::move(it->second);
    checked_.erase(it);
    // What the run created since is listed under the spelling it was
    // checked with, without reading the directories again.
    size_t start = 0;
    for (;;) {
      const size_t slash = spelling.find('/', start);
      const std::string dir = spelling.substr(0, start == 0 ? 0 : start - 1);
      if (auto l = listings_.find(dir); l != listings_.end() && l->second.read) {
        l->second.names.emplace(spelling.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  } else {
    spelling = spell(root, path).spelling;
  }
  by_spelling_.emplace(std::move(spelling), std::string(path));
  struct stat st {};
  if (::fstatat(root, std::string(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    by_file_.emplace(std::pair(st.st_dev, st.st_ino), std::string(path));
  }
}

std::string FoldedNameError::Message() const {
  return "filenames " + Quote(earlier_) + " and " + Quote(later_) +
         " are one file at the destination; downloading both would overwrite one";
}

Error OneFileError(std::string_view earlier, std::string_view later) {
  return Error::Make<FoldedNameError>(std::string(earlier), std::string(later));
}

}  // namespace tv
