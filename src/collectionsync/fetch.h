// Files placed in a destination appear there only complete and verified:
// written to a temporary sibling, checked against the expected size and
// checksum, and renamed over the target in one step.
//
// For a target N, downloadAtomic keeps beside it N.partial (the bytes of an
// interrupted attempt), N.partial.identity ("<algorithm>:<digest>:<size>",
// what those bytes belong to) and, while an attempt runs, N.partial.<uuid>.
// A later attempt for the same identity continues with a ranged request
// and accepts only a 206 answer whose Content-Range starts where the kept
// bytes end; any other identity discards the kept bytes. An attempt's file
// left by a process that died takes the place of N.partial when it holds
// more, and is removed otherwise.
//
// Those names give way to the files a sync mirrors: when an entry or a
// record of the sync claims N.partial or N.partial.identity, the download
// does not resume, writes through an N.partial.<uuid> that nothing claims,
// and touches neither name; a claimed N.partial.<uuid> is never removed.

#ifndef TOLVENAR_COLLECTIONSYNC_FETCH_H_
#define TOLVENAR_COLLECTIONSYNC_FETCH_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/notebooks.h"
#include "collectionsync/confined.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace tv::collectionsync {

// Called with the size of each block just written.
using BlockFn = std::function<void(int64_t)>;

// Whether a relative path (slash-separated, from the root) is named by an
// entry or a record of the sync, so that its file is not the download's to
// use, replace or remove.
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
// off at the expected size), "checksum mismatch" (all siblings removed, an
// earlier file at N untouched), transport errors (a stalled transfer
// included; the bytes received are kept for the next attempt when it can
// resume). `claimed` (none: nothing is claimed) names the paths whose files
// belong to others (see the file comment).
DownloadOutcome downloadAtomic(const Context& ctx, const Root& root, const http::Client& client, const std::string& url,
                               const BlockFn& progress, const api::CacheManifestEntry& entry,
                               const ClaimedFn& claimed = {});

// Writes everything `read` gives to `relative` below the directory `dir`
// (created with its parents, mode 0755), through N.partial.<uuid>, and
// renames it to N only when its size (when `size` > 0) and checksum match.
// Fails with "verified checksum is required", "size mismatch: got %d want
// %d", "checksum mismatch" or a file-system error; leaves no temporary file.
Status WriteVerified(const std::string& dir, const std::string& relative, const ReadFn& read, int64_t size,
                     const std::optional<api::ManifestChecksum>& checksum);

}  // namespace tv::collectionsync

#endif  // TOLVENAR_COLLECTIONSYNC_FETCH_H_
