#include "collectionsync/fetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <vector>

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

// The scratch files of one download of the target `name`, whose directory
// is `parent` (relative to the root, empty or ending in '/').
//
// The partial file and its identity record are used only while no entry
// or record claims either name; a download without them does not resume
// and writes through a temporary name that nothing claims. This is the one
// place where the sync's own file names give way to the files it mirrors.
struct ScratchNames {
  std::string partial;   // name.partial, or empty: no resumption
  std::string identity;  // name.partial.identity, or empty
  std::string prefix;    // name.partial.: the prefix of every attempt's file

  static ScratchNames For(const std::string& parent, const std::string& name, const ClaimedFn& claimed) {
    ScratchNames n;
    n.prefix = name + ".partial.";
    std::string partial = name + ".partial";
    std::string identity = partial + ".identity";
    if (!n.taken(parent, partial, claimed) && !n.taken(parent, identity, claimed)) {
      n.partial = std::move(partial);
      n.identity = std::move(identity);
    }
    return n;
  }
  bool resumable() const { return !partial.empty(); }
  static bool taken(const std::string& parent, const std::string& leaf, const ClaimedFn& claimed) {
    return claimed && claimed(parent + leaf);
  }
};

// An attempt's file whose writer is gone: the attempt holds an exclusive
// flock on its file for as long as it writes, which the kernel drops when
// the process dies.
struct Leftover {
  std::string name;
  int64_t size = 0;
};

// The files "<prefix><uuid>" in `dir` that a crashed attempt left: regular
// files that no entry or record claims and whose writer is gone.
std::vector<Leftover> deadAttempts(int dir, const std::string& parent, const ScratchNames& names,
                                   const ClaimedFn& claimed) {
  std::vector<Leftover> out;
  int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return out;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return out;
  }
  std::vector<std::string> candidates;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n(de->d_name);
    if (n.size() == names.prefix.size() + 36 && n.starts_with(names.prefix) && IsUUID(n.substr(names.prefix.size()))) {
      candidates.emplace_back(n);
    }
  }
  ::closedir(d);
  for (std::string& n : candidates) {
    if (ScratchNames::taken(parent, n, claimed)) continue;
    Fd fd = openAt(dir, n, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // still being written
    out.push_back(Leftover{std::move(n), static_cast<int64_t>(st.st_size)});
  }
  return out;
}

}  // namespace

DownloadOutcome downloadAtomic(const Context& ctx, const Root& root, const http::Client& client, const std::string& url,
                               const BlockFn& progress, const api::CacheManifestEntry& entry,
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
  const ScratchNames names = ScratchNames::For(parent, name, claimed);
  const std::string& partial = names.partial;
  const std::string& identity_name = names.identity;
  const int64_t expected = entry.size_bytes;
  const std::string identity = ToLowerASCII(entry.checksum->algorithm) + ":" + ToLowerASCII(entry.checksum->digest) +
                               ":" + std::to_string(expected);

  // What crashed attempts left is taken over as the partial file when it
  // holds more of the same identity, and removed otherwise.
  std::vector<Leftover> leftovers = deadAttempts(dir, parent, names, claimed);
  if (names.resumable()) {
    auto kept = readSmall(dir, identity_name);
    if (!kept || *kept != identity) {
      ::unlinkat(dir, partial.c_str(), 0);
      ::unlinkat(dir, identity_name.c_str(), 0);
      for (const Leftover& l : leftovers) ::unlinkat(dir, l.name.c_str(), 0);
      leftovers.clear();
      if (Status st = writeNew(dir, identity_name, identity); !st) {
        out.status = st;
        return out;
      }
    } else if (expected > 0) {
      struct stat st {};
      int64_t have =
          ::fstatat(dir, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size < expected
              ? static_cast<int64_t>(st.st_size)
              : -1;
      const Leftover* best = nullptr;
      for (const Leftover& l : leftovers) {
        if (l.size < expected && l.size > have && (best == nullptr || l.size > best->size)) best = &l;
      }
      if (best != nullptr && ::renameat(dir, best->name.c_str(), dir, partial.c_str()) == 0) {
        std::erase_if(leftovers, [&](const Leftover& l) { return &l == best; });
      }
    }
  }
  for (const Leftover& l : leftovers) ::unlinkat(dir, l.name.c_str(), 0);

  std::string tmp;
  Fd file;
  int create_error = EEXIST;
  for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
    tmp = names.prefix + NewUUID();
    if (ScratchNames::taken(parent, tmp, claimed)) continue;
    file = openAt(dir, tmp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!file.valid()) create_error = errno;
    if (!file.valid() && create_error != EEXIST) break;
  }
  if (!file.valid()) {
    out.status = Fail(sysError("create", tmp, create_error));
    return out;
  }
  // Marks the attempt as alive until it has renamed or removed its file
  // (declared before the keeper, so closed after it).
  Fd alive = openAt(dir, tmp, O_RDONLY);
  if (alive.valid()) (void)::flock(alive.get(), LOCK_EX | LOCK_NB);
  // Every way out but success and a checksum mismatch keeps this attempt's
  // bytes as the partial file, when there is one; else they go.
  bool keep = true;
  struct Keeper {
    int dir;
    const std::string& tmp;
    const std::string& partial;
    bool& keep;
    Fd& file;
    ~Keeper() {
      (void)file.Close();
      if (!keep) return;
      if (partial.empty()) {
        ::unlinkat(dir, tmp.c_str(), 0);
      } else {
        ::renameat(dir, tmp.c_str(), dir, partial.c_str());
      }
    }
  } keeper{dir, tmp, partial, keep, file};

  // Resume from the kept bytes.
  int64_t offset = 0;
  struct stat st {};
  if (names.resumable() && expected > 0 && ::fstatat(dir, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode) && st.st_size < expected) {
    Fd old = openAt(dir, partial, O_RDONLY);
    if (old.valid()) {
      std::vector<char> buf(kBlock);
      for (;;) {
        auto n = PRead(old.get(), buf, offset);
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
  if (Status c = file.Close(); !c) {
    out.status = c;
    return out;
  }
  Fd check = openAt(dir, tmp, O_RDONLY);
  if (!check.valid()) {
    out.status = Fail(sysError("open", tmp, errno));
    return out;
  }
  auto digest = hashReader(fdReader(check.get()), entry.checksum->algorithm);
  (void)check.Close();
  if (!digest || !EqualFoldASCII(*digest, entry.checksum->digest)) {
    keep = false;
    ::unlinkat(dir, tmp.c_str(), 0);
    if (names.resumable()) {
      ::unlinkat(dir, partial.c_str(), 0);
      ::unlinkat(dir, identity_name.c_str(), 0);
    }
    out.status = Fail("checksum mismatch");
    return out;
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    out.status = Fail(sysError("rename", name, errno));
    return out;
  }
  keep = false;
  if (names.resumable()) {
    ::unlinkat(dir, partial.c_str(), 0);
    ::unlinkat(dir, identity_name.c_str(), 0);
  }
  out.status = Ok();
  return out;
}

Status WriteVerified(const std::string& dir, const std::string& relative, const ReadFn& read, int64_t size,
                     const std::optional<api::ManifestChecksum>& checksum) {
  if (!checksum) return Fail("verified checksum is required");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(sysError("mkdir", dir, ec.value()));
  TV_ASSIGN_OR_RETURN(Root root, Root::OpenPath(dir));
  TV_ASSIGN_OR_RETURN(auto leaf, openLeaf(root, relative, true));
  const int d = leaf.first.fd();
  const std::string tmp = leaf.second + ".partial." + NewUUID();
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
  Fd check = openAt(d, tmp, O_RDONLY);
  if (!check.valid()) return discard(sysError("open", tmp, errno));
  auto digest = hashReader(fdReader(check.get()), checksum->algorithm);
  (void)check.Close();
  if (!digest || !EqualFoldASCII(*digest, checksum->digest)) return discard(Error("checksum mismatch"));
  if (::renameat(d, tmp.c_str(), d, leaf.second.c_str()) != 0) return discard(sysError("rename", leaf.second, errno));
  return Ok();
}

}  // namespace tv::collectionsync
