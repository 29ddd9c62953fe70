// Running a planned collection sync.

#include "collectionsync/fetch.h"
#include "collectionsync/sync.h"
#include "core/files.h"
#include "core/log.h"
#include "core/version_record.h"

namespace tv::collectionsync {
namespace {

// The record takes the manifest's values and does not look at the file, so it may be made only
// once the file is known to match the entry. The time is written in UTC.
StateEntry stateFromManifest(const api::CacheManifestEntry& e, Time now) {
  StateEntry r;
  r.entry_id = e.entry_id;
  r.asset_id = e.asset_id;
  r.content_id = e.content_id;
  r.file_key = e.file_key;
  r.relative_path = e.relative_path;
  r.size_bytes = e.size_bytes;
  r.checksum = e.checksum;
  r.synced_at = FormatRFC3339(now.WithOffset(0));
  return r;
}

}  // namespace

// Records an entry whose file is in place, for unchanged entries and finished downloads alike. The
// old record of a moved entry is first saved under its retired key, since the assignment below
// overwrites it: e1 moving from a.txt to b.txt leaves a.txt under "retired:..." and e1 at b.txt.
void Job::adopt(const api::CacheManifestEntry& entry) {
  if (auto it = relocated_.find(entry.entry_id); it != relocated_.end()) {
    std::string key = retiredStateKey(it->second);
    state_.entries[key] = it->second;
    prune_.push_back(PruneCandidate{key, it->second});
    relocated_.erase(it);
  }
  state_.entries[entry.entry_id] = stateFromManifest(entry, deps_.Now());
  adopted_.Add(root_ ? &*root_ : nullptr, entry.relative_path);
  // The record under the former id goes only now, when the new one stands in its place.
  if (auto it = superseded_.find(entry.entry_id); it != superseded_.end() && it->second != entry.entry_id) {
    state_.entries.erase(it->second);
  }
}

// Unlike adopt it retires nothing: the file itself moved, so no old copy is left to prune.
void Job::adoptRelocation(const Relocation& r) {
  state_.entries[r.Entry.entry_id] = stateFromManifest(r.Entry, deps_.Now());
  adopted_.Add(root_ ? &*root_ : nullptr, r.Entry.relative_path);
  if (auto it = superseded_.find(r.Entry.entry_id); it != superseded_.end() && it->second != r.Entry.entry_id) {
    state_.entries.erase(it->second);
  }
}

SyncResult Job::Run(const Context& ctx, const ProgressFn& progress) {
  const Time start = deps_.Now();
  SyncResult r;
  r.SkippedExternal = summary_.SkippedExternal;
  r.SkippedUnverified = summary_.SkippedUnverified;
  r.Conflicts = static_cast<int64_t>(conflicts_.size());
  auto finish = [&] {
    r.Elapsed = deps_.Now().Sub(start);
    return r;
  };
  // A dry run reports the conflicts and skips found by the plan and changes neither disk nor
  // state.
  if (cfg_.DryRun) return finish();
  const Root* root = root_ ? &*root_ : nullptr;
  // A sync that gets to its end leaves no scratch file that no entry of
  // the manifest claims, pruning or not.
  auto sweep = [&] {
    if (root == nullptr) return;
    sweepScratch(
        *root, manifest_paths_, [this](std::string_view path) { return manifest_keys_.contains(pathKey(path)); },
        [this](std::string_view path) { return claims(path); });
  };

  for (const Relocation& rel : relocations_) {
    if (Status moved = safeRelocate(root, rel.Previous.relative_path, rel.Entry.relative_path); moved) {
      ++r.Relocated;
      adoptRelocation(rel);
    } else {
      // The old record stays as it was, so the next sync can try again, and the failure count
      // keeps this run from pruning.
      ++r.Failed;
      log::Default()->Warn("collection sync relocation failed", {{"entry_id", rel.Entry.entry_id},
                                                                 {"from", rel.Previous.relative_path},
                                                                 {"relative_path", rel.Entry.relative_path},
                                                                 {"err", moved.error()}});
    }
  }
  // Comes before the downloads, so that adopted_ already knows these files when a download's path
  // is checked against it.
  for (const auto& e : unchanged_) adopt(e);

  // The download records, opened when the run places its first file.
  VersionRecords records(*deps_.RecordsDir);
  const int64_t total = static_cast<int64_t>(downloads_.size());
  int64_t bytes_done = 0;
  for (int64_t k = 0; k < total; ++k) {
    const api::CacheManifestEntry& e = downloads_[static_cast<size_t>(k)];
    auto failed = [&](const Error& err) {
      ++r.Failed;
      log::Default()->Warn("collection sync download failed",
                           {{"entry_id", e.entry_id}, {"relative_path", e.relative_path}, {"err", err}});
    };
    if (root == nullptr) {
      failed(Error("destination root is unavailable"));
      continue;
    }
    // Where the file system takes this entry's name for the file that
    // another entry holds in this run (it folds letter case or Unicode
    // forms that the manifest's collision rule keeps apart), writing it
    // would replace that entry's bytes: a conflict, left alone as any other.
    if (auto other = adopted_.Holder(root, e.relative_path)) {
      ++r.Conflicts;
      log::Default()->Warn("collection sync entry is another entry's file on this file system",
                           {{"entry_id", e.entry_id}, {"relative_path", e.relative_path}, {"other_path", *other}});
      continue;
    }
    // Redeemed only when the entry's turn comes, so an entry set aside as a conflict costs no
    // call.
    auto fetch = deps_.Redeem(ctx, e.fetch_handle);
    if (!fetch) {
      failed(fetch.error());
      continue;
    }
    auto report = [&](int64_t block) {
      // The sum runs on across files. While a file is in progress k files count as done; the call
      // after adopt reports k + 1.
      bytes_done += block;
      if (progress) progress(k, total, bytes_done, summary_.Bytes, e.entry_id, e.relative_path);
    };
    DownloadOutcome got = downloadAtomic(ctx, *root, *deps_.HTTPClient, fetch->url, report, e, records,
                                         [this](std::string_view path) { return claims(path); });
    // Counted before the status is checked, so the bytes of a failed download are included.
    r.BytesDownloaded += got.bytes;
    if (!got.status) {
      failed(got.status.error());
      continue;
    }
    ++r.Downloaded;
    adopt(e);
    if (progress) progress(k + 1, total, bytes_done, summary_.Bytes, e.entry_id, e.relative_path);
  }

  // One failure stops all pruning, since the old file may be the only copy left. Conflicts do not
  // stop it.
  if (cfg_.Prune && r.Failed == 0) {
    // The new records are on disk before the first file is removed, so an interrupted prune does
    // not lose them. If they cannot be saved, nothing is removed.
    if (Status saved = saveState(*root, state_); !saved) {
      ++r.Failed;
      log::Default()->Warn("collection sync state save failed", {{"err", saved.error()}});
      sweep();
      return finish();
    }
    for (size_t i = 0; i < prune_.size(); ++i) {
      const PruneCandidate c = prune_[i];
      if (adopted_.Contains(root, c.Entry.relative_path)) {
        // A record of this run holds the path: the file is that entry's
        // now, only the stale record goes.
        state_.entries.erase(c.StateKey);
        continue;
      }
      // Only a file that still has its recorded bytes is removed. One edited since then stays, and
      // so does its record, which a later sync can consider again.
      DiskMatch m = diskMatches(root, c.Entry.relative_path, c.Entry.checksum, c.Entry.size_bytes);
      if (m.matches) {
        Status removed = safeRemove(*root, c.Entry.relative_path);
        if (removed) {
          state_.entries.erase(c.StateKey);
          ++r.Pruned;
        } else if (IsNotExist(removed.error())) {
          state_.entries.erase(c.StateKey);
        }
      } else if (!m.exists) {
        state_.entries.erase(c.StateKey);
      }
    }
    // Saved a second time to store the records erased by the loop.
    if (Status saved = saveState(*root, state_); !saved) {
      ++r.Failed;
      log::Default()->Warn("collection sync state save failed", {{"err", saved.error()}});
    }
    sweep();
    return finish();
  }
  if (root == nullptr) {
    ++r.Failed;
    return finish();
  }
  // Also reached after failures, so the files that did arrive are recorded and need not be fetched
  // again.
  if (Status saved = saveState(*root, state_); !saved) {
    ++r.Failed;
    log::Default()->Warn("collection sync state save failed", {{"err", saved.error()}});
  }
  sweep();
  return finish();
}

}  // namespace tv::collectionsync
