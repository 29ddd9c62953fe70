/*
 * Loads and atomically replaces a sync's state file, and tests, hashes, moves and removes files
 * beneath a directory handle. Paths first go through openLeaf, which yields a handle on the parent
 * and the bare last name; the system calls then work on that pair, so links in the last place are
 * seen as links. Looks before an action give clear errors, while the action itself refuses a
 * changed file again where the system allows it. System call failures pass through sysError, whose
 * numeric code later steps can test.
 */
#include "collectionsync/confined.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/blake3.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/text.h"

namespace tv::collectionsync {
namespace {

constexpr const char* kStateName = "manifest.json";

Result<std::string> readAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("read", "file", errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A write may take only part of the data, so the view is shortened by what was taken and the rest
// is tried again; an interrupted call took nothing and is simply repeated.
Status writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

// The code stays readable in the PathError: safeRelocate relies on it to recognise EEXIST from
// renameNoReplace.
Error sysError(std::string_view op, std::string_view name, int code) {
  return Error::Make<PathError>(std::string(op), std::string(name), code);
}

Result<StateFile> loadState(const Root& root, const std::string& collection_id, bool create) {
  StateFile state;
  state.collection_id = collection_id;
  struct stat st {};
  if (::fstatat(root.fd(), kStateDir, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail("unsafe manifest state directory");
    if (!create) return state;
    // EEXIST is accepted because another process may make the directory between the look and this
    // call. The second look below then judges whatever is there now.
    if (::mkdirat(root.fd(), kStateDir, 0700) != 0 && errno != EEXIST) {
      return Fail(Wrap(sysError("mkdir", kStateDir, errno), "create state directory"));
    }
    if (::fstatat(root.fd(), kStateDir, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail("unsafe manifest state directory");
    }
  }
  // The look did not follow links, so a link to a directory fails here too.
  if (!S_ISDIR(st.st_mode)) return Fail("unsafe manifest state directory");
  auto dir = Root::OpenBeneath(root, kStateDir);
  if (!dir) return Fail(Wrap(dir.error(), "open state directory"));
  if (::fstatat(dir->fd(), kStateName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A directory without a state file counts as a first sync, with or without `create`.
    if (errno == ENOENT) return state;
    return Fail("unsafe manifest state file");
  }
  if (!S_ISREG(st.st_mode)) return Fail("unsafe manifest state file");
  // Looked at again as it is opened, without waiting: a FIFO put there
  // since is refused, not waited on.
  auto file = OpenFileIn(*dir, kStateName, O_RDONLY, 0, kStateName);
  // A refusal by the confined open gets the same wording as the look above, so a file swapped in
  // between reads no differently from one found at first.
  if (!file && As<ConfinementError>(file.error()) != nullptr) return Fail("unsafe manifest state file");
  if (!file) return Fail(file.error());
  TV_ASSIGN_OR_RETURN(std::string text, readAll(file->get()));
  if (auto st2 = json::DecodeInto(text, state); !st2) return Fail(Wrap(st2.error(), "decode manifest state"));
  // Records of another collection must not be taken for this one's, so a destination holds the
  // state of a single collection.
  if (state.v != 1 || state.collection_id != collection_id) {
    return Fail("manifest state version or collection mismatch");
  }
  return state;
}

Status saveState(const Root& root, const StateFile& state) {
  TV_ASSIGN_OR_RETURN(std::string text, json::Encode(state, 2));
  TV_ASSIGN_OR_RETURN(Root dir, Root::OpenBeneath(root, kStateDir));
  // The temporary file sits in the same directory as its target, since a rename is atomic only
  // within one file system.
  std::string tmp = std::string(kStateName) + "." + NewUUID();
  int fd = ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(sysError("create", tmp, errno));
  Status st = writeAll(fd, text, tmp);
  // Synced before the rename, so that after a crash the final name does not stand for content that
  // never reached the disk.
  if (st && ::fsync(fd) != 0) st = Fail(sysError("sync", tmp, errno));
  // The close runs even after an earlier failure, but its error is reported only when there is
  // none before it.
  if (::close(fd) != 0 && st) st = Fail(sysError("close", tmp, errno));
  if (!st) {
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return st;
  }
  if (::renameat(dir.fd(), tmp.c_str(), dir.fd(), kStateName) != 0) {
    // Kept before the cleanup, whose own failure would overwrite errno.
    int e = errno;
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return Fail(sysError("rename", tmp, e));
  }
  ::fsync(dir.fd());
  return Ok();
}

// Absence, a wrong file type and a failed look all give the same empty result, so callers cannot
// tell them apart.
std::optional<struct stat> safeStat(const Root& root, std::string_view path) {
  auto leaf = openLeaf(root, path, false);
  if (!leaf) return std::nullopt;
  struct stat st {};
  if (::fstatat(leaf->first.fd(), leaf->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

void FileSet::Add(const Root* root, std::string_view path) {
  paths_.emplace(path);
  if (root != nullptr) files_.Note(root->fd(), path);
}

// The exact spelling is tried first and needs no disk access; only then is the file system asked
// whether another added path led to the same file.
std::optional<std::string> FileSet::Holder(const Root* root, std::string_view path) const {
  if (paths_.contains(path)) return std::string(path);
  if (root == nullptr) return std::nullopt;
  return files_.Check(root->fd(), path);
}

DiskMatch diskMatches(const Root* root, std::string_view path, const std::optional<api::ManifestChecksum>& checksum,
                      int64_t size) {
  if (root == nullptr) return {};
  auto st = safeStat(*root, path);
  if (!st) return {};
  // With a wanted size of 10 and a file of 12 bytes this gives {false, true}. From here on
  // failures also report an existing file that does not match.
  if (st->st_size != size || !checksum) return {false, true};
  auto leaf = openLeaf(*root, path, false);
  if (!leaf) return {false, true};
  // The path may have been replaced since it was looked at: what is opened
  // must be a regular file still, and is opened without waiting (a FIFO put
  // there since is not waited on).
  auto file = OpenFileIn(leaf->first, leaf->second, O_RDONLY, 0, path);
  if (!file) return {false, true};
  auto digest = hashReader(fdReader(file->get()), checksum->algorithm);
  // A failed read or an unsupported algorithm counts as no match, not as an error.
  return {digest && EqualFoldASCII(*digest, checksum->digest), true};
}

// Reading starts at the descriptor's current position, so a caller that has moved it must seek
// back first, as downloadAtomic does. The descriptor must stay open as long as the returned
// function is used.
ReadFn fdReader(int fd) {
  return [fd](std::span<char> buf) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(sysError("read", "file", errno));
    }
  };
}

Result<std::string> hashReader(const ReadFn& read, std::string_view algorithm) {
  std::string algo = ToLowerASCII(algorithm);
  std::vector<char> buf(128 * 1024);
  if (algo == "blake3") {
    Blake3Hasher h;
    for (;;) {
      TV_ASSIGN_OR_RETURN(size_t n, read(buf));
      if (n == 0) break;
      h.Update(std::string_view(buf.data(), n));
    }
    return Blake3Hex(h.Finalize());
  }
  if (algo == "sha256") {
    TV_ASSIGN_OR_RETURN(crypto::Sha256Hasher h, crypto::Sha256Hasher::Create());
    for (;;) {
      TV_ASSIGN_OR_RETURN(size_t n, read(buf));
      if (n == 0) break;
      h.Update(std::string_view(buf.data(), n));
    }
    TV_ASSIGN_OR_RETURN(crypto::Sha256Digest d, h.Finalize());
    return crypto::ToHex(d);
  }
  return Fail(Errorf("unsupported checksum algorithm {}", Quote(algorithm)));
}

bool checksumEqual(const std::optional<api::ManifestChecksum>& a, const std::optional<api::ManifestChecksum>& b) {
  // With at least one side absent, they are equal only if both are.
  if (!a || !b) return !a && !b;
  return EqualFoldASCII(a->algorithm, b->algorithm) && EqualFoldASCII(a->digest, b->digest);
}

Status renameNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  // Only these two codes lead to the fallbacks; others, EEXIST among them, are final.
  if (errno != EINVAL && errno != ENOSYS) return Fail(sysError("rename", from, errno));
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing
  // name just the same.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
    // For a moment the file has both names. If the unlink fails, both remain and the error is
    // returned.
    if (::unlinkat(from_dir, from.c_str(), 0) != 0) return Fail(sysError("unlink", from, errno));
    return Ok();
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return Fail(sysError("link", from, errno));
  // Nor hard links (FAT, exFAT): a plain rename once nothing is at `to`,
  // looked at while the target directory's lock is held, so that no other
  // move of this program lands there in between. Where the file system has
  // no such lock the look alone guards.
  while (::flock(to_dir, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Released on each return below. The handle belongs to the caller and stays open, so the lock
  // would otherwise outlive this call.
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{to_dir};
  // A name the file system takes for `from` itself (a change of letter case
  // where case is folded) is no other file.
  struct stat at_to {
  }, at_from{};
  if (::fstatat(to_dir, to.c_str(), &at_to, AT_SYMLINK_NOFOLLOW) == 0) {
    // Same device and inode mean that `to` is `from` under another spelling, as with "A.txt" and
    // "a.txt" on a case-folding file system; the rename may then go on.
    if (::fstatat(from_dir, from.c_str(), &at_from, AT_SYMLINK_NOFOLLOW) != 0 || at_from.st_dev != at_to.st_dev ||
        at_from.st_ino != at_to.st_ino) {
      return Fail(sysError("rename", from, EEXIST));
    }
  } else if (errno != ENOENT) {
    // Without a clear ENOENT it is unknown whether something is at `to`, so nothing is moved.
    return Fail(sysError("stat", to, errno));
  }
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return Fail(sysError("rename", from, errno));
  return Ok();
}

Status safeRelocate(const Root* root, std::string_view from, std::string_view to) {
  if (root == nullptr) return Fail("destination root is unavailable");
  // Checked before the target's parents are created, so a missing source leaves no new directories
  // behind.
  if (!safeStat(*root, from)) return Fail(Errorf("relocation source is not a regular file: {}", from));
  TV_ASSIGN_OR_RETURN(auto src, openLeaf(*root, from, false));
  TV_ASSIGN_OR_RETURN(auto dst, openLeaf(*root, to, true));
  struct stat st {};
  if (::fstatat(dst.first.fd(), dst.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Fail(Errorf("relocation destination already exists: {}", to));
  }
  if (errno != ENOENT) return Fail(sysError("stat", to, errno));
  Status st2 = renameNoReplace(src.first.fd(), src.second, dst.first.fd(), dst.second);
  if (!st2) {
    // Something may have appeared at `to` since the look; the rename refuses it, and the error
    // reads the same as if the look had found it.
    if (const auto* pe = As<PathError>(st2.error()); pe != nullptr && pe->code() == EEXIST) {
      return Fail(Errorf("relocation destination already exists: {}", to));
    }
  }
  return st2;
}

Status safeRemove(const Root& root, std::string_view path) {
  TV_ASSIGN_OR_RETURN(auto leaf, openLeaf(root, path, false));
  if (::unlinkat(leaf.first.fd(), leaf.second.c_str(), 0) == 0) return Ok();
  if (errno == EISDIR) {
    // Plain unlinkat refuses a directory with EISDIR on Linux. This second call removes only an
    // empty one, and its errno, such as ENOTEMPTY, is what gets reported.
    if (::unlinkat(leaf.first.fd(), leaf.second.c_str(), AT_REMOVEDIR) == 0) return Ok();
  }
  return Fail(sysError("remove", path, errno));
}

}  // namespace tv::collectionsync
