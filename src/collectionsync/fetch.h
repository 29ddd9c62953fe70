// Files placed in a destination appear there only complete and verified:
// written to a temporary file, checked against the expected size and
// checksum, and renamed over the target in one step.
//
// The scratch files of a download live in the sync's private directory, not
// beside the target, so that no entry, no user file and no long name can
// collide with them: in ".tolvenar/partial/" of the destination, or, when the
// target's directory lies on another mount (a directory of the destination
// can be a mount point), in ".tolvenar/partial/" of the topmost directory of
// the target's path on that mount, so that the final rename stays one
// rename on one file system. Their names are fixed in length: K, the hex
// SHA-256 of the target's path relative to the directory that holds that
// ".tolvenar", then K.partial (the bytes of an interrupted attempt),
// K.identity ("<algorithm>:<digest>:<size>", what those bytes belong to)
// and, while an attempt runs, K.<uuid>. A later attempt for the same
// identity continues with a ranged request and accepts only a 206 answer
// whose Content-Range starts where the kept bytes end; any other identity
// discards the kept bytes.
//
// An attempt holds an exclusive flock on its file, on the descriptor it
// writes through (open for writing, so that the lock holds where flock is
// carried out as a byte-range lock), from before anyone can look at the file
// until it has renamed or removed it: attempts create and lock their file,
// and look at the files of others, only while they hold the lock of the
// scratch directory (an exclusive flock on its file "lock"). An attempt's
// file that is not locked was left by a process that died: it takes the
// place of K.partial when it holds more, and is removed otherwise.
//
// Earlier versions kept N.partial, N.partial.identity and N.partial.<uuid>
// beside the target N. When an identity record of theirs is found there and
// nothing of the sync (an entry or a record, or a path below one) claims it,
// the files of that set that nothing claims are the sync's own: taken over as
// the partial bytes when the identity still holds and they hold more, and
// removed otherwise. Without such a record nothing beside N is touched.
//
// A verified file replaces the target only while its download holds the
// target's record among the user's download records (core/version_record):
// every other download of this program writes a file in place while it
// holds that record, and a rename over a file being written would leave
// that writer's bytes in an unlinked file while it reports the file
// complete. While another download holds the record the target is left as
// it is; once the rename is made, and still holding, the record is emptied:
// the file now there is not the one any earlier record describes. Where the
// records cannot be used, the rename is made without them.

#ifndef TOLVENAR_COLLECTIONSYNC_FETCH_H_
#define TOLVENAR_COLLECTIONSYNC_FETCH_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/notebooks.h"
#include "collectionsync/confined.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/version_record.h"

namespace tv::collectionsync {

// Called with the size of each block just written.
using BlockFn = std::function<void(int64_t)>;

// Whether a relative path (slash-separated, from the root) is named by an
// entry or a record of the sync, or is a directory on the way to one, so
// that what is there is not the download's to use, replace or remove.
using ClaimedFn = std::function<bool(std::string_view relative_path)>;

struct DownloadOutcome {
  int64_t bytes = 0;  // received and written by this call
  Status status;
};

// Fetches `entry` (its relative_path, size_bytes and checksum, which must be
// present) from `url` with plain GET requests through `client` into `root`.
// The request carries no credentials. Failures: "download HTTP %d" (any
// status but 200 and 206), "download HTTP 206 with unexpected Content-Range"
// (the kept bytes are then dropped), "size mismatch: got %d want %d" (a
// body shorter or longer than a non-zero expected size; a longer one is cut
// off at the expected size), "checksum mismatch" (all scratch files removed,
// an earlier file at N untouched), transport errors (a stalled transfer
// included; the bytes received are kept for the next attempt), "no scratch
// directory on the mount of %s" (the mount's ".tolvenar" is claimed, or the
// scratch directory is not on the target's mount), "another download is
// writing %s; run the sync again once that one has ended" (the relative
// path; another download holds the target's record in `records`, so the
// verified bytes are kept as the partial file and the target is untouched;
// a FileHeldError stands in the chain) and file-system errors. `claimed`
// (none: nothing is claimed) names the paths whose files belong to others
// (see the file comment).
DownloadOutcome downloadAtomic(const Context& ctx, const Root& root, const http::Client& client, const std::string& url,
                               const BlockFn& progress, const api::CacheManifestEntry& entry, VersionRecords& records,
                               const ClaimedFn& claimed = {});

// Removes the scratch files of downloads into `root` that no entry of the
// manifest claims, once a sync has finished: in the private scratch
// directory of the root, and of every directory on a mount of its own,
// every file whose key is not that of a path of `manifest_paths` and that
// no live attempt writes; and, in every directory of the destination (links
// not followed), what an earlier version left beside a name N at which
// `entry_at` names no entry, where an identity record of its own shows it
// to be the sync's and `claimed` claims none of it. The lock file of a
// scratch directory goes with its last scratch file. Errors are ignored:
// what stays is looked at again by the next sync.
void sweepScratch(const Root& root, const std::vector<std::string>& manifest_paths, const ClaimedFn& entry_at,
                  const ClaimedFn& claimed);

// Writes everything `read` gives to `relative` below the directory `dir`
// (created with its parents, mode 0755), through K.<uuid> beside it (K the
// hex SHA-256 of its last element, so of fixed length), and
// renames it to N only when its size (when `size` > 0) and checksum match,
// holding N's record among the download records in `records_dir` (see the
// file comment). Fails with "verified checksum is required", "size
// mismatch: got %d want %d", "checksum mismatch", "another download is
// writing %s; try again once that one has ended" (the path of N below
// `dir`; N untouched, a FileHeldError in the chain) or a file-system error;
// leaves no temporary file.
Status WriteVerified(const std::string& dir, const std::string& relative, const ReadFn& read, int64_t size,
                     const std::optional<api::ManifestChecksum>& checksum,
                     const std::filesystem::path& records_dir = DefaultRecordsDir());

}  // namespace tv::collectionsync

#endif  // TOLVENAR_COLLECTIONSYNC_FETCH_H_
