#include "collectionsync/fetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/text.h"

namespace tv::collectionsync {
namespace {

constexpr size_t kBlock = 128 * 1024;

Fd openAt(int dir, const std::string& name, int flags, mode_t mode = 0) {
  return Fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

// The content of the regular file `name`, up to a little over 4 KiB. Opened
// without waiting, so that a FIFO in its place is refused rather than
// waited on.
Result<std::string> readSmall(int dir, const std::string& name) {
  Fd fd = openAt(dir, name, O_RDONLY | O_NONBLOCK);
  if (!fd.valid()) return Fail(sysError("open", name, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(sysError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(sysError("open", name, EINVAL));
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysError("read", name, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 4096) return out;  // not an identity record
  }
}

// Creates `name` exclusively with `data`, synced; removed again on failure.
Status writeNew(int dir, const std::string& name, std::string_view data) {
  Fd fd = openAt(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd.valid()) return Fail(sysError("create", name, errno));
  Status st = PWrite(fd.get(), data, 0);
  if (st && ::fsync(fd.get()) != 0) st = Fail(sysError("sync", name, errno));
  Status closed = fd.Close();
  if (st && !closed) st = closed;
  if (!st) ::unlinkat(dir, name.c_str(), 0);
  return st;
}

// Whether a Content-Range value "bytes START-END/TOTAL" starts at `offset`
// and, when the total is given and `size` known, names that total.
bool contentRangeFits(std::string_view value, int64_t offset, int64_t size) {
  value = TrimSpace(value);
  if (!value.starts_with("bytes ")) return false;
  value.remove_prefix(6);
  size_t dash = value.find('-');
  size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return false;
  int64_t start = -1;
  auto s = value.substr(0, dash);
  if (auto r = std::from_chars(s.data(), s.data() + s.size(), start);
      r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return false;
  }
  if (start != offset) return false;
  auto total = value.substr(slash + 1);
  if (total == "*" || size <= 0) return true;
  int64_t t = -1;
  if (auto r = std::from_chars(total.data(), total.data() + total.size(), t);
      r.ec != std::errc() || r.ptr != total.data() + total.size()) {
    return false;
  }
  return t == size;
}

// The directory of the scratch files inside a private directory, and the
// file whose flock guards the look at and the creation of attempts' files.
constexpr char kScratchDir[] = "partial";
constexpr char kLockName[] = "lock";

// The mount a directory lies on: its device and, where the kernel tells it,
// the mount's id (a bind mount of one device is another mount, and renames
// do not cross it either).
struct MountID {
  dev_t dev = 0;
  uint64_t id = 0;
  bool has_id = false;

  bool operator==(const MountID& o) const { return dev == o.dev && (!has_id || !o.has_id || id == o.id); }
};

std::optional<MountID> mountOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0) {
    MountID m;
    m.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    if ((sx.stx_mask & STATX_MNT_ID) != 0) {
      m.id = sx.stx_mnt_id;
      m.has_id = true;
    }
    return m;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return MountID{st.st_dev};
}

// The directory `name` beneath `parent`, made with mode 0700 when missing;
// a link or anything but a directory there is refused.
Result<Root> privateDir(const Root& parent, const char* name) {
  if (::mkdirat(parent.fd(), name, 0700) != 0 && errno != EEXIST) return Fail(sysError("mkdir", name, errno));
  struct stat st {};
  if (::fstatat(parent.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(sysError("stat", name, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(sysError("open", name, ENOTDIR));
  return Root::OpenBeneath(parent, name);
}

// Where the scratch files of one target live (see fetch.h) and their names.
struct Scratch {
  Root dir;
  std::string key;       // hex SHA-256 of the target's path below the private directory's parent
  std::string partial;   // key.partial
  std::string identity;  // key.identity

  bool isAttempt(std::string_view n) const {
    return n.size() == key.size() + 37 && n.starts_with(key) && n[key.size()] == '.' &&
           IsUUID(n.substr(key.size() + 1));
  }
};

Result<Scratch> scratchFor(const Root& root, const std::string& relative_path, const ClaimedFn& claimed) {
  const std::vector<std::string> parts = Split(relative_path, "/");
  std::vector<Root> dirs;
  std::vector<MountID> mounts;
  TV_ASSIGN_OR_RETURN(Root top, Root::OpenBeneath(root, "."));
  dirs.push_back(std::move(top));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    TV_ASSIGN_OR_RETURN(Root next, Root::OpenBeneath(dirs.back(), parts[i]));
    dirs.push_back(std::move(next));
  }
  for (const Root& d : dirs) {
    auto m = mountOf(d.fd());
    if (!m) return Fail(sysError("stat", relative_path, errno));
    mounts.push_back(*m);
  }
  // The topmost directory of the path on the target's mount.
  size_t base = dirs.size() - 1;
  while (base > 0 && mounts[base - 1] == mounts.back()) --base;
  const std::vector<std::string> above(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(base));
  const std::vector<std::string> below(parts.begin() + static_cast<std::ptrdiff_t>(base), parts.end());
  auto refused = [&] { return Fail(Errorf("no scratch directory on the mount of {}", relative_path)); };
  // Below the destination's root, ".tolvenar" is a name that entries may use.
  if (base > 0 && claimed && claimed(Join(above, "/") + "/" + kStateDir)) return refused();
  TV_ASSIGN_OR_RETURN(Root priv, privateDir(dirs[base], kStateDir));
  TV_ASSIGN_OR_RETURN(Root dir, privateDir(priv, kScratchDir));
  if (auto m = mountOf(dir.fd()); !m || !(*m == mounts.back())) return refused();
  TV_ASSIGN_OR_RETURN(crypto::Sha256Digest digest, crypto::Sha256(Join(below, "/")));
  Scratch s{std::move(dir), crypto::ToHex(digest), "", ""};
  s.partial = s.key + ".partial";
  s.identity = s.key + ".identity";
  return s;
}

// The names in `dir` that `want` accepts.
std::vector<std::string> listNames(int dir, const std::function<bool(std::string_view)>& want) {
  std::vector<std::string> out;
  int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return out;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return out;
  }
  while (struct dirent* de = ::readdir(d)) {
    if (want(de->d_name)) out.emplace_back(de->d_name);
  }
  ::closedir(d);
  return out;
}

// A scratch file that nobody writes: a regular file, opened for writing and
// locked exclusively; the lock is held as long as `held` is open, so that it
// can be renamed or removed without a writer coming back to it.
struct Leftover {
  int dir = -1;
  std::string name;
  int64_t size = 0;
  Fd held;
};

std::optional<Leftover> unwritten(int dir, const std::string& name) {
  Fd fd = openAt(dir, name, O_RDWR | O_NONBLOCK);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;  // still being written
  return Leftover{dir, name, static_cast<int64_t>(st.st_size), std::move(fd)};
}

// Whether `text` has the form of an identity record:
// "<algorithm>:<hex digest>:<decimal size>".
bool isIdentityRecord(std::string_view text) {
  size_t a = text.find(':');
  size_t b = text.rfind(':');
  if (a == std::string_view::npos || a == b || a == 0 || b == a + 1 || b + 1 == text.size()) return false;
  for (char c : text.substr(0, a)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  for (char c : text.substr(a + 1, b - a - 1)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  std::string_view size = text.substr(b + 1);
  if (size.front() == '-') size.remove_prefix(1);
  return !size.empty() && size.find_first_not_of("0123456789") == std::string_view::npos;
}

// What an earlier version kept beside the target `name` in `dir` (whose
// path from the root is `parent`, empty or ending in '/').
struct EarlierScratch {
  bool found = false;  // its identity record, which nothing claims
  bool same = false;   // ... names the file now expected
  std::string identity;
  std::vector<Leftover> files;  // its partial file and dead attempts that nothing claims
};

EarlierScratch earlierScratch(int dir, const std::string& parent, const std::string& name, const std::string& identity,
                              const ClaimedFn& claimed) {
  EarlierScratch e;
  const std::string partial = name + ".partial";
  e.identity = partial + ".identity";
  auto taken = [&](const std::string& leaf) { return claimed && claimed(parent + leaf); };
  if (taken(e.identity)) return e;
  auto text = readSmall(dir, e.identity);
  if (!text || !isIdentityRecord(*text)) return e;
  e.found = true;
  e.same = *text == identity;
  if (!taken(partial)) {
    if (auto l = unwritten(dir, partial)) e.files.push_back(std::move(*l));
  }
  const std::string prefix = partial + ".";
  for (const std::string& n : listNames(dir, [&](std::string_view n) {
         return n.size() == prefix.size() + 36 && n.starts_with(prefix) && IsUUID(n.substr(prefix.size()));
       })) {
    if (taken(n)) continue;
    if (auto l = unwritten(dir, n)) e.files.push_back(std::move(*l));
  }
  return e;
}

// Readies the scratch files for an attempt at `identity`; called under the
// scratch directory's lock. Dead attempts' files and an earlier version's
// files of the same identity take the place of the partial file when they
// hold more than it and less than `expected`; the rest of them go, and so
// does everything of another identity.
Status readyScratch(const Scratch& s, int dir, const std::string& parent, const std::string& name,
                    const std::string& identity, int64_t expected, const ClaimedFn& claimed) {
  const int sdir = s.dir.fd();
  std::vector<Leftover> candidates;
  for (const std::string& n : listNames(sdir, [&](std::string_view n) { return s.isAttempt(n); })) {
    if (auto l = unwritten(sdir, n)) candidates.push_back(std::move(*l));
  }
  auto kept = readSmall(sdir, s.identity);
  if (!kept || *kept != identity) {
    ::unlinkat(sdir, s.partial.c_str(), 0);
    ::unlinkat(sdir, s.identity.c_str(), 0);
    for (const Leftover& l : candidates) ::unlinkat(sdir, l.name.c_str(), 0);
    candidates.clear();
    TV_RETURN_IF_ERROR(writeNew(sdir, s.identity, identity));
  }
  EarlierScratch earlier = earlierScratch(dir, parent, name, identity, claimed);
  const size_t ours = candidates.size();
  for (Leftover& l : earlier.files) candidates.push_back(std::move(l));
  const Leftover* best = nullptr;
  if (expected > 0) {
    struct stat st {};
    int64_t have = ::fstatat(sdir, s.partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                           st.st_size < expected
                       ? static_cast<int64_t>(st.st_size)
                       : -1;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const Leftover& l = candidates[i];
      if (i >= ours && !earlier.same) break;
      if (l.size < expected && l.size > have && (best == nullptr || l.size > best->size)) best = &l;
    }
  }
  // A candidate that cannot be moved stays where it is.
  if (best != nullptr) (void)::renameat(best->dir, best->name.c_str(), sdir, s.partial.c_str());
  for (const Leftover& l : candidates) {
    if (&l != best) ::unlinkat(l.dir, l.name.c_str(), 0);
  }
  if (earlier.found) ::unlinkat(dir, earlier.identity.c_str(), 0);
  return Ok();
}

// Takes the exclusive flock of `fd`, waiting for it.
Status lockWaiting(int fd, const std::string& name) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(sysError("lock", name, errno));
  }
  return Ok();
}

// Takes the lock of the scratch directory `sdir` into `guard`. A sync that
// has left nothing in the directory removes the lock file while it holds
// it, so the lock is held only once the file locked is still the one named.
Status lockScratchDir(int sdir, Fd& guard) {
  for (int tries = 0; tries < 16; ++tries) {
    guard = openAt(sdir, kLockName, O_RDWR | O_CREAT, 0600);
    if (!guard.valid()) return Fail(sysError("create", kLockName, errno));
    TV_RETURN_IF_ERROR(lockWaiting(guard.get(), kLockName));
    struct stat held {
    }, named{};
    if (::fstat(guard.get(), &held) == 0 && ::fstatat(sdir, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return Ok();
    }
    (void)guard.Close();
  }
  return Fail(sysError("lock", kLockName, EAGAIN));
}

// Whether `name` is a scratch file name of the private directory: the hex
// key, then ".partial", ".identity" or "." and a UUID; its key then.
std::optional<std::string_view> scratchKey(std::string_view name) {
  if (name.size() < 65 || name[64] != '.') return std::nullopt;
  const std::string_view key = name.substr(0, 64);
  for (char c : key) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  const std::string_view rest = name.substr(65);
  if (rest == "partial" || rest == "identity" || IsUUID(rest)) return key;
  return std::nullopt;
}

// Removes from the scratch directory `sdir` the files whose key is not in
// `keys` and that nobody writes; the lock file too once nothing else is
// left.
void sweepScratchDir(int sdir, const std::set<std::string, std::less<>>& keys) {
  Fd guard;
  if (!lockScratchDir(sdir, guard)) return;
  bool others = false;
  for (const std::string& n : listNames(sdir, [](std::string_view n) { return n != "." && n != ".."; })) {
    if (n == kLockName) continue;
    auto key = scratchKey(n);
    if (!key || keys.contains(*key)) {
      others = true;
      continue;
    }
    // An attempt's file is locked by its writer while it lives; the partial
    // and identity files change only under the directory's lock.
    if (IsUUID(n.substr(65))) {
      auto l = unwritten(sdir, n);
      if (!l) {
        others = true;
        continue;
      }
    }
    if (::unlinkat(sdir, n.c_str(), 0) != 0 && errno != ENOENT) others = true;
  }
  if (!others) ::unlinkat(sdir, kLockName, 0);
}

}  // namespace

void sweepScratch(const Root& root, const std::vector<std::string>& manifest_paths, const ClaimedFn& entry_at,
                  const ClaimedFn& claimed) {
  // The keys of every entry, below every directory its path passes: a
  // scratch directory on a mount below the root keys the paths below it.
  std::set<std::string, std::less<>> keys;
  for (const std::string& p : manifest_paths) {
    for (size_t from = 0;;) {
      if (auto d = crypto::Sha256(std::string_view(p).substr(from))) keys.insert(crypto::ToHex(*d));
      size_t slash = p.find('/', from);
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
  }
  if (auto priv = Root::OpenBeneath(root, kStateDir)) {
    if (auto sdir = Root::OpenBeneath(*priv, kScratchDir)) sweepScratchDir(sdir->fd(), keys);
  }
  // Every directory of the destination, links not followed, each once.
  struct Dir {
    Root handle;
    std::string path;  // from the root, "" for the root itself
    std::optional<MountID> mount;
  };
  std::vector<Dir> stack;
  std::set<std::pair<dev_t, ino_t>> visited;
  if (auto top = Root::OpenBeneath(root, ".")) {
    auto m = mountOf(top->fd());
    stack.push_back(Dir{std::move(*top), "", m});
  }
  while (!stack.empty()) {
    Dir dir = std::move(stack.back());
    stack.pop_back();
    const int d = dir.handle.fd();
    struct stat self {};
    if (::fstat(d, &self) != 0 || !visited.emplace(self.st_dev, self.st_ino).second) continue;
    const std::string parent = dir.path.empty() ? "" : dir.path + "/";
    auto taken = [&](const std::string& name) { return claimed && claimed(parent + name); };
    std::vector<std::string> subdirs;
    std::vector<std::string> identities;
    constexpr std::string_view kIdentitySuffix = ".partial.identity";
    for (const std::string& n : listNames(d, [](std::string_view n) { return n != "." && n != ".."; })) {
      struct stat st {};
      if (::fstatat(d, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // The root's private directory holds no earlier version's files.
        if (!(dir.path.empty() && n == kStateDir)) subdirs.push_back(n);
      } else if (n.size() > kIdentitySuffix.size() && n.ends_with(kIdentitySuffix)) {
        identities.push_back(n);
      }
    }
    // What earlier versions left beside a file that no entry is at: only
    // with an identity record of theirs, and only what nothing claims.
    for (const std::string& id_name : identities) {
      const std::string name = id_name.substr(0, id_name.size() - kIdentitySuffix.size());
      if ((entry_at && entry_at(parent + name)) || taken(id_name)) continue;
      auto text = readSmall(d, id_name);
      if (!text || !isIdentityRecord(*text)) continue;
      const std::string partial = name + ".partial";
      const std::string prefix = partial + ".";
      std::vector<std::string> gone;
      if (!taken(partial) && unwritten(d, partial)) gone.push_back(partial);
      for (const std::string& n : listNames(d, [&](std::string_view n) {
             return n.size() == prefix.size() + 36 && n.starts_with(prefix) && IsUUID(n.substr(prefix.size()));
           })) {
        if (!taken(n) && unwritten(d, n)) gone.push_back(n);
      }
      gone.push_back(id_name);
      for (const std::string& n : gone) ::unlinkat(d, n.c_str(), 0);
    }
    for (const std::string& n : subdirs) {
      auto sub = Root::OpenBeneath(dir.handle, n);
      if (!sub) continue;
      auto m = mountOf(sub->fd());
      const std::string path = parent + n;
      // A directory on a mount of its own keeps its own scratch directory,
      // unless an entry or record names that place.
      if (m && dir.mount && !(*m == *dir.mount) && !(claimed && claimed(path + "/" + kStateDir))) {
        if (auto priv = Root::OpenBeneath(*sub, kStateDir)) {
          if (auto sdir = Root::OpenBeneath(*priv, kScratchDir)) sweepScratchDir(sdir->fd(), keys);
        }
      }
      stack.push_back(Dir{std::move(*sub), path, m});
    }
  }
}

DownloadOutcome downloadAtomic(const Context& ctx, const Root& root, const http::Client& client, const std::string& url,
                               const BlockFn& progress, const api::CacheManifestEntry& entry, VersionRecords& records,
                               const ClaimedFn& claimed) {
  DownloadOutcome out;
  if (!entry.checksum) {
    out.status = Fail("checksum mismatch");
    return out;
  }
  auto leaf = openLeaf(root, entry.relative_path, true);
  if (!leaf) {
    out.status = Fail(leaf.error());
    return out;
  }
  const int dir = leaf->first.fd();
  const std::string& name = leaf->second;
  const std::string parent = entry.relative_path.substr(0, entry.relative_path.size() - name.size());
  auto scratch = scratchFor(root, entry.relative_path, claimed);
  if (!scratch) {
    out.status = Fail(scratch.error());
    return out;
  }
  const int sdir = scratch->dir.fd();
  const std::string& partial = scratch->partial;
  const int64_t expected = entry.size_bytes;
  const std::string identity = ToLowerASCII(entry.checksum->algorithm) + ":" + ToLowerASCII(entry.checksum->digest) +
                               ":" + std::to_string(expected);

  // Under the scratch directory's lock: what others left is looked at, and
  // this attempt's file is created and locked before the lock is let go, so
  // that nobody ever finds it unlocked while its writer lives.
  std::string tmp;
  Fd file;
  {
    Fd guard;
    if (Status st = lockScratchDir(sdir, guard); !st) {
      out.status = st;
      return out;
    }
    if (Status st = readyScratch(*scratch, dir, parent, name, identity, expected, claimed); !st) {
      out.status = st;
      return out;
    }
    int create_error = EEXIST;
    for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
      tmp = scratch->key + "." + NewUUID();
      file = openAt(sdir, tmp, O_RDWR | O_CREAT | O_EXCL, 0600);
      if (!file.valid()) create_error = errno;
      if (!file.valid() && create_error != EEXIST) break;
    }
    if (!file.valid()) {
      out.status = Fail(sysError("create", tmp, create_error));
      return out;
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      out.status = Fail(sysError("lock", tmp, errno));
      (void)file.Close();
      ::unlinkat(sdir, tmp.c_str(), 0);
      return out;
    }
  }
  // Every way out but success and a checksum mismatch keeps this attempt's
  // bytes as the partial file. The attempt's descriptor, and with it its
  // lock, is closed only after its file was renamed.
  bool keep = true;
  struct Keeper {
    int dir;
    const std::string& tmp;
    const std::string& partial;
    bool& keep;
    Fd& file;
    ~Keeper() {
      if (keep) ::renameat(dir, tmp.c_str(), dir, partial.c_str());
      (void)file.Close();
    }
  } keeper{sdir, tmp, partial, keep, file};

  // Resume from the kept bytes.
  int64_t offset = 0;
  struct stat st {};
  if (expected > 0 && ::fstatat(sdir, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_size < expected) {
    auto old = OpenFileIn(scratch->dir, partial, O_RDONLY, 0, partial);
    if (old) {
      std::vector<char> buf(kBlock);
      for (;;) {
        auto n = PRead(old->get(), buf, offset);
        if (!n || *n == 0) break;
        if (!PWrite(file.get(), std::string_view(buf.data(), *n), offset)) break;
        offset += static_cast<int64_t>(*n);
        if (*n < buf.size()) break;
      }
    }
  }
  http::Request req;
  req.url = url;
  if (offset > 0) req.headers.Set("Range", "bytes=" + std::to_string(offset) + "-");

  int status = 0;
  bool range_refused = false;
  bool overflow = false;
  int64_t received = 0;  // bytes of the body seen, written or not
  Status write_error;
  auto on_headers = [&](const http::Response& head) {
    status = head.status;
    if (status != 200 && status != 206) return false;
    if (status == 200 && offset > 0) {
      if (::ftruncate(file.get(), 0) != 0) {
        write_error = Fail(sysError("truncate", tmp, errno));
        return false;
      }
      offset = 0;
    }
    if (status == 206) {
      std::string range = head.headers.Get("Content-Range");
      if (offset > 0 ? !contentRangeFits(range, offset, expected)
                     : (!range.empty() && !contentRangeFits(range, 0, expected))) {
        range_refused = true;
        return false;
      }
    }
    return true;
  };
  auto sink = [&](std::string_view chunk) {
    received += static_cast<int64_t>(chunk.size());
    if (expected > 0 && offset + out.bytes + static_cast<int64_t>(chunk.size()) > expected) {
      // More than the entry's size: keep what fits and stop.
      chunk = chunk.substr(0, static_cast<size_t>(expected - offset - out.bytes));
      overflow = true;
    }
    while (!chunk.empty()) {
      std::string_view block = chunk.substr(0, kBlock);
      if (Status w = PWrite(file.get(), block, offset + out.bytes); !w) {
        write_error = w;
        return false;
      }
      out.bytes += static_cast<int64_t>(block.size());
      if (progress) progress(static_cast<int64_t>(block.size()));
      chunk.remove_prefix(block.size());
    }
    return !overflow;
  };
  auto resp = client.DoStream(ctx, req, on_headers, sink);
  if (!write_error) {
    out.status = write_error;
    return out;
  }
  if (range_refused) {
    // The kept bytes cannot be continued: the next attempt starts afresh.
    (void)::ftruncate(file.get(), 0);
    out.status = Fail("download HTTP 206 with unexpected Content-Range");
    return out;
  }
  if (!resp && !overflow) {
    out.status = Fail(resp.error());
    return out;
  }
  if (status != 200 && status != 206) {
    out.status = Fail(Errorf("download HTTP {}", status));
    return out;
  }
  if (overflow || (expected >= 1 && offset + out.bytes != expected)) {
    out.status = Fail(Errorf("size mismatch: got {} want {}", offset + (overflow ? received : out.bytes), expected));
    return out;
  }
  if (::fsync(file.get()) != 0) {
    out.status = Fail(sysError("sync", tmp, errno));
    return out;
  }
  // Read back through the attempt's own descriptor: where flock is carried
  // out as a byte-range lock, closing any descriptor of the file would let
  // the lock go.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) {
    out.status = Fail(sysError("seek", tmp, errno));
    return out;
  }
  auto digest = hashReader(fdReader(file.get()), entry.checksum->algorithm);
  if (!digest || !EqualFoldASCII(*digest, entry.checksum->digest)) {
    keep = false;
    ::unlinkat(sdir, tmp.c_str(), 0);
    ::unlinkat(sdir, partial.c_str(), 0);
    ::unlinkat(sdir, scratch->identity.c_str(), 0);
    out.status = Fail("checksum mismatch");
    return out;
  }
  // Held from before the rename until the record is emptied: no download
  // writes the target in place meanwhile. Refused, the verified bytes stay
  // as the partial file.
  auto record = records.Hold(dir, name, Shown(entry.relative_path), "run the sync again once that one has ended");
  if (!record) {
    out.status = Fail(record.error());
    return out;
  }
  if (::renameat(sdir, tmp.c_str(), dir, name.c_str()) != 0) {
    out.status = Fail(sysError("rename", name, errno));
    return out;
  }
  record->Remove();
  keep = false;
  ::unlinkat(sdir, partial.c_str(), 0);
  ::unlinkat(sdir, scratch->identity.c_str(), 0);
  out.status = Ok();
  return out;
}

Status WriteVerified(const std::string& dir, const std::string& relative, const ReadFn& read, int64_t size,
                     const std::optional<api::ManifestChecksum>& checksum, const std::filesystem::path& records_dir) {
  if (!checksum) return Fail("verified checksum is required");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(sysError("mkdir", dir, ec.value()));
  TV_ASSIGN_OR_RETURN(Root root, Root::OpenPath(dir));
  TV_ASSIGN_OR_RETURN(auto leaf, openLeaf(root, relative, true));
  const int d = leaf.first.fd();
  // A name of fixed length, whatever the length of the target's.
  TV_ASSIGN_OR_RETURN(crypto::Sha256Digest digest_of_name, crypto::Sha256(leaf.second));
  const std::string tmp = crypto::ToHex(digest_of_name) + "." + NewUUID();
  Fd file = openAt(d, tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file.valid()) return Fail(sysError("create", tmp, errno));
  auto discard = [&](Error err) -> Status {
    (void)file.Close();
    ::unlinkat(d, tmp.c_str(), 0);
    return Fail(std::move(err));
  };
  std::vector<char> buf(kBlock);
  int64_t copied = 0;
  for (;;) {
    auto n = read(buf);
    if (!n) return discard(n.error());
    if (*n == 0) break;
    if (Status w = PWrite(file.get(), std::string_view(buf.data(), *n), copied); !w) return discard(w.error());
    copied += static_cast<int64_t>(*n);
  }
  if (::fsync(file.get()) != 0) return discard(sysError("sync", tmp, errno));
  if (Status c = file.Close(); !c) return discard(c.error());
  if (size > 0 && copied != size) return discard(Errorf("size mismatch: got {} want {}", copied, size));
  auto check = OpenFileIn(leaf.first, tmp, O_RDONLY, 0, tmp);
  if (!check) return discard(check.error());
  auto digest = hashReader(fdReader(check->get()), checksum->algorithm);
  (void)check->Close();
  if (!digest || !EqualFoldASCII(*digest, checksum->digest)) return discard(Error("checksum mismatch"));
  VersionRecords records(records_dir);
  auto record = records.Hold(d, leaf.second, Shown((std::filesystem::path(dir) / relative).lexically_normal().string()),
                             "try again once that one has ended");
  if (!record) return discard(record.error());
  if (::renameat(d, tmp.c_str(), d, leaf.second.c_str()) != 0) return discard(sysError("rename", leaf.second, errno));
  record->Remove();
  return Ok();
}

}  // namespace tv::collectionsync
