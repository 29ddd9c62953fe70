// A destination directory reached only through its handle, the sync state
// file kept inside it, and the few file operations a collection sync uses.
//
// Every name is resolved beneath the directory handle, one component at a
// time (core/confined), so neither "..", an absolute name nor a symbolic
// link leads outside. On top of that the last element of every path that is
// tested, moved, removed or read is looked at without following it, and a
// symbolic link there is refused. Paths from the server pass cleanRelative
// before anything touches the disk.
//
// The state file is ".tolvenar/manifest.json": version 1, the collection id
// and one record per entry placed by a sync (or per old file retired for
// pruning), written with two-space indentation, records in key order, no
// final newline, replaced in one atomic rename.
//
// Nothing here has shared state; a Root may be used from one thread at a
// time.

#ifndef TOLVENAR_COLLECTIONSYNC_CONFINED_H_
#define TOLVENAR_COLLECTIONSYNC_CONFINED_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "api/notebooks.h"
#include "core/confined.h"
#include "core/error.h"
#include "core/fold_guard.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace tv::collectionsync {

// The destination's handle: every name is resolved beneath it (core/confined).
using Root = ConfinedDir;

// The sync's own directory in a destination: the state file and the
// notebook environment layers live in it.
inline constexpr char kStateDir[] = ".tolvenar";

// A record of the state file.
struct StateEntry {
  std::string entry_id;
  std::string asset_id;
  std::string content_id;
  std::string file_key;
  std::string relative_path;
  int64_t size_bytes = 0;
  std::optional<api::ManifestChecksum> checksum;
  std::string synced_at;  // RFC 3339 in UTC with "Z"
};
TV_JSON_RECORD(StateEntry, TV_FIELD(entry_id), TV_FIELD(asset_id), TV_FIELD(content_id), TV_FIELD(file_key),
               TV_FIELD(relative_path), TV_FIELD(size_bytes), TV_FIELD(checksum), TV_FIELD(synced_at));

// The state file.
struct StateFile {
  int64_t v = 1;
  std::string collection_id;
  std::map<std::string, StateEntry> entries;
};
TV_JSON_RECORD(StateFile, TV_FIELD(v), TV_FIELD(collection_id), TV_FIELD(entries));

// The state of `root`, or a fresh one (version 1, `collection_id`, no
// records) when there is none. With `create`, a missing ".tolvenar" is made
// with mode 0700. Fails with "create state directory: %w", "unsafe manifest
// state directory" (a link or not a directory), "open state directory: %w",
// "unsafe manifest state file" (a link or not a regular file), "decode
// manifest state: %w" or "manifest state version or collection mismatch".
Result<StateFile> loadState(const Root& root, const std::string& collection_id, bool create);

// Writes the state to a new exclusive temporary file in ".tolvenar" (mode
// 0600), syncs it and renames it over "manifest.json". A failure leaves the
// old state and no temporary file.
Status saveState(const Root& root, const StateFile& state);

// `path` itself when it is clean, relative and free of empty, "." and ".."
// elements and backslashes; else "unsafe relative path" (CleanRelative).
inline Result<std::string> cleanRelative(std::string_view path) { return CleanRelative(path); }

// The confined handle of the parent directory of `path` and its last
// element. With `create`, missing directories are made with mode 0755
// (OpenLeaf).
inline Result<std::pair<Root, std::string>> openLeaf(const Root& root, std::string_view path, bool create) {
  return OpenLeaf(root, path, create);
}

// The status of the regular file at `path` (not followed); none for a
// link, a directory, anything else or any failure.
std::optional<struct stat> safeStat(const Root& root, std::string_view path);

// A set of paths compared as the file system compares them: a path is in it
// when it was added as it stands or, below a root, when the destination
// takes it for a file that an added path led to when it was added (names it
// folds, such as letter case or final sigma, also in a directory's name, or
// two links of one file; core/fold_guard), so letter case counts exactly
// where the file system lets it count. No root: the paths alone.
class FileSet {
 public:
  void Add(const Root* root, std::string_view path);
  bool Contains(const Root* root, std::string_view path) const { return Holder(root, path).has_value(); }
  // The added path that `path` is in the set through (itself, or the first
  // added path that led to the same file), or none.
  std::optional<std::string> Holder(const Root* root, std::string_view path) const;

 private:
  mutable FoldGuard files_;
  std::set<std::string, std::less<>> paths_;
};

struct DiskMatch {
  bool matches = false;
  bool exists = false;
};

// Whether a regular file is at `path` (exists) and has `size` and the
// digest of `checksum` (matches). No root: neither. A size that differs is
// decided without reading the file.
DiskMatch diskMatches(const Root* root, std::string_view path, const std::optional<api::ManifestChecksum>& checksum,
                      int64_t size);

// Reads up to buf.size() bytes; 0 at the end.
using ReadFn = std::function<Result<size_t>(std::span<char> buf)>;

// The lower-case hex digest of everything `read` gives under "sha256" or
// "blake3" (any case); else "unsupported checksum algorithm %q".
Result<std::string> hashReader(const ReadFn& read, std::string_view algorithm);

// A ReadFn over an open file descriptor (not owned).
ReadFn fdReader(int fd);

// Both absent, or both present with algorithm and digest equal ignoring case.
bool checksumEqual(const std::optional<api::ManifestChecksum>& a, const std::optional<api::ManifestChecksum>& b);

// Moves the regular file at `from` to `to`, creating missing directories of
// `to`, never replacing anything there. Fails with "destination root is
// unavailable", "relocation source is not a regular file: %s" or
// "relocation destination already exists: %s".
Status safeRelocate(const Root* root, std::string_view from, std::string_view to);

// Removes the last element of `path` itself (a file, an empty directory or
// a link, never its target).
Status safeRemove(const Root& root, std::string_view path);

// Renames `from` to `to` in `dir` without replacing an existing `to`
// (renameat2 with RENAME_NOREPLACE; where that is not supported, a hard link
// and an unlink; where neither is (FAT, exFAT), a plain rename after a look
// at `to` under an exclusive flock of `to_dir`). An existing `to` fails with
// the code EEXIST.
Status renameNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Errors of the system calls, worded "<op> <name>: <reason>".
Error sysError(std::string_view op, std::string_view name, int code);

}  // namespace tv::collectionsync

#endif  // TOLVENAR_COLLECTIONSYNC_CONFINED_H_
