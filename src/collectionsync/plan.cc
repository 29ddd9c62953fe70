// Planning of a collection sync: the manifest read and checked, the
// destination taken, every entry classified.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <locale>
#include <mutex>
#include <set>

#include "collectionsync/sync.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/paging.h"
#include "core/text.h"
#include "core/version_record.h"

namespace tv::collectionsync {
namespace {

// Canonical destinations of the syncs planned or running in this process.
std::mutex active_mu;
// Allocated once and never freed, so a job destroyed while the process exits can still release its
// destination. The reference comes back without a lock: callers hold active_mu for as long as they
// use it.
std::set<std::string>& activeDestinations() {
  static auto* set = new std::set<std::string>;
  return *set;
}

// The insert is both the test and the claim, done under one lock, so of two plans racing for one
// key exactly one gets true. The key has to be the canonical path, or two spellings of one
// directory would both be accepted.
bool claimDestination(const std::string& key) {
  std::lock_guard<std::mutex> lk(active_mu);
  return activeDestinations().insert(key).second;
}

// Erases without asking who made the claim, so only the job whose claim succeeded may call it;
// Plan sets active_key_ after that point for this reason.
void releaseDestination(const std::string& key) {
  std::lock_guard<std::mutex> lk(active_mu);
  activeDestinations().erase(key);
}

// Unicode lower case of UTF-8 text (invalid bytes kept as they are), through
// the C.UTF-8 case tables; plain ASCII lower case where those are missing.
std::string lowerUnicode(std::string_view s) {
  // Looked up once, on the first call. The locale is static too, because the facet is valid only
  // while a locale that holds it lives. An unknown locale name makes the constructor throw, which
  // selects the ASCII fallback.
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (...) {
      return nullptr;
    }
  }();
  if (facet == nullptr) return ToLowerASCII(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xC3 >> 5 is 0x6, so two bytes; 0xE2 >> 4 is
    // 0xE, so three. A stray continuation byte or 0xF8 and above gives 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    // Masks off the length bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07 for
    // four. For "É" (C3 89), 0xC3 & 0x1f is 3 and (3 << 6) | 9 is 0xC9, whose lower case 0xE9 is
    // written as C3 A9.
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Only the lead byte is copied and the scan resumes right after it, so a good character that
    // follows a broken sequence is still folded: E2 'A' 'B' becomes E2 'a' 'b'.
    if (!ok) {
      out.push_back(s[i++]);
      continue;
    }
    // The result is encoded by its own size, not by len, since the lower-case form can take a
    // different number of bytes: the Kelvin sign U+212A has three, its lower case "k" one. The
    // input still advances by len.
    char32_t lc = static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(cp)));
    if (lc < 0x80) {
      out.push_back(static_cast<char>(lc));
    } else if (lc < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (lc >> 6)));
      out.push_back(static_cast<char>(0x80 | (lc & 0x3f)));
    } else if (lc < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (lc >> 12)));
      out.push_back(static_cast<char>(0x80 | ((lc >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (lc & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (lc >> 18)));
      out.push_back(static_cast<char>(0x80 | ((lc >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((lc >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (lc & 0x3f)));
    }
    i += len;
  }
  return out;
}

// The opposite of the first two cases of Classify: an entry that passes here is never classified
// as skipped or unverified.
bool downloadable(const api::CacheManifestEntry& e) { return !e.external && e.checksum.has_value(); }

// Whether a path lies in the sync's own directory (its state, environment
// layers), under the letter-case rule of the manifest's collision check.
bool inStateDir(std::string_view path) { return lowerUnicode(path.substr(0, path.find('/'))) == kStateDir; }

// Drops the records that lie in the sync's own directory: versions that let
// entries name such paths wrote them, and they must neither prune nor move
// the files there.
void dropPrivateRecords(StateFile& state) {
  for (auto it = state.entries.begin(); it != state.entries.end();) {
    if (!inStateDir(it->second.relative_path)) {
      ++it;
      continue;
    }
    // Logged before the erase, which destroys the record that the message reads.
    log::Default()->Warn("sync state record in the private directory dropped",
                         {{"key", it->first}, {"relative_path", it->second.relative_path}});
    it = state.entries.erase(it);
  }
}

// How one entry is classified against its earlier record and the disk.
struct Decision {
  // Apply turns each kind into one or more of the job's lists: an unverified entry also counts as
  // skipped, and a download can also count as a conflict.
  enum Kind { kSkipped, kUnverified, kUnchanged, kConflict, kDownload, kRelocate };
  Kind kind = kDownload;
  // Points into the job's state_.entries. It stays valid until Apply is done because nothing
  // erases from that map in between; what must live longer is copied.
  const StateEntry* prev = nullptr;  // the earlier record, if any
  bool conflict = false;             // kDownload: the file at the old path was modified locally
  bool retire = false;               // kDownload: the file at the old path becomes a prune candidate
};

// Finds the record of a file whose entry id changed while asset, file key and path stayed. The
// zero bytes keep the parts apart: "ab" with "c" and "a" with "bc" give different keys.
std::string stableIdentity(std::string_view asset, std::string_view file_key, std::string_view path) {
  std::string k(asset);
  k.push_back('\0');
  k.append(file_key);
  k.push_back('\0');
  k.append(path);
  return k;
}

// Leaves the path out on purpose: when only the path differs, the file on disk can be moved
// instead of downloaded again.
bool sameContent(const StateEntry& r, const api::CacheManifestEntry& e) {
  return r.content_id == e.content_id && r.file_key == e.file_key && r.size_bytes == e.size_bytes &&
         checksumEqual(r.checksum, e.checksum);
}

bool sameRecord(const StateEntry& r, const api::CacheManifestEntry& e) {
  return sameContent(r, e) && r.relative_path == e.relative_path;
}

}  // namespace

// The steps of Prepare that build the job; a friend of Job.
struct Planner {
  static Result<Planned> Plan(const Context& ctx, const Config& cfg, Dependencies deps);
  static Status ReadManifest(const Context& ctx, Job& job, std::map<std::string, api::CacheManifestEntry>& all,
                             std::vector<std::string>& order);
  // Besides its verdict, it adds the state key of the record it used to `seen` and may fill
  // superseded_; Plan relies on both after the loop.
  static Decision Classify(Job& job, const api::CacheManifestEntry& e,
                           const std::map<std::string, std::string>& identity,
                           const std::set<std::string>& manifest_ids, std::set<std::string>& seen);
  // `decisions` runs parallel to `ids`: the same index means the same entry.
  static void Apply(Job& job, const std::vector<std::string>& ids, const std::vector<Decision>& decisions);
};

// Walks up from the full path until realpath succeeds, then puts the missing names back. If /link
// points to /data and nothing exists below it, "/link/new/sub" sets aside "sub" and "new",
// resolves "/link" and returns "/data/new/sub". A destination thus has a key before its directory
// is created.
Result<std::string> canonicalDestination(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(sysError("absolute", path, ec.value()));
  // Dots are folded by text, before links are resolved: "/link/../x" becomes "/x" wherever the
  // link points.
  abs = abs.lexically_normal();
  std::string clean = abs.string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::vector<std::string> aside;
  std::string prefix = clean;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(prefix.c_str(), buf) != nullptr) {
      std::filesystem::path out(buf);
      // The names were set aside deepest first, so they are appended in reverse.
      for (auto it = aside.rbegin(); it != aside.rend(); ++it) out /= *it;
      std::string s = out.lexically_normal().string();
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      return s;
    }
    // Only a missing name is a reason to try the parent. With a denied directory or a loop of
    // links, the true location is unknown and no key can be formed from it.
    if (errno != ENOENT) return Fail(sysError("resolve", prefix, errno));
    std::filesystem::path p(prefix);
    std::filesystem::path parent = p.parent_path();
    // The root is its own parent, which would otherwise keep the loop going forever.
    if (parent == p || parent.empty()) return clean;
    aside.push_back(p.filename().string());
    prefix = parent.string();
  }
}

Result<Planned> Prepare(const Context& ctx, const Config& cfg, Dependencies deps) {
  return Planner::Plan(ctx, cfg, std::move(deps));
}

// Fetches page after page, checking each entry before it is kept, and touches the job's claims
// only once the whole manifest has passed. After a failure `all` and `order` may be partly filled,
// and the caller drops them with the job.
Status Planner::ReadManifest(const Context& ctx, Job& job, std::map<std::string, api::CacheManifestEntry>& all,
                             std::vector<std::string>& order) {
  std::string cursor;
  // Holds each cursor used so far, starting with the empty one of the first request, so a cycle
  // over several pages is caught as well as a cursor that repeats at once.
  std::set<std::string> used_cursors{""};
  std::map<std::string, std::string> paths;  // lower-cased path -> entry id
  int64_t total_files = 0, total_bytes = 0;
  Time snapshot;
  bool first = true;
  int64_t received = 0;
  PageWalk walk("manifest");
  for (;;) {
    auto page = job.deps_.ManifestPage(ctx, cursor);
    if (!page) return Fail(Wrap(page.error(), "fetch manifest"));
    // The first page fixes the totals and the snapshot time. Later pages must repeat them exactly,
    // since pages of two snapshots could miss an entry or list it twice.
    if (first) {
      total_files = page->total_files;
      total_bytes = page->total_bytes;
      snapshot = page->snapshot_at;
      if (total_files < 0 || total_bytes < 0) return Fail("manifest totals cannot be negative");
      // The pages are held to the declared count below; the whole manifest
      // is held in memory, so a count past what one walk can hold is
      // refused before any entry is kept.
      if (Status st = walk.Declare(total_files); !st) {
        return Fail(Errorf("{}; split the collection into smaller ones to sync it", st.error().Message()));
      }
      first = false;
    } else if (page->total_files != total_files || page->total_bytes != total_bytes ||
               !(page->snapshot_at == snapshot)) {
      return Fail("manifest snapshot or totals changed between pages");
    }
    TV_RETURN_IF_ERROR(walk.Page(page->results.size(), page->has_more));
    // Checked before the page's entries are kept: with 5 declared and 4 received, a page of 2
    // makes 6 and ends the walk.
    if (const int64_t now = received + static_cast<int64_t>(page->results.size()); now > total_files) {
      return Fail(Errorf("manifest file count mismatch: received {} want {}", now, total_files));
    }
    for (api::CacheManifestEntry& e : page->results) {
      if (auto ok = cleanRelative(e.relative_path); !ok) {
        return Fail(Wrap(ok.error(), "manifest entry " + e.entry_id));
      }
      // Such an entry could overwrite the sync's own state or scratch files.
      if (inStateDir(e.relative_path)) return Fail(Wrap(Error("unsafe relative path"), "manifest entry " + e.entry_id));
      if (all.contains(e.entry_id)) return Fail(Errorf("duplicate manifest entry_id {}", Quote(e.entry_id)));
      std::string lower = lowerUnicode(e.relative_path);
      if (auto it = paths.find(lower); it != paths.end()) {
        return Fail(Errorf("manifest path collision between {} and {}", Quote(it->second), Quote(e.entry_id)));
      }
      paths.emplace(lower, e.entry_id);
      // Keeps the manifest's order, which the map, sorted by id, loses; downloads follow it.
      order.push_back(e.entry_id);
      ++received;
      // The key is copied out first, so that it does not depend on when the entry is moved from.
      std::string id = e.entry_id;
      all.emplace(std::move(id), std::move(e));
    }
    if (page->has_more) {
      std::string next = page->next_cursor.value_or("");
      if (next.empty()) return Fail("manifest has_more without next_cursor");
      if (!used_cursors.insert(next).second) return Fail("manifest cursor did not advance");
      cursor = next;
      continue;
    }
    // A short listing must fail rather than pass as complete: the records of the missing entries
    // would look deleted on the server and become prune candidates.
    if (received != total_files) {
      return Fail(Errorf("manifest file count mismatch: received {} want {}", received, total_files));
    }
    // Runs over the whole manifest, external entries included. claim also takes in the parent
    // directories, while manifest_keys_ holds the file paths alone.
    for (const auto& [id, e] : all) {
      job.claim(e.relative_path);
      job.manifest_paths_.push_back(e.relative_path);
      job.manifest_keys_.insert(Job::pathKey(e.relative_path));
    }
    return Ok();
  }
}

// Looks for the earlier record by entry id, then by stable identity, and compares the disk with
// the entry at its new path and with the record at its old one. A local file whose bytes match
// neither is not to be overwritten.
Decision Planner::Classify(Job& job, const api::CacheManifestEntry& e,
                           const std::map<std::string, std::string>& identity,
                           const std::set<std::string>& manifest_ids, std::set<std::string>& seen) {
  if (e.external) return Decision{Decision::kSkipped};
  if (!e.checksum) return Decision{Decision::kUnverified};
  // Null in a dry run whose destination does not exist yet.
  const Root* root = job.root_ ? &*job.root_ : nullptr;
  const StateEntry* prev = nullptr;
  if (auto it = job.state_.entries.find(e.entry_id); it != job.state_.entries.end()) {
    prev = &it->second;
    seen.insert(it->first);
  } else if (auto id = identity.find(stableIdentity(e.asset_id, e.file_key, e.relative_path));
             id != identity.end() && !manifest_ids.contains(id->second)) {
    // A record kept under the id of an entry still in the manifest belongs
    // to that entry, not to this one.
    prev = &job.state_.entries.at(id->second);
    // If the state holds a file under id "a" and the manifest now lists it as "b", this stores "b"
    // -> "a". The record under "a" stays until "b" is adopted, so a failed sync does not lose it.
    job.superseded_[e.entry_id] = id->second;
    seen.insert(id->second);
  }
  DiskMatch at_new = diskMatches(root, e.relative_path, e.checksum, e.size_bytes);
  // Without a record, a file that already has the right bytes is adopted without a download. Any
  // other file at the path was not put there by a known sync, so it is a conflict.
  if (prev == nullptr) {
    if (at_new.matches) return Decision{Decision::kUnchanged};
    return Decision{at_new.exists ? Decision::kConflict : Decision::kDownload};
  }
  DiskMatch at_old = diskMatches(root, prev->relative_path, prev->checksum, prev->size_bytes);
  if (prev->relative_path == e.relative_path) {
    bool same = sameRecord(*prev, e);
    if (same && at_old.matches) return Decision{Decision::kUnchanged, prev};
    // The file is the entry's new version already: placed by a sync that
    // ended before it could record it, or put there by hand. Either way
    // nothing was changed locally, and the new record is adopted.
    if (!same && at_new.matches) return Decision{Decision::kUnchanged, prev};
    // The server has a new version and the disk still holds the recorded one, so overwriting loses
    // no local change.
    if (!same && at_old.matches) return Decision{Decision::kDownload, prev};
    // What is left is a file that agrees neither with its record nor with a new version: changed
    // locally, or gone.
    return Decision{Decision::kConflict, prev};
  }
  if (at_new.matches) return Decision{Decision::kUnchanged, prev};
  if (at_new.exists) return Decision{Decision::kConflict, prev};
  if (sameContent(*prev, e) && at_old.matches) return Decision{Decision::kRelocate, prev};
  // The new version goes to the new path, so the old file need not be overwritten even if it was
  // edited. An edited one gives {kDownload, prev, true, true}: listed as a conflict, downloaded,
  // and its old record retired.
  if (at_old.exists) return Decision{Decision::kDownload, prev, !at_old.matches, true};
  return Decision{Decision::kDownload, prev};
}

// Puts every entry into its list. An entry that moved away from a path
// which another entry keeps as it stands in this sync leaves the file
// there: it is that entry's now, neither moved, retired nor held against
// this one, and this entry is downloaded at its new path.
void Planner::Apply(Job& job, const std::vector<std::string>& ids, const std::vector<Decision>& decisions) {
  const Root* root = job.root_ ? &*job.root_ : nullptr;
  // Filled in a pass of its own, because the entry that keeps a path may come later in `ids` than
  // the one that moved away from it.
  FileSet kept;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (decisions[i].kind == Decision::kUnchanged) kept.Add(root, job.server_.at(ids[i]).relative_path);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const api::CacheManifestEntry& e = job.server_.at(ids[i]);
    Decision d = decisions[i];
    // Say X moved from a.txt to b.txt and Y is now listed at a.txt with the same bytes. Y is
    // unchanged there, and relocating X would take the file from under it. d.prev is set here,
    // since Classify gives relocations and retirements only with a record.
    if ((d.kind == Decision::kRelocate || d.retire) && kept.Contains(root, d.prev->relative_path)) {
      d = Decision{Decision::kDownload, d.prev};
    }
    switch (d.kind) {
      case Decision::kSkipped:
        job.skipped_.push_back(e);
        break;
      case Decision::kUnverified:
        // Listed twice on purpose: Plan gets the external count by subtracting unverified_ from
        // skipped_.
        job.skipped_.push_back(e);
        job.unverified_.push_back(e);
        break;
      case Decision::kUnchanged:
        job.unchanged_.push_back(e);
        break;
      case Decision::kConflict:
        job.conflicts_.push_back(e);
        break;
      case Decision::kRelocate:
        job.relocations_.push_back(Relocation{*d.prev, e});
        break;
      case Decision::kDownload:
        // The entry is then in two lists, so the summary's counts can add up to more than the
        // entries planned.
        if (d.conflict) job.conflicts_.push_back(e);
        job.downloads_.push_back(e);
        // Only noted here. The record becomes a prune candidate when adopt sees the new file in
        // place, so a failed download keeps the old file out of pruning.
        if (d.retire) job.relocated_[e.entry_id] = *d.prev;
        break;
    }
  }
}

Result<Planned> Planner::Plan(const Context& ctx, const Config& cfg, Dependencies deps) {
  // Up to the claim below nothing is held, so errors return directly. After it, every error goes
  // through `fail`, which frees the destination.
  if (cfg.CollectionID.empty() || cfg.DestDir.empty()) return Fail("collection_id and dest_dir are required");
  if (!deps.ManifestPage || !deps.Redeem) return Fail("manifest and redemption clients are required");
  // Plan looks for stale records against server_, which holds just the selected entries, so the
  // record of every unselected file could be taken for stale.
  if (cfg.SelectedEntryIDs && cfg.Prune) return Fail("prune is not supported for a selective collection sync");
  if (!deps.HTTPClient) deps.HTTPClient = http::Client(http::ClientOptions{.stall_guard = true});
  if (!deps.Now) deps.Now = [] { return Time::Now(); };
  if (!deps.RecordsDir) deps.RecordsDir = DefaultRecordsDir();

  auto canonical = canonicalDestination(cfg.DestDir);
  if (!canonical) return Fail(Wrap(canonical.error(), "resolve destination"));
  if (!claimDestination(*canonical)) return Fail("collection sync already active for destination");
  // The constructor is private to Job and its friends, which rules out std::make_unique.
  std::unique_ptr<Job> job(new Job());
  job->active_key_ = *canonical;  // released by the job's Close from here on
  job->cfg_ = cfg;
  job->deps_ = std::move(deps);
  auto fail = [&](Error err) -> Result<Planned> {
    (void)job->Close();
    return Fail(std::move(err));
  };

  // A dry run creates nothing. A missing destination is no error: root_ stays empty and the plan
  // is made without a disk to compare with.
  if (cfg.DryRun) {
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(Wrap(sysError("stat", *canonical, errno), "inspect destination"));
    } else if (!S_ISDIR(st.st_mode)) {
      return fail(Error("destination is not a directory"));
    } else {
      auto root = Root::OpenPath(*canonical);
      if (!root) return fail(Wrap(root.error(), "open destination root"));
      job->root_ = std::move(*root);
    }
  } else {
    std::error_code ec;
    std::filesystem::create_directories(*canonical, ec);
    if (ec) return fail(Wrap(sysError("mkdir", *canonical, ec.value()), "open destination root"));
    auto root = Root::OpenPath(*canonical);
    if (!root) return fail(Wrap(root.error(), "open destination root"));
    job->root_ = std::move(*root);
  }

  job->state_.collection_id = cfg.CollectionID;
  if (job->root_) {
    auto state = loadState(*job->root_, cfg.CollectionID, !cfg.DryRun);
    if (!state) return fail(state.error());
    job->state_ = std::move(*state);
    // Has to come before the identity map and the claims are built from the state, or the dropped
    // records would still take part in both.
    dropPrivateRecords(job->state_);
  }

  std::map<std::string, api::CacheManifestEntry> all;
  std::vector<std::string> order;
  if (Status st = ReadManifest(ctx, *job, all, order); !st) return fail(st.error());
  // Taken from the whole manifest, not from the selection, so that Classify does not hand the
  // record of an unselected entry to another one.
  std::set<std::string> manifest_ids;
  for (const auto& [id, e] : all) manifest_ids.insert(id);

  std::vector<std::string> planned_ids;
  if (cfg.SelectedEntryIDs) {
    std::set<std::string> picked;
    for (const std::string& id : *cfg.SelectedEntryIDs) {
      if (!picked.insert(id).second) return fail(Errorf("duplicate selected entry_id {}", Quote(id)));
      auto it = all.find(id);
      if (it == all.end()) return fail(Errorf("selected entry_id {} is not in the collection manifest", Quote(id)));
      if (!downloadable(it->second)) return fail(Errorf("selected entry_id {} is not downloadable", Quote(id)));
      planned_ids.push_back(id);
    }
  } else {
    planned_ids = order;
  }
  for (const std::string& id : planned_ids) job->server_.emplace(id, all.at(id));

  std::map<std::string, std::string> identity;
  for (const auto& [key, rec] : job->state_.entries) {
    // Two records with one identity would leave open which of them a renamed entry continues, so
    // the state is refused.
    if (!identity.emplace(stableIdentity(rec.asset_id, rec.file_key, rec.relative_path), key).second) {
      return fail(Error("duplicate stable identity in sync state"));
    }
  }

  for (const auto& [key, rec] : job->state_.entries) job->claim(rec.relative_path);

  std::set<std::string> seen;
  std::vector<Decision> decisions;
  decisions.reserve(planned_ids.size());
  for (const std::string& id : planned_ids) {
    decisions.push_back(Classify(*job, job->server_.at(id), identity, manifest_ids, seen));
  }
  Apply(*job, planned_ids, decisions);
  // Both tests are needed. A record used under a changed id is in `seen` but not in server_; the
  // record of an entry that is now external is in server_ but not in `seen`. Neither is stale.
  for (const auto& [key, rec] : job->state_.entries) {
    if (!job->server_.contains(key) && !seen.contains(key)) job->prune_.push_back(PruneCandidate{key, rec});
  }

  Summary& s = job->summary_;
  s.ToDownload = static_cast<int64_t>(job->downloads_.size());
  s.ToRelocate = static_cast<int64_t>(job->relocations_.size());
  s.Unchanged = static_cast<int64_t>(job->unchanged_.size());
  s.Conflict = static_cast<int64_t>(job->conflicts_.size());
  s.Skipped = static_cast<int64_t>(job->skipped_.size());
  s.SkippedUnverified = static_cast<int64_t>(job->unverified_.size());
  s.SkippedExternal = s.Skipped - s.SkippedUnverified;
  // The records in relocated_ join prune_ only during the run, so they are counted here ahead of
  // time.
  s.PruneCandidates = static_cast<int64_t>(job->prune_.size() + job->relocated_.size());
  // The sizes come from the platform: a sum that does not fit refuses the
  // manifest before anything is placed.
  for (const auto& e : job->downloads_) {
    if (__builtin_add_overflow(s.Bytes, e.size_bytes, &s.Bytes)) {
      return fail(Errorf("manifest entry {}: the sizes of the files to download add up to more than {} bytes",
                         Quote(e.entry_id), std::numeric_limits<int64_t>::max()));
    }
  }
  // A copy, so the caller can read the counts even after the job is gone.
  Summary summary = s;
  return Planned{std::move(job), summary};
}

// The prefix sets the key apart from plain entry ids, and the hash depends on the record alone, so
// retiring the same record again replaces it instead of adding a second one.
std::string retiredStateKey(const StateEntry& record) {
  std::string data = record.entry_id;
  data.push_back('\0');
  data.append(record.asset_id);
  data.push_back('\0');
  data.append(record.file_key);
  data.push_back('\0');
  data.append(record.relative_path);
  auto digest = crypto::Sha256(data);
  return "retired:" + (digest ? crypto::ToHex(*digest) : std::string());
}

// Covers a job dropped without Close; after an explicit Close this does nothing more.
Job::~Job() { (void)Close(); }

std::string Job::pathKey(std::string_view relative_path) { return lowerUnicode(relative_path); }

bool Job::claims(std::string_view relative_path) const { return claimed_.contains(pathKey(relative_path)); }

void Job::claim(std::string_view relative_path) {
  for (size_t slash = relative_path.find('/'); slash != std::string_view::npos;
       slash = relative_path.find('/', slash + 1)) {
    // For "a/b/c.txt" the loop adds "a" and "a/b", and the last line adds the full path.
    claimed_.insert(pathKey(relative_path.substr(0, slash)));
  }
  claimed_.insert(pathKey(relative_path));
}

// The root is closed before the destination is released, so another sync cannot claim the
// directory while this one still has it open. An empty key means that this job never claimed one.
Status Job::Close() {
  std::call_once(close_once_, [this] {
    if (root_) close_err_ = root_->Close();
    if (!active_key_.empty()) releaseDestination(active_key_);
  });
  return close_err_;
}

}  // namespace tv::collectionsync
