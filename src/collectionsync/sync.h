// Collection sync: mirrors one collection's files, as the server's cache
// manifest lists them, into a local destination, one way.
//
// Prepare reads the whole manifest, checks it, takes the destination for
// this sync (at most one sync per destination in the process, however the
// directory is spelled), loads its state file and classifies every entry
// against the state and the disk. Job::Run carries the plan out: it moves
// relocated files, records unchanged entries, downloads the rest one after
// another, prunes when asked and nothing failed, and saves the state.
// Job::Close releases the destination.
//
//   auto planned = Prepare(ctx, cfg, deps);
//   if (!planned) return planned.error();
//   SyncResult r = planned->job->Run(ctx, progress);
//   planned->job->Close();
//
// No entry may name a path in the sync's own directory ".tolvenar" (in any
// letter case), and records of the state file that lie there (written by
// versions that allowed it) are dropped at load with a warning. Two guards
// keep one earlier record from serving two entries: the lookup by stable
// identity never takes a record kept under the id of an entry still in the
// manifest, and an entry is neither moved nor retired away from a file that
// another entry keeps as it stands in the same sync (it is downloaded at its
// new path instead). Pruning never removes a file that a record adopted in
// the same run holds; only the stale record goes. Both guards compare files
// as the file system does (the same path, or a name the directories hold
// under the same spelling or as a link of the same file: core/fold_guard),
// so on a case-sensitive file system "Report.pdf" and "report.pdf" are two
// files. Downloads keep their scratch files in ".tolvenar" and touch what
// earlier versions left beside a file only where no entry or record of the
// manifest or the state claims it (see fetch.h); a run that gets to its end
// removes the scratch files that no entry of the manifest claims. A
// download whose path the file system takes for the file that another
// entry holds in the same run (names it folds, such as "ΤΕΛΟΣ.txt" and
// "τελος.txt" on exFAT, which the lower-case rule keeps apart) is counted
// as a conflict and not written. A download whose file another download of
// this program is writing at that moment (its record in the user's download
// records is held) fails and leaves the file as it is; its verified bytes
// are kept as those of an interrupted download. Every entry that fails is
// logged at warning level with its path and the cause.

#ifndef TOLVENAR_COLLECTIONSYNC_SYNC_H_
#define TOLVENAR_COLLECTIONSYNC_SYNC_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/notebooks.h"
#include "collectionsync/confined.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/timefmt.h"

namespace tv::collectionsync {

// What to sync.
struct Config {
  std::string CollectionID;
  std::string DestDir;
  bool Prune = false;
  bool DryRun = false;
  // None: the whole collection; a list, even an empty one: exactly those.
  std::optional<std::vector<std::string>> SelectedEntryIDs;
};

// The outside calls of a sync.
struct Dependencies {
  std::function<Result<api::CacheManifestPage>(const Context&, const std::string& cursor)> ManifestPage;
  std::function<Result<api::ManifestFetch>(const Context&, const std::string& handle)> Redeem;
  // The client for file downloads; none: follows redirects, no overall
  // time-out, and the stall guard (a transfer slower than 1 byte/s for
  // http::StallLimit() fails, its bytes kept for resumption).
  std::optional<http::Client> HTTPClient;
  // None: the system clock.
  std::function<Time()> Now;
  // The user's download records, whose record of a file a download holds
  // while it places that file (collectionsync/fetch.h); none:
  // DefaultRecordsDir(). Empty: none are kept.
  std::optional<std::filesystem::path> RecordsDir;
};

// The plan's counts.
struct Summary {
  int64_t ToDownload = 0;
  int64_t ToRelocate = 0;
  int64_t Unchanged = 0;
  int64_t Conflict = 0;
  int64_t Skipped = 0;
  int64_t SkippedExternal = 0;
  int64_t SkippedUnverified = 0;
  int64_t PruneCandidates = 0;
  int64_t Bytes = 0;
};

// What a run did.
struct SyncResult {
  int64_t Downloaded = 0;
  int64_t Relocated = 0;
  int64_t Failed = 0;
  int64_t SkippedExternal = 0;
  int64_t SkippedUnverified = 0;
  int64_t Conflicts = 0;
  int64_t Pruned = 0;
  int64_t BytesDownloaded = 0;
  std::chrono::nanoseconds Elapsed{0};
};

// Files done, files total, bytes done, bytes total, entry id, relative path.
using ProgressFn = std::function<void(int64_t, int64_t, int64_t, int64_t, const std::string&, const std::string&)>;

struct Relocation {
  StateEntry Previous;
  api::CacheManifestEntry Entry;
};

struct PruneCandidate {
  std::string StateKey;
  StateEntry Entry;
};

// A planned sync. Run it at most once, from one thread; Close it always.
class Job {
 public:
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  SyncResult Run(const Context& ctx, const ProgressFn& progress);
  // Closes the root and releases the destination; the first call's close
  // error is returned by every call.
  Status Close();

  const Summary& summary() const { return summary_; }
  // Read by the tests: what the plan holds.
  const std::vector<api::CacheManifestEntry>& downloads() const { return downloads_; }
  const std::vector<api::CacheManifestEntry>& conflicts() const { return conflicts_; }
  const std::vector<api::CacheManifestEntry>& unchanged() const { return unchanged_; }
  const std::vector<Relocation>& relocations() const { return relocations_; }
  const std::vector<PruneCandidate>& prune() const { return prune_; }

 private:
  friend struct Planner;
  Job() = default;

  void adopt(const api::CacheManifestEntry& entry);
  void adoptRelocation(const Relocation& r);
  // The form in which claims are compared: lower-cased as the manifest's
  // collision check does.
  static std::string pathKey(std::string_view relative_path);
  // Whether an entry of the manifest (selected or not) or a record of the
  // state as loaded names `relative_path`, or a path below it.
  bool claims(std::string_view relative_path) const;
  // Adds `relative_path` and its parent directories to the claims.
  void claim(std::string_view relative_path);

  Config cfg_;
  Dependencies deps_;
  std::optional<Root> root_;
  StateFile state_;
  std::map<std::string, api::CacheManifestEntry> server_;
  std::vector<api::CacheManifestEntry> downloads_, unchanged_, conflicts_, skipped_, unverified_;
  std::vector<Relocation> relocations_;
  std::vector<PruneCandidate> prune_;
  Summary summary_;
  std::map<std::string, std::string> superseded_;
  std::map<std::string, StateEntry> relocated_;
  // pathKey of every path that an entry of the manifest or a record of the
  // state as loaded names, and of their parent directories.
  std::set<std::string> claimed_;
  // The files that records adopted in this run hold.
  FileSet adopted_;
  // Every path of the manifest (selected or not), and their pathKeys.
  std::vector<std::string> manifest_paths_;
  std::set<std::string> manifest_keys_;
  std::string active_key_;
  std::once_flag close_once_;
  Status close_err_;
};

struct Planned {
  std::unique_ptr<Job> job;
  Summary summary;
};

// Plans a sync (see the file comment). Errors, first one wins, as their
// texts say: "collection_id and dest_dir are required", "manifest and
// redemption clients are required", "prune is not supported for a
// selective collection sync", "resolve destination: %w", "collection sync
// already active for destination", "inspect destination: %w", "destination
// is not a directory", "open destination root: %w", the errors of
// loadState, "fetch manifest: %w", "manifest totals cannot be negative",
// "manifest snapshot or totals changed between pages", "manifest entry %s:
// %w", "duplicate manifest entry_id %q", "manifest path collision between
// %q and %q", "manifest has_more without next_cursor", "manifest cursor did
// not advance", the bounds of core/paging.h (a declared count past
// kMaxDeclaredEntries, refused before any entry is kept: "manifest: the
// listing declares N entries, more than the M one walk can hold; split the
// collection into smaller ones to sync it"; "manifest: the listing was
// stopped after N pages; …"), "manifest file count mismatch: received %d
// want %d" (as soon as the pages hold more entries than the first declared),
// "duplicate selected entry_id %q", "selected entry_id %q is not in the
// collection manifest", "selected entry_id %q is not downloadable",
// "duplicate stable identity in sync state". A failure leaves the
// destination free.
Result<Planned> Prepare(const Context& ctx, const Config& cfg, Dependencies deps);

// The absolute, lexically clean path with symbolic links resolved in its
// longest existing prefix.
Result<std::string> canonicalDestination(const std::string& path);

// "retired:" and the hex SHA-256 of entry id, asset id, file key and
// relative path joined by zero bytes.
std::string retiredStateKey(const StateEntry& record);

}  // namespace tv::collectionsync

#endif  // TOLVENAR_COLLECTIONSYNC_SYNC_H_
