#include "core/fold_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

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

// Whether `name` is one of the probe's scratch directories: kProbePrefix and
// a canonical UUID, exactly.
bool IsScratch(std::string_view name) {
  return name.starts_with(kProbePrefix) && IsUUID(name.substr(kProbePrefix.size()));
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
    if (n == "." || n == ".." || IsScratch(n)) continue;
    names.emplace(n);
  }
  ::closedir(d);
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in `dir` reaches the file of status `st` (not followed).
bool Reaches(int dir, const std::string& name, const struct stat& st) {
  struct stat now {};
  return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st);
}

enum class Probed { kFound, kNone, kCannot };

// Which of `names` the directory `dir` takes `name` for, into `found`:
// `name` is created alone in a fresh scratch directory in `dir` (which
// folds as `dir` does), and each of `names` is looked up there in turn.
// kCannot where no scratch directory or file can be made.
Probed Probe(int dir, const std::string& name, const std::vector<std::string>& names, std::string& found) {
  const std::string scratch = std::string(kProbePrefix) + NewUUID();
  if (::mkdirat(dir, scratch.c_str(), 0700) != 0) return Probed::kCannot;
  Probed out = Probed::kCannot;
  {
    OwnedFd s(::openat(dir, scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int f =
        s.get() < 0 ? -1 : ::openat(s.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f >= 0) {
      ::close(f);
      out = Probed::kNone;
      for (const std::string& n : names) {
        struct stat st {};
        if (::fstatat(s.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          found = n;
          out = Probed::kFound;
          break;
        }
      }
      ::unlinkat(s.get(), name.c_str(), 0);
    }
  }
  ::unlinkat(dir, scratch.c_str(), AT_REMOVEDIR);
  return out;
}

// The names of `d` other than `name` that could fold to it (CaseKey).
template <typename D>
std::vector<std::string> Candidates(const D& d, const std::string& name) {
  std::vector<std::string> out;
  auto [from, to] = d.by_key.equal_range(CaseKey(name));
  for (auto it = from; it != to; ++it) {
    if (it->second != name) out.push_back(it->second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The one of `names` that `name` in `dir` (of status `st`) is: the first
// whose lookup reaches the same file, else the one a probe finds (unless a
// probe could not be made before: `can_probe`, cleared when it cannot now).
std::optional<std::string> Confirm(int dir, const std::string& name, const struct stat& st,
                                   const std::vector<std::string>& names, bool& can_probe) {
  for (const std::string& n : names) {
    if (Reaches(dir, n, st)) return n;
  }
  if (names.empty() || !can_probe) return std::nullopt;
  std::string found;
  switch (Probe(dir, name, names, found)) {
    case Probed::kFound:
      return found;
    case Probed::kCannot:
      can_probe = false;
      break;
    case Probed::kNone:
      break;
  }
  return std::nullopt;
}

}  // namespace

void FoldGuard::reread(int dir, const std::string& at, Dir& d) {
  d.read = true;
  if (!ReadNames(dir, d.listed)) return;
  d.by_key.clear();
  for (const std::string& n : d.listed) d.by_key.emplace(CaseKey(n), n);
  for (auto w = d.written.begin(); w != d.written.end();) {
    if (d.listed.contains(*w)) {
      w = d.written.erase(w);
      continue;
    }
    // Listed under another spelling (NTFS with ignore_case lists a file in
    // lower case): the noted files below it are kept under that one too.
    struct stat st {};
    std::optional<std::string> as;
    if (::fstatat(dir, w->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      for (const std::string& c : Candidates(d, *w)) {
        if (Reaches(dir, c, st)) {
          as = c;
          break;
        }
      }
    }
    if (!as) {
      d.by_key.emplace(CaseKey(*w), *w);
      ++w;
      continue;
    }
    const std::string from = Join(at, *w), to = Join(at, *as);
    std::vector<std::pair<std::string, std::vector<std::string>>> aliases;
    for (auto it = by_spelling_.lower_bound(from); it != by_spelling_.end() && it->first.starts_with(from); ++it) {
      if (it->first.size() == from.size() || it->first[from.size()] == '/') {
        aliases.emplace_back(to + it->first.substr(from.size()), it->second);
      }
    }
    for (const auto& [spelling, paths] : aliases) {
      for (const std::string& path : paths) noteSpelling(spelling, path);
    }
    if (d.noted.contains(*w)) d.noted.insert(*as);
    d.spelled.insert_or_assign(*w, *as);
    w = d.written.erase(w);
  }
}

std::string FoldGuard::stored(int dir, const std::string& at, const std::string& name, const struct stat& st,
                              bool noting) {
  Dir& d = dirs_[at];
  if (!d.read) reread(dir, at, d);
  if (d.listed.contains(name) || d.written.contains(name)) return name;
  if (auto it = d.spelled.find(name); it != d.spelled.end()) return it->second;
  bool can_probe = true;
  std::vector<std::string> candidates = Candidates(d, name);
  std::optional<std::string> found = Confirm(dir, name, st, candidates, can_probe);
  if (!found && !noting) {
    // Listed since the listing was read, or under a spelling that no hint
    // tells: every listed name is tried.
    reread(dir, at, d);
    if (d.listed.contains(name)) return name;
    candidates = Candidates(d, name);
    found = Confirm(dir, name, st, candidates, can_probe);
    if (!found && can_probe) {
      std::vector<std::string> all(d.listed.begin(), d.listed.end());
      all.insert(all.end(), d.written.begin(), d.written.end());
      std::erase(all, name);
      found = Confirm(dir, name, st, all, can_probe);
    }
  }
  if (!found && !can_probe) {
    // Nothing proves which entry it is: it is taken for the one it most
    // likely is, or else for one that leads to a noted file of its kind.
    if (!candidates.empty()) {
      found = candidates.front();
      for (const std::string& c : candidates) {
        if (d.noted.contains(c)) {
          found = c;
          break;
        }
      }
    } else {
      for (const std::string& n : d.noted) {
        struct stat other {};
        if (::fstatat(dir, n.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0 &&
            (other.st_mode & S_IFMT) == (st.st_mode & S_IFMT)) {
          found = n;
          break;
        }
      }
    }
  }
  if (!found) {
    if (noting) {
      // The run's own new entry, not listed yet.
      d.written.insert(name);
      d.by_key.emplace(CaseKey(name), name);
    } else {
      // No listed name it could be: a file of its own.
      d.spelled.emplace(name, name);
    }
    return name;
  }
  d.spelled.emplace(name, *found);
  return *found;
}

FoldGuard::Spelled FoldGuard::spell(int root, std::string_view path, bool noting) {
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
      if (dir.get() < 0) out.end = Spelled::End::kStopped;
      out.spelling = Join(at, path.substr(start));
      return out;
    }
    std::string here = Join(at, stored(dir.get(), at, name, st, noting));
    if (slash == std::string_view::npos) {
      out.spelling = std::move(here);
      out.end = Spelled::End::kFound;
      out.file = st;
      return out;
    }
    dir.reset(S_ISDIR(st.st_mode) ? ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                  : -1);
    at = std::move(here);
    start = slash + 1;
  }
}

std::optional<std::string> FoldGuard::Check(int root, std::string_view path) {
  Spelled s = spell(root, path, /*noting=*/false);
  // Any other path noted there is this file, whichever was noted first: a
  // path's own note (a file of an earlier run, judged again) vouches for
  // nothing.
  if (auto it = by_spelling_.find(s.spelling); it != by_spelling_.end()) {
    for (const std::string& noted : it->second) {
      if (noted != path) return noted;
    }
  }
  if (s.end == Spelled::End::kFound) checked_.insert_or_assign(std::string(path), s.spelling);
  if (s.end == Spelled::End::kMissing || by_file_.empty()) return std::nullopt;
  auto of = [&](const struct stat& st) { return by_file_.find(std::pair(st.st_dev, st.st_ino)); };
  if (s.end == Spelled::End::kFound && (!S_ISREG(s.file.st_mode) || of(s.file) == by_file_.end())) {
    return std::nullopt;
  }
  // The file the path reaches (through the links on its way), held while
  // the noted paths of its number are looked up, so that the number stays
  // its own meanwhile.
  OwnedFd file(::openat(root, std::string(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto it = of(st);
  if (it == by_file_.end()) return std::nullopt;
  for (const std::string& noted : it->second) {
    if (noted != path && Reaches(root, noted, st)) return noted;
  }
  return std::nullopt;
}

void FoldGuard::noteSpelling(const std::string& spelling, std::string_view path) {
  std::vector<std::string>& paths = by_spelling_[spelling];
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.emplace_back(path);
}

void FoldGuard::Note(int root, std::string_view path) {
  // A file found whole by its check is spelled as the check found it.
  std::string spelling;
  if (auto it = checked_.find(path); it != checked_.end()) {
    spelling = std::move(it->second);
    checked_.erase(it);
  } else {
    spelling = spell(root, path, /*noting=*/true).spelling;
  }
  for (size_t start = 0;;) {
    const size_t slash = spelling.find('/', start);
    dirs_[spelling.substr(0, start == 0 ? 0 : start - 1)].noted.insert(
        spelling.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  noteSpelling(spelling, path);
  struct stat st {};
  if (::fstatat(root, std::string(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    std::vector<std::string>& paths = by_file_[std::pair(st.st_dev, st.st_ino)];
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.emplace_back(path);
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
