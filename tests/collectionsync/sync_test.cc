// Planning a collection sync against a state file and the disk, and running
// plans against blobs served on loopback.

#include "collectionsync/sync.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "core/version_record.h"
#include "support/fake_server.h"
#include "support/folding_mount.h"
#include "support/listing_limits.h"
#include "support/open_gate.h"
#include "support/temp_env.h"

namespace tv::collectionsync {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::TempDir;
namespace fs = std::filesystem;

std::string Sha(std::string_view data) { return crypto::ToHex(crypto::Sha256(data).value()); }

// An entry whose file is `body`; asset and file key follow the id unless given.
api::CacheManifestEntry E(const std::string& id, const std::string& path, const std::string& body,
                          const std::string& asset = "", const std::string& key = "k") {
  api::CacheManifestEntry e;
  e.entry_id = id;
  e.asset_id = asset.empty() ? "asset-" + id : asset;
  e.content_id = "content-" + Sha(body).substr(0, 8);
  e.file_key = key;
  e.relative_path = path;
  e.size_bytes = static_cast<int64_t>(body.size());
  e.checksum = api::ManifestChecksum{"sha256", Sha(body)};
  e.fetch_handle = "h-" + id;
  return e;
}

StateEntry Rec(const api::CacheManifestEntry& e) {
  return StateEntry{e.entry_id,      e.asset_id,   e.content_id, e.file_key,
                    e.relative_path, e.size_bytes, e.checksum,   "2026-01-01T00:00:00Z"};
}

api::CacheManifestPage Page(std::vector<api::CacheManifestEntry> entries) {
  api::CacheManifestPage p;
  p.total_files = static_cast<int64_t>(entries.size());
  for (const auto& e : entries) p.total_bytes += e.size_bytes;
  p.results = std::move(entries);
  p.snapshot_at = Time::FromUnix(1700000000);
  return p;
}

Dependencies DepsFor(std::vector<api::CacheManifestPage> pages, const std::string& blob_base = "") {
  auto shared = std::make_shared<std::vector<api::CacheManifestPage>>(std::move(pages));
  Dependencies d;
  d.ManifestPage = [shared](const Context&, const std::string& cursor) -> Result<api::CacheManifestPage> {
    size_t i = cursor.empty() ? 0 : std::stoul(cursor);
    if (i >= shared->size()) return Fail("no such page");
    return (*shared)[i];
  };
  d.Redeem = [blob_base](const Context&, const std::string& handle) -> Result<api::ManifestFetch> {
    if (handle == "h-refused") return Fail("refused");
    api::ManifestFetch f;
    f.url = blob_base + "/blob/" + handle;
    return f;
  };
  return d;
}

class SyncTest : public ::testing::Test {
 protected:
  std::string dest() const { return (dir_.path() / "dest").string(); }
  fs::path at(const std::string& rel) const { return dir_.path() / "dest" / rel; }
  void Write(const std::string& rel, const std::string& body) { dir_.WriteFile("dest/" + rel, body); }
  void SaveRecords(const std::vector<StateEntry>& recs, const std::vector<std::string>& keys = {}) {
    fs::create_directories(at(""));
    auto root = Root::OpenPath(dest()).value();
    StateFile s = loadState(root, "c1", true).value();
    for (size_t i = 0; i < recs.size(); ++i) s.entries[i < keys.size() ? keys[i] : recs[i].entry_id] = recs[i];
    ASSERT_TRUE(saveState(root, s));
  }
  StateFile Saved() {
    auto root = Root::OpenPath(dest()).value();
    return loadState(root, "c1", false).value();
  }
  Config Cfg(bool prune = false) { return Config{"c1", dest(), prune, false, std::nullopt}; }
  // Serves every entry's body under /blob/h-<id>.
  void ServeBlobs(const std::map<std::string, std::string>& bodies) {
    for (const auto& [id, body] : bodies) srv_.Route("GET", "/blob/h-" + id, {Answer::Status(200, body)});
  }

  struct Outcome {
    Summary plan;
    SyncResult run;
  };
  // Plans and runs one sync of `manifest` against the blobs served.
  Outcome Sync(const std::vector<api::CacheManifestEntry>& manifest, bool prune = false) {
    auto planned = Prepare(Context::Background(), Cfg(prune), DepsFor({Page(manifest)}, srv_.Url()));
    EXPECT_TRUE(planned) << planned.error().Message();
    if (!planned) return {};
    Outcome o{planned->summary, planned->job->Run(Context::Background(), nullptr)};
    EXPECT_TRUE(planned->job->Close());
    return o;
  }
  // One more sync finds nothing to do.
  void ExpectSettled(const std::vector<api::CacheManifestEntry>& manifest, bool prune = false) {
    Outcome again = Sync(manifest, prune);
    EXPECT_EQ(again.plan.ToDownload, 0);
    EXPECT_EQ(again.plan.ToRelocate, 0);
    EXPECT_EQ(again.plan.Conflict, 0);
    EXPECT_EQ(again.plan.Unchanged, static_cast<int64_t>(manifest.size()));
    EXPECT_EQ(again.run.Failed, 0);
  }

  tv::testing::TempHome home_;  // and with it the download records
  TempDir dir_;
  FakeServer srv_;
};

std::vector<std::string> Ids(const std::vector<api::CacheManifestEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.entry_id);
  return out;
}

TEST_F(SyncTest, EveryEntryIsClassifiedAgainstStateAndDisk) {
  struct Case {
    const char* name;
    std::vector<StateEntry> records;
    std::map<std::string, std::string> disk;
    std::vector<api::CacheManifestEntry> manifest;
    std::vector<std::string> download, unchanged, conflict, relocate;
    int64_t prune_candidates = 0;
  };
  auto a = E("a", "a.txt", "alpha");
  auto a2 = E("a", "a.txt", "alpha 2");
  auto a_moved = E("a", "sub/a.txt", "alpha");
  auto a_moved_changed = E("a", "sub/a.txt", "alpha 2");
  auto b = E("b", "b.txt", "beta");
  const std::vector<Case> cases = {
      {"new, nothing on disk", {}, {}, {a}, {"a"}, {}, {}, {}},
      {"new, the same file on disk", {}, {{"a.txt", "alpha"}}, {a}, {}, {"a"}, {}, {}},
      {"new, another file on disk", {}, {{"a.txt", "mine"}}, {a}, {}, {}, {"a"}, {}},
      {"recorded and intact", {Rec(a)}, {{"a.txt", "alpha"}}, {a}, {}, {"a"}, {}, {}},
      {"recorded, deleted locally", {Rec(a)}, {}, {a}, {}, {}, {"a"}, {}},
      {"recorded, modified locally", {Rec(a)}, {{"a.txt", "mine!"}}, {a}, {}, {}, {"a"}, {}},
      {"changed on the server", {Rec(a)}, {{"a.txt", "alpha"}}, {a2}, {"a"}, {}, {}, {}},
      {"changed on both sides", {Rec(a)}, {{"a.txt", "mine!"}}, {a2}, {}, {}, {"a"}, {}},
      // A sync that placed the new version and ended before saving its state.
      {"changed on the server, new version in place", {Rec(a)}, {{"a.txt", "alpha 2"}}, {a2}, {}, {"a"}, {}, {}},
      {"moved, new path free", {Rec(a)}, {{"a.txt", "alpha"}}, {a_moved}, {}, {}, {}, {"a"}},
      {"moved, new path taken", {Rec(a)}, {{"a.txt", "alpha"}, {"sub/a.txt", "mine"}}, {a_moved}, {}, {}, {"a"}, {}},
      {"moved, already at the new path", {Rec(a)}, {{"sub/a.txt", "alpha"}}, {a_moved}, {}, {"a"}, {}, {}},
      {"moved and changed, old intact", {Rec(a)}, {{"a.txt", "alpha"}}, {a_moved_changed}, {"a"}, {}, {}, {}, 1},
      {"moved and changed, old modified", {Rec(a)}, {{"a.txt", "mine!"}}, {a_moved_changed}, {"a"}, {}, {"a"}, {}, 1},
      {"moved, old gone", {Rec(a)}, {}, {a_moved}, {"a"}, {}, {}, {}},
      {"left the manifest", {Rec(a), Rec(b)}, {{"a.txt", "alpha"}, {"b.txt", "beta"}}, {b}, {}, {"b"}, {}, {}, 1},
      // "b" moved from b.txt to c.txt while "a" moved from a.txt to b.txt:
      // "b" is relocated at once; "a" finds b.txt taken until the next sync.
      {"chain move",
       {Rec(a), Rec(b)},
       {{"a.txt", "alpha"}, {"b.txt", "beta"}},
       {E("a", "b.txt", "alpha"), E("b", "c.txt", "beta")},
       {},
       {},
       {"a"},
       {"b"}},
      // Entry "a" moved to sub/a.txt while a new entry "n" of the same asset
      // and file key took a.txt: the record stays with "a", and "a" is not
      // moved away from the path that "n" holds.
      {"old path taken over by a new entry",
       {Rec(a)},
       {{"a.txt", "alpha"}},
       {a_moved, E("n", "a.txt", "alpha", "asset-a")},
       {"a"},
       {"n"},
       {},
       {}},
      // The same with an entry of another asset, and with a moved and
      // changed entry: a.txt is n's file now, not a's to move or retire.
      {"old path taken over by another asset",
       {Rec(a)},
       {{"a.txt", "alpha"}},
       {a_moved, E("n", "a.txt", "alpha")},
       {"a"},
       {"n"},
       {},
       {}},
      {"moved and changed, old path taken over",
       {Rec(a)},
       {{"a.txt", "mine!"}},
       {a_moved_changed, E("n", "a.txt", "mine!")},
       {"a"},
       {"n"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at(""));
    SaveRecords(c.records);
    for (const auto& [path, body] : c.disk) Write(path, body);
    auto planned = Prepare(Context::Background(), Cfg(), DepsFor({Page(c.manifest)}));
    ASSERT_TRUE(planned) << planned.error().Message();
    const Job& job = *planned->job;
    EXPECT_THAT(Ids(job.downloads()), UnorderedElementsAreArray(c.download));
    EXPECT_THAT(Ids(job.unchanged()), UnorderedElementsAreArray(c.unchanged));
    EXPECT_THAT(Ids(job.conflicts()), UnorderedElementsAreArray(c.conflict));
    std::vector<std::string> moved;
    for (const auto& r : job.relocations()) moved.push_back(r.Entry.entry_id);
    EXPECT_THAT(moved, UnorderedElementsAreArray(c.relocate));
    EXPECT_EQ(planned->summary.PruneCandidates, c.prune_candidates);
    EXPECT_EQ(planned->summary.ToDownload, static_cast<int64_t>(c.download.size()));
  }
}

TEST_F(SyncTest, SkippedEntriesAndSelections) {
  auto ext = E("x", "x", "x");
  ext.external = true;
  auto unverified = E("u", "u", "u");
  unverified.checksum.reset();
  auto a = E("a", "a", "alpha");
  SaveRecords({Rec(E("old", "old", "o"))});
  auto planned = Prepare(Context::Background(), Cfg(), DepsFor({Page({ext, unverified, a})}));
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->summary.Skipped, 2);
  EXPECT_EQ(planned->summary.SkippedExternal, 1);
  EXPECT_EQ(planned->summary.SkippedUnverified, 1);
  EXPECT_EQ(planned->summary.Bytes, 5);
  planned->job->Close();

  Config none = Cfg();
  none.SelectedEntryIDs = std::vector<std::string>{};
  auto empty = Prepare(Context::Background(), none, DepsFor({Page({ext, unverified, a})}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->summary.ToDownload + empty->summary.Skipped + empty->summary.Unchanged, 0);
  EXPECT_EQ(empty->summary.PruneCandidates, 1);
  empty->job->Close();

  struct Bad {
    std::vector<std::string> ids;
    bool prune;
    const char* error;
  };
  for (const Bad& b : std::vector<Bad>{
           {{"a", "a"}, false, "duplicate selected entry_id \"a\""},
           {{"zz"}, false, "selected entry_id \"zz\" is not in the collection manifest"},
           {{"x"}, false, "selected entry_id \"x\" is not downloadable"},
           {{}, true, "prune is not supported for a selective collection sync"},
       }) {
    Config cfg = Cfg(b.prune);
    cfg.SelectedEntryIDs = b.ids;
    auto r = Prepare(Context::Background(), cfg, DepsFor({Page({ext, unverified, a})}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), b.error);
  }
}

TEST_F(SyncTest, InconsistentManifestsAreRefusedAndFreeTheDestination) {
  auto a = E("a", "a", "1");
  auto b = E("b", "b", "2");
  auto two_pages = [&](std::function<void(api::CacheManifestPage&, api::CacheManifestPage&)> edit) {
    api::CacheManifestPage p1 = Page({a}), p2 = Page({b});
    p1.total_files = p2.total_files = 2;
    p1.total_bytes = p2.total_bytes = 2;
    p1.has_more = true;
    p1.next_cursor = "1";
    edit(p1, p2);
    return std::vector<api::CacheManifestPage>{p1, p2};
  };
  auto upper = E("c", "A", "3");
  auto hostile = E("h", "../escape", "4");
  struct Case {
    std::vector<api::CacheManifestPage> pages;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{Page({a, a})}, "duplicate manifest entry_id \"a\""},
      {{Page({a, upper})}, "manifest path collision between \"a\" and \"c\""},
      {{Page({hostile})}, "manifest entry h: unsafe relative path"},
      {two_pages([](auto& p1, auto&) { p1.total_files = -1; }), "manifest totals cannot be negative"},
      {two_pages([](auto&, auto& p2) { p2.snapshot_at = Time::FromUnix(1); }),
       "manifest snapshot or totals changed between pages"},
      {two_pages([](auto& p1, auto&) { p1.next_cursor.reset(); }), "manifest has_more without next_cursor"},
      {two_pages([](auto&, auto& p2) {
         p2.has_more = true;
         p2.next_cursor = "1";
       }),
       "manifest cursor did not advance"},
      {two_pages([](auto& p1, auto& p2) { p1.total_files = p2.total_files = 3; }),
       "manifest file count mismatch: received 2 want 3"},
      // More entries than declared: refused before the next page is asked for.
      {two_pages([](auto& p1, auto& p2) {
         p1.total_files = p2.total_files = 1;
         p2.has_more = true;
         p2.next_cursor = "2";
       }),
       "manifest file count mismatch: received 2 want 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = Prepare(Context::Background(), Cfg(), DepsFor(c.pages));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  {
    // Empty pages, each with a fresh cursor: followed up to the page bound.
    tv::testing::ScopedListingLimits limits({.pages = 5, .entries = 100});
    int asked = 0;
    Dependencies endless = DepsFor({});
    endless.ManifestPage = [&](const Context&, const std::string&) -> Result<api::CacheManifestPage> {
      if (++asked > 50) return Fail("followed past the bound");  // the test's own end
      api::CacheManifestPage p = Page({});
      p.total_files = 1;
      p.has_more = true;
      p.next_cursor = std::to_string(asked);
      return p;
    };
    auto r = Prepare(Context::Background(), Cfg(), std::move(endless));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "manifest: the listing was stopped after 5 pages; the server still said more follow");
    EXPECT_EQ(asked, 5);
  }
  // Two pages naming one instant in two zones are one snapshot.
  auto same_instant = two_pages([](auto&, auto& p2) { p2.snapshot_at = p2.snapshot_at.WithOffset(7200); });
  auto ok = Prepare(Context::Background(), Cfg(), DepsFor(same_instant));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->summary.ToDownload, 2);
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
}

// A manifest is bounded by the count it declares, not by how many entries a
// listing keeps: with small bounds, a well-formed manifest of more entries
// than the entry bound, up to the declared bound, is planned whole; a count
// past the declared bound is refused on the first page, and one that pages
// past its count, or repeats a cursor, still fails.
TEST_F(SyncTest, AManifestIsBoundByItsDeclaredCount) {
  tv::testing::ScopedListingLimits limits({.pages = 10, .entries = 100, .declared = 300});
  // `files` entries in pages of `per_page`, each page declaring `declared`.
  auto manifest = [](int files, int per_page, int64_t declared) {
    std::vector<api::CacheManifestPage> pages;
    for (int first = 0; first < files; first += per_page) {
      std::vector<api::CacheManifestEntry> entries;
      for (int i = first; i < std::min(files, first + per_page); ++i) {
        entries.push_back(E("e" + std::to_string(i), "f" + std::to_string(i), "x"));
      }
      pages.push_back(Page(std::move(entries)));
      pages.back().has_more = first + per_page < files;
      if (pages.back().has_more) pages.back().next_cursor = std::to_string(pages.size());
    }
    for (api::CacheManifestPage& p : pages) {
      p.total_files = declared;
      p.total_bytes = files;
    }
    return pages;
  };
  for (int files : {150, 300}) {
    SCOPED_TRACE(files);
    auto planned = Prepare(Context::Background(), Cfg(), DepsFor(manifest(files, 50, files)));
    ASSERT_TRUE(planned) << planned.error().Message();
    EXPECT_EQ(planned->summary.ToDownload, files);
    ASSERT_TRUE(planned->job->Close());
  }

  struct Case {
    std::vector<api::CacheManifestPage> pages;
    const char* error;
    int asked;  // pages asked for before the failure
  };
  auto circling = manifest(150, 50, 150);
  circling[1].next_cursor = "1";
  const Case cases[] = {
      {manifest(301, 50, 301),
       "manifest: the listing declares 301 entries, more than the 300 one walk can hold; split the collection into "
       "smaller ones to sync it",
       1},
      {manifest(200, 50, 150), "manifest file count mismatch: received 200 want 150", 4},
      {circling, "manifest cursor did not advance", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Dependencies deps = DepsFor(c.pages);
    int asked = 0;
    deps.ManifestPage = [&asked, inner = deps.ManifestPage](const Context& ctx, const std::string& cursor) {
      ++asked;
      return inner(ctx, cursor);
    };
    auto r = Prepare(Context::Background(), Cfg(), std::move(deps));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(asked, c.asked);
  }
}

// Sizes come from the platform: two whose sum does not fit refuse the plan
// before anything is placed, while the largest size alone is planned.
TEST_F(SyncTest, SizesWhoseSumDoesNotFitRefuseTheManifest) {
  auto big = E("big", "big.bin", "b");
  big.size_bytes = std::numeric_limits<int64_t>::max();
  auto small = E("small", "small.txt", "small");
  auto page = [](std::vector<api::CacheManifestEntry> entries) {
    api::CacheManifestPage p = Page({});
    p.total_files = static_cast<int64_t>(entries.size());
    p.total_bytes = std::numeric_limits<int64_t>::max();
    p.results = std::move(entries);
    return p;
  };
  ServeBlobs({{"small", "small"}});
  auto refused = Prepare(Context::Background(), Cfg(), DepsFor({page({small, big})}, srv_.Url()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "manifest entry \"big\": the sizes of the files to download add up to more than 9223372036854775807 bytes");
  EXPECT_FALSE(fs::exists(at("small.txt")));
  EXPECT_TRUE(srv_.Requests().empty());

  auto alone = Prepare(Context::Background(), Cfg(), DepsFor({page({big})}, srv_.Url()));
  ASSERT_TRUE(alone) << alone.error().Message();  // the refusal also freed the destination
  EXPECT_EQ(alone->summary.Bytes, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(alone->summary.ToDownload, 1);
}

TEST_F(SyncTest, OneSyncPerDestinationHoweverItIsSpelled) {
  fs::create_directories(at(""));
  fs::create_directory_symlink(at(""), dir_.path() / "alias");
  auto first = Prepare(Context::Background(), Cfg(), DepsFor({Page({})}));
  ASSERT_TRUE(first);
  for (std::string spelling : {dest() + "/", (dir_.path() / "alias").string(), dest() + "/./x/.."}) {
    Config cfg = Cfg();
    cfg.DestDir = spelling;
    auto second = Prepare(Context::Background(), cfg, DepsFor({Page({})}));
    ASSERT_FALSE(second) << spelling;
    EXPECT_EQ(second.error().Message(), "collection sync already active for destination");
  }
  ASSERT_TRUE(first->job->Close());
  EXPECT_TRUE(first->job->Close());
  EXPECT_TRUE(Prepare(Context::Background(), Cfg(), DepsFor({Page({})})));
}

TEST_F(SyncTest, DryRunChangesNothing) {
  Config cfg = Cfg();
  cfg.DryRun = true;
  auto planned = Prepare(Context::Background(), cfg, DepsFor({Page({E("a", "a", "1")})}));
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->summary.ToDownload, 1);
  SyncResult r = planned->job->Run(Context::Background(), nullptr);
  EXPECT_EQ(r.Downloaded + r.Failed, 0);
  EXPECT_FALSE(fs::exists(at("")));
}

TEST_F(SyncTest, RunDownloadsRelocatesRecordsAndPrunes) {
  auto a = E("a", "a.txt", "alpha");
  auto gone = E("gone", "gone.txt", "bye");
  auto kept = E("kept", "kept.txt", "orig");
  auto moved = E("m", "m.txt", "move me");
  SaveRecords({Rec(gone), Rec(kept), Rec(moved)});
  Write("gone.txt", "bye");
  Write("kept.txt", "changed locally");
  Write("m.txt", "move me");
  auto moved_now = E("m", "dir/m.txt", "move me");
  ServeBlobs({{"a", "alpha"}});
  auto planned = Prepare(Context::Background(), Cfg(/*prune=*/true), DepsFor({Page({a, moved_now})}, srv_.Url()));
  ASSERT_TRUE(planned);
  std::vector<std::vector<int64_t>> reports;
  SyncResult r = planned->job->Run(
      Context::Background(),
      [&](int64_t done, int64_t total, int64_t bytes, int64_t bytes_total, const std::string& id, const std::string&) {
        reports.push_back({done, total, bytes, bytes_total});
        EXPECT_EQ(id, "a");
      });
  planned->job->Close();
  EXPECT_EQ(r.Downloaded, 1);
  EXPECT_EQ(r.Relocated, 1);
  EXPECT_EQ(r.Failed, 0);
  EXPECT_EQ(r.Pruned, 1);
  EXPECT_EQ(r.BytesDownloaded, 5);
  EXPECT_EQ(reports.front(), (std::vector<int64_t>{0, 1, 5, 5}));
  EXPECT_EQ(reports.back(), (std::vector<int64_t>{1, 1, 5, 5}));
  EXPECT_EQ(ReadFile(at("a.txt")).value(), "alpha");
  EXPECT_EQ(ReadFile(at("dir/m.txt")).value(), "move me");
  EXPECT_FALSE(fs::exists(at("gone.txt")));
  EXPECT_EQ(ReadFile(at("kept.txt")).value(), "changed locally");
  StateFile s = Saved();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.entries) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("a", "kept", "m"));
  EXPECT_EQ(s.entries["m"].relative_path, "dir/m.txt");
  EXPECT_TRUE(s.entries["a"].synced_at.ends_with("Z"));
}

// A file of the destination that becomes a FIFO at any point of a sync (the
// gate swaps it while the nth open of its directory waits, for every n up to
// the last open of the directory) never holds the sync: it ends, the other
// entry arrives, and where the swap came between the look at the file and
// its open, the entry is answered as a conflict.
TEST_F(SyncTest, AFileTurnedFifoMidSyncNeverHoldsTheSync) {
  auto f = E("f", "sub/f.txt", "alpha");
  auto o = E("o", "o.txt", "other");
  ServeBlobs({{"f", "alpha"}, {"o", "other"}});
  int conflicts = 0;
  for (int nth = 1; nth <= 32; ++nth) {
    SCOPED_TRACE(nth);
    fs::remove_all(at(""));
    Write("sub/f.txt", "alpha");
    const fs::path fifo = at("sub/f.txt");
    tv::testing::OpenGate gate(at("sub"), nth, [&] {
      std::error_code ec;
      fs::rename(fifo, at("f.old"), ec);
      ::mkfifo(fifo.c_str(), 0644);
    });
    TV_SKIP_UNLESS_GATED(gate);
    Outcome got;
    EXPECT_TRUE(tv::testing::EndsWithoutWaitingOn(fifo, [&] { got = Sync({f, o}); })) << "waited on the FIFO";
    EXPECT_EQ(got.run.Failed, 0);
    EXPECT_EQ(ReadFile(at("o.txt")).value_or(""), "other");
    conflicts += static_cast<int>(got.run.Conflicts);
    if (!gate.ran()) break;  // the sync opened the directory fewer times
  }
  EXPECT_GT(conflicts, 0) << "no swap came between the look at the file and its open";
}

TEST_F(SyncTest, OneFailureSuppressesPruningButRecordsTheRest) {
  auto a = E("a", "a.txt", "alpha");
  auto bad = E("bad", "bad.txt", "good bytes");
  auto refused = E("refused", "r.txt", "r");
  refused.fetch_handle = "h-refused";
  auto gone = E("gone", "gone.txt", "bye");
  SaveRecords({Rec(gone)});
  Write("gone.txt", "bye");
  ServeBlobs({{"a", "alpha"}, {"bad", "evil bytes"}});
  auto planned = Prepare(Context::Background(), Cfg(/*prune=*/true), DepsFor({Page({bad, refused, a})}, srv_.Url()));
  ASSERT_TRUE(planned);
  std::vector<int64_t> first_done;
  SyncResult r = planned->job->Run(
      Context::Background(), [&](int64_t done, int64_t, int64_t, int64_t, const std::string& id, const std::string&) {
        if (id == "a") first_done.push_back(done);
      });
  planned->job->Close();
  EXPECT_EQ(r.Failed, 2);
  EXPECT_EQ(r.Downloaded, 1);
  EXPECT_EQ(r.Pruned, 0);
  EXPECT_EQ(first_done.front(), 2);  // its index in the plan, whatever failed before
  EXPECT_TRUE(fs::exists(at("gone.txt")));
  EXPECT_FALSE(fs::exists(at("bad.txt")));
  StateFile s = Saved();
  EXPECT_TRUE(s.entries.contains("a"));
  EXPECT_TRUE(s.entries.contains("gone"));
  EXPECT_FALSE(s.entries.contains("bad"));
}

TEST_F(SyncTest, PruningNeverRemovesAPathThatACurrentEntryOwns) {
  // "old" left the manifest; a new entry of another asset now serves the
  // same file at the same path and finds it in place.
  auto old = E("old", "shared.txt", "same");
  auto now = E("new", "shared.txt", "same");
  SaveRecords({Rec(old)});
  Write("shared.txt", "same");
  auto planned = Prepare(Context::Background(), Cfg(/*prune=*/true), DepsFor({Page({now})}, srv_.Url()));
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->summary.Unchanged, 1);
  EXPECT_EQ(planned->summary.PruneCandidates, 1);
  SyncResult r = planned->job->Run(Context::Background(), nullptr);
  planned->job->Close();
  EXPECT_EQ(r.Pruned, 0);
  EXPECT_EQ(ReadFile(at("shared.txt")).value(), "same");
  StateFile s = Saved();
  EXPECT_TRUE(s.entries.contains("new"));
  EXPECT_FALSE(s.entries.contains("old"));
}

TEST_F(SyncTest, AnEarlierRecordServesOnlyOneEntry) {
  // Entry "a" moved from a.txt to sub/a.txt; entry "n" (same asset and file
  // key) appeared at a.txt. The record under "a" is a's: "n" must not take
  // it, and a's old file, which "n" now holds, must stay where it is.
  auto a = E("a", "a.txt", "alpha");
  SaveRecords({Rec(a)});
  Write("a.txt", "alpha");
  auto a_moved = E("a", "sub/a.txt", "alpha");
  auto n = E("n", "a.txt", "alpha", "asset-a");
  ServeBlobs({{"a", "alpha"}});
  auto planned = Prepare(Context::Background(), Cfg(/*prune=*/true), DepsFor({Page({a_moved, n})}, srv_.Url()));
  ASSERT_TRUE(planned);
  SyncResult r = planned->job->Run(Context::Background(), nullptr);
  planned->job->Close();
  EXPECT_EQ(r.Failed, 0);
  EXPECT_EQ(r.Relocated, 0);
  EXPECT_EQ(ReadFile(at("a.txt")).value(), "alpha");
  EXPECT_EQ(ReadFile(at("sub/a.txt")).value(), "alpha");
  StateFile s = Saved();
  EXPECT_EQ(s.entries["a"].relative_path, "sub/a.txt");
  EXPECT_EQ(s.entries["n"].relative_path, "a.txt");
  EXPECT_EQ(s.entries.size(), 2u);
}

TEST_F(SyncTest, MovedAndChangedEntryRetiresItsOldFile) {
  auto a = E("a", "a.txt", "alpha");
  SaveRecords({Rec(a)});
  Write("a.txt", "alpha");
  auto changed = E("a", "b.txt", "alpha two");
  ServeBlobs({{"a", "alpha two"}});
  // Without prune the old file stays under a retired record...
  auto planned = Prepare(Context::Background(), Cfg(), DepsFor({Page({changed})}, srv_.Url()));
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->job->Run(Context::Background(), nullptr).Downloaded, 1);
  planned->job->Close();
  StateFile s = Saved();
  EXPECT_TRUE(s.entries.contains(retiredStateKey(Rec(a))));
  EXPECT_TRUE(fs::exists(at("a.txt")));
  // ...which the next pruning sync removes.
  auto pruning = Prepare(Context::Background(), Cfg(true), DepsFor({Page({changed})}, srv_.Url()));
  ASSERT_TRUE(pruning);
  EXPECT_EQ(pruning->summary.Unchanged, 1);
  EXPECT_EQ(pruning->job->Run(Context::Background(), nullptr).Pruned, 1);
  pruning->job->Close();
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_EQ(Saved().entries.size(), 1u);
}

// An entry at a name that scratch files had beside their target, as a file
// or as a directory on the way to one, keeps its file, whichever of the two
// entries is downloaded first.
TEST_F(SyncTest, AnEntryNamedLikeAnotherEntrysScratchFileKeepsItsContent) {
  for (std::string collider : {"x.partial", "x.partial.identity", "x.partial.0b5e1bd4-4d0c-4a7e-9d3f-3c2d3f6f1a01",
                               "x.partial.identity/readme", "x.partial/readme"}) {
    for (bool collider_first : {true, false}) {
      SCOPED_TRACE(collider + (collider_first ? ", first" : ", second"));
      fs::remove_all(at(""));
      auto x = E("x", "d/x", "the file x");
      auto c = E("c", "d/" + collider, "a file of its own");
      ServeBlobs({{"x", "the file x"}, {"c", "a file of its own"}});
      std::vector<api::CacheManifestEntry> manifest = collider_first ? std::vector{c, x} : std::vector{x, c};
      Outcome first = Sync(manifest);
      EXPECT_EQ(first.run.Downloaded, 2);
      EXPECT_EQ(first.run.Failed, 0);
      EXPECT_EQ(ReadFile(at("d/x")).value_or("<missing>"), "the file x");
      EXPECT_EQ(ReadFile(at("d/" + collider)).value_or("<missing>"), "a file of its own");
      std::vector<std::string> names;
      for (const auto& f : fs::directory_iterator(at("d"))) names.push_back(f.path().filename().string());
      EXPECT_THAT(names, UnorderedElementsAreArray({std::string("x"), collider.substr(0, collider.find('/'))}));
      ExpectSettled(manifest);
    }
  }
}

// Serves `body` for the entry `id`, honouring ranges, the first answer cut
// off after `cut` bytes.
void ServeCutOnce(FakeServer& srv, const std::string& id, const std::string& body, size_t cut) {
  auto served = std::make_shared<int>(0);
  srv.Handle("GET", "/blob/h-" + id, [body, served, cut](const tv::testing::RecordedRequest& req) {
    Answer a = Answer::Ranged(body, req.headers);
    if ((*served)++ == 0) a.cut_off_after = cut;
    return a;
  });
}

// A download of "x" that was cut off keeps what it received for the next
// sync, where no entry can name it: entries that appear at the names its
// scratch files once had beside it arrive with their own bytes.
TEST_F(SyncTest, EntriesAtScratchNamesOfAnInterruptedDownloadArrive) {
  const std::string body(200000, 'x');
  auto x = E("x", "x", body);
  ServeCutOnce(srv_, "x", body, 80000);
  EXPECT_EQ(Sync({x}).run.Failed, 1);
  auto partial = E("p", "x.partial", "its own bytes");
  auto identity = E("i", "x.partial.identity", "its own record");
  ServeBlobs({{"p", "its own bytes"}, {"i", "its own record"}});
  const std::vector<api::CacheManifestEntry> manifest{x, partial, identity};
  Outcome second = Sync(manifest);
  EXPECT_EQ(second.plan.Conflict, 0);
  EXPECT_EQ(second.run.Downloaded, 3);
  EXPECT_EQ(second.run.Failed, 0);
  EXPECT_EQ(second.run.BytesDownloaded, 200000 - 80000 + 13 + 14);
  EXPECT_EQ(srv_.RequestsTo("/blob/h-x").back().headers.Get("Range"), "bytes=80000-");
  EXPECT_EQ(ReadFile(at("x")).value_or("<missing>"), body);
  EXPECT_EQ(ReadFile(at("x.partial")).value_or("<missing>"), "its own bytes");
  EXPECT_EQ(ReadFile(at("x.partial.identity")).value_or("<missing>"), "its own record");
  ExpectSettled(manifest);
}

// The user's own files with such names are never the sync's to remove.
TEST_F(SyncTest, AUsersFilesNamedLikeScratchFilesStay) {
  const std::map<std::string, std::string> mine = {{"x.partial", "my draft"},
                                                   {"x.partial.identity", "my notes"},
                                                   {"x.partial.0b5e1bd4-4d0c-4a7e-9d3f-3c2d3f6f1a01", "my copy"}};
  for (const auto& [name, body] : mine) Write(name, body);
  auto x = E("x", "x", "the file x");
  ServeBlobs({{"x", "the file x"}});
  Outcome o = Sync({x});
  EXPECT_EQ(o.run.Downloaded, 1);
  EXPECT_EQ(o.run.Failed, 0);
  EXPECT_EQ(ReadFile(at("x")).value_or("<missing>"), "the file x");
  for (const auto& [name, body] : mine) EXPECT_EQ(ReadFile(at(name)).value_or("<missing>"), body) << name;
  ExpectSettled({x});
}

// Names up to the file system's limit of 255 bytes download, resume and
// settle, so a pruning sync gets to prune.
TEST_F(SyncTest, NamesUpToTheLimitDownloadResumeAndLetPruningRun) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string name214 = repeat("文", 70) + ".pdf";
  const std::string name255 = repeat("書", 83) + "ab.pdf";
  ASSERT_EQ(name214.size(), 214u);
  ASSERT_EQ(name255.size(), 255u);
  const std::string body(200000, 'b');
  auto a = E("a", "docs/" + name214, body);
  auto b = E("b", name255, "the long one");
  auto gone = E("gone", "gone.txt", "bye");
  SaveRecords({Rec(gone)});
  Write("gone.txt", "bye");
  ServeCutOnce(srv_, "a", body, 80000);
  ServeBlobs({{"b", "the long one"}});
  Outcome first = Sync({a, b}, /*prune=*/true);
  EXPECT_EQ(first.run.Failed, 1);
  EXPECT_EQ(first.run.Downloaded, 1);
  Outcome second = Sync({a, b}, true);
  EXPECT_EQ(second.run.Failed, 0);
  EXPECT_EQ(second.run.Downloaded, 1);
  EXPECT_EQ(second.run.Pruned, 1);
  EXPECT_EQ(second.run.BytesDownloaded, 200000 - 80000);
  ASSERT_FALSE(srv_.RequestsTo("/blob/h-a").empty());
  EXPECT_EQ(srv_.RequestsTo("/blob/h-a").back().headers.Get("Range"), "bytes=80000-");
  EXPECT_EQ(ReadFile(at("docs/" + name214)).value_or("<missing>"), body);
  EXPECT_EQ(ReadFile(at(name255)).value_or("<missing>"), "the long one");
  EXPECT_FALSE(fs::exists(at("gone.txt")));
  ExpectSettled({a, b}, true);
  std::vector<std::string> beside;
  for (const auto& f : fs::directory_iterator(at("docs"))) beside.push_back(f.path().filename().string());
  EXPECT_THAT(beside, ElementsAre(name214));
}

TEST_F(SyncTest, NoEntryMayNameAPathInTheSyncsOwnDirectory) {
  for (const char* path : {".tolvenar/manifest.json", ".Tolvenar/env-layers/000-base.tar", ".TOLVENAR"}) {
    for (bool with_state : {false, true}) {
      SCOPED_TRACE(std::string(path) + (with_state ? ", with a state file" : ""));
      fs::remove_all(at(""));
      if (with_state) SaveRecords({Rec(E("a", "a", "1"))});
      const std::string before = with_state ? ReadFile(at(".tolvenar/manifest.json")).value() : "";
      ServeBlobs({{"evil", "{}"}});
      auto r =
          Prepare(Context::Background(), Cfg(), DepsFor({Page({E("a", "a", "1"), E("evil", path, "{}")})}, srv_.Url()));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "manifest entry evil: unsafe relative path");
      EXPECT_EQ(ReadFile(at(".tolvenar/manifest.json")).value_or(""), before);
      EXPECT_TRUE(srv_.RequestsTo("/blob/h-evil").empty());
    }
  }
  // Only the first element counts.
  auto inner = E("i", "sub/.tolvenar/x", "2");
  auto like = E("l", ".tolvenar-old/x", "3");
  ServeBlobs({{"i", "2"}, {"l", "3"}});
  EXPECT_EQ(Sync({inner, like}).run.Downloaded, 2);
}

// Asset A's report.pdf left the server and asset B's now stands at its
// path: a pruning sync removes A's unmodified file and B follows.
TEST_F(SyncTest, AnotherFileAtAPrunedRecordsPathIsPrunedAndItsEntryFollows) {
  auto a = E("a", "report.pdf", "A's report");
  auto b = E("b", "report.pdf", "B's report");
  SaveRecords({Rec(a)});
  Write("report.pdf", "A's report");
  ServeBlobs({{"b", "B's report"}});
  Outcome first = Sync({b}, /*prune=*/true);
  EXPECT_EQ(first.plan.Conflict, 1);
  EXPECT_EQ(first.run.Pruned, 1);
  EXPECT_FALSE(fs::exists(at("report.pdf")));
  Outcome second = Sync({b}, true);
  EXPECT_EQ(second.run.Downloaded, 1);
  EXPECT_EQ(second.run.Conflicts, 0);
  EXPECT_EQ(ReadFile(at("report.pdf")).value(), "B's report");
  ExpectSettled({b}, true);
  EXPECT_THAT(Saved().entries, ::testing::SizeIs(1));
}

// The guards that keep a file for an entry of the same sync compare files
// as the file system does. On one that tells letter case apart, A's
// "Report.pdf" is not B's "report.pdf": A's is pruned, or moved with its
// entry, while B's arrives or stays beside it.
TEST_F(SyncTest, GuardsTellFilesApartAsTheFileSystemDoes) {
  fs::create_directories(at(""));
  Write("Probe", "");
  const bool folds_case = fs::exists(at("probe"));
  fs::remove(at("Probe"));
  if (folds_case) GTEST_SKIP() << "the file system folds letter case";

  auto a = E("a", "Report.pdf", "A's report");
  auto b = E("b", "report.pdf", "B's report");
  SaveRecords({Rec(a)});
  Write("Report.pdf", "A's report");
  ServeBlobs({{"b", "B's report"}});
  Outcome pruning = Sync({b}, /*prune=*/true);
  EXPECT_EQ(pruning.run.Downloaded, 1);
  EXPECT_EQ(pruning.run.Pruned, 1);
  EXPECT_FALSE(fs::exists(at("Report.pdf")));
  EXPECT_EQ(ReadFile(at("report.pdf")).value_or("<missing>"), "B's report");
  EXPECT_THAT(Saved().entries, ::testing::SizeIs(1));
  ExpectSettled({b}, true);

  // A moves to sub/ while B keeps its own file at the other spelling.
  fs::remove_all(at(""));
  SaveRecords({Rec(a)});
  Write("Report.pdf", "A's report");
  Write("report.pdf", "B's report");
  auto a_moved = E("a", "sub/Report.pdf", "A's report");
  Outcome moving = Sync({a_moved, b});
  EXPECT_EQ(moving.plan.ToRelocate, 1);
  EXPECT_EQ(moving.run.Relocated, 1);
  EXPECT_EQ(moving.run.Downloaded, 0);
  EXPECT_FALSE(fs::exists(at("Report.pdf")));
  EXPECT_EQ(ReadFile(at("sub/Report.pdf")).value_or("<missing>"), "A's report");
  EXPECT_EQ(ReadFile(at("report.pdf")).value_or("<missing>"), "B's report");
}

// Versions that let entries name paths in ".tolvenar" recorded them; such
// records are dropped when the state is loaded and act on nothing.
TEST_F(SyncTest, RecordsInThePrivateDirectoryActOnNothing) {
  const std::string layer = ".tolvenar/env-layers/000-base.tar";
  auto old = E("layer", layer, "layer bytes");
  struct Case {
    const char* name;
    std::vector<api::CacheManifestEntry> manifest;
  };
  const std::vector<Case> cases = {
      {"left the manifest", {}},
      {"moved out", {E("layer", "base.tar", "layer bytes")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at(""));
    SaveRecords({Rec(old)});
    Write(layer, "layer bytes");
    ServeBlobs({{"layer", "layer bytes"}});
    Outcome o = Sync(c.manifest, /*prune=*/true);
    EXPECT_EQ(o.plan.PruneCandidates, 0);
    EXPECT_EQ(o.plan.ToRelocate, 0);
    EXPECT_EQ(o.run.Pruned, 0);
    EXPECT_EQ(o.run.Relocated, 0);
    EXPECT_EQ(o.run.Downloaded, static_cast<int64_t>(c.manifest.size()));
    EXPECT_EQ(ReadFile(at(layer)).value_or("<missing>"), "layer bytes");
    for (const auto& [key, rec] : Saved().entries) EXPECT_NE(rec.relative_path, layer);
  }
}

TEST_F(SyncTest, AChainMoveSettlesInTwoSyncs) {
  // e2 moved q -> r and e1 moved p -> q.
  auto e1 = E("e1", "p", "one");
  auto e2 = E("e2", "q", "two");
  SaveRecords({Rec(e1), Rec(e2)});
  Write("p", "one");
  Write("q", "two");
  std::vector<api::CacheManifestEntry> manifest{E("e1", "q", "one"), E("e2", "r", "two")};
  Outcome first = Sync(manifest, /*prune=*/true);
  EXPECT_EQ(first.run.Relocated, 1);
  EXPECT_EQ(first.run.Downloaded, 0);
  Outcome second = Sync(manifest, true);
  EXPECT_EQ(second.run.Relocated, 1);
  EXPECT_EQ(second.run.Conflicts, 0);
  EXPECT_EQ(ReadFile(at("q")).value_or("<missing>"), "one");
  EXPECT_EQ(ReadFile(at("r")).value_or("<missing>"), "two");
  EXPECT_FALSE(fs::exists(at("p")));
  ExpectSettled(manifest, true);
  EXPECT_THAT(Saved().entries, ::testing::SizeIs(2));
}

}  // namespace
}  // namespace tv::collectionsync

namespace tv::collectionsync {
namespace {

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) out.push_back(f.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Lines : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Every entry that fails is logged at warning level with its path and the
// cause, not only counted.
TEST_F(SyncTest, EveryFailedEntryIsLoggedWithItsPathAndCause) {
  auto moved = E("m", "m.txt", "move me");
  SaveRecords({Rec(moved)});
  Write("m.txt", "move me");
  auto moved_now = E("m", "dir/m.txt", "move me");
  auto refused = E("refused", "refused.bin", "never redeemed");
  auto missing = E("missing", "sub/missing.bin", "not served");
  auto planned = Prepare(Context::Background(), Cfg(), DepsFor({Page({moved_now, refused, missing})}, srv_.Url()));
  ASSERT_TRUE(planned) << planned.error().Message();
  ASSERT_EQ(planned->summary.ToRelocate, 1);
  fs::remove(at("m.txt"));  // gone before the move
  auto lines = std::make_shared<Lines>();
  auto old = log::Default();
  log::SetDefault(log::NewTextLogger(lines, log::Level::kInfo));
  SyncResult r = planned->job->Run(Context::Background(), nullptr);
  log::SetDefault(old);
  planned->job->Close();
  EXPECT_EQ(r.Failed, 3);
  const struct {
    const char* path;
    const char* cause;
  } cases[] = {{"dir/m.txt", "relocation source is not a regular file: m.txt"},
               {"refused.bin", "refused"},
               {"sub/missing.bin", "download HTTP 404"}};
  for (const auto& c : cases) {
    EXPECT_THAT(lines->All(), Contains(AllOf(HasSubstr("level=WARN"), HasSubstr(std::string("relative_path=") + c.path),
                                             HasSubstr(c.cause))))
        << c.path;
  }
}

// A file that another download of this program writes in place while the
// sync has its new version ready is left to that download: its entry fails,
// is logged and keeps its earlier record, and a sync run once that one has
// ended places the file.
TEST_F(SyncTest, AFileAnotherDownloadIsWritingFailsItsEntryUntilASyncRunsAgain) {
  auto a = E("a", "d/a.txt", "alpha");
  auto a2 = E("a", "d/a.txt", "alpha 2");
  SaveRecords({Rec(a)});
  Write("d/a.txt", "alpha");
  ServeBlobs({{"a", "alpha 2"}});
  const fs::path records = dir_.path() / "records";
  auto sync = [&] {
    Dependencies deps = DepsFor({Page({a2})}, srv_.Url());
    deps.RecordsDir = records;
    auto planned = Prepare(Context::Background(), Cfg(), std::move(deps));
    EXPECT_TRUE(planned) << planned.error().Message();
    if (!planned) return SyncResult{};
    EXPECT_EQ(planned->summary.ToDownload, 1);
    SyncResult r = planned->job->Run(Context::Background(), nullptr);
    EXPECT_TRUE(planned->job->Close());
    return r;
  };
  {
    // The hold another process takes on the file while it writes it.
    Fd dir(::open(at("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    VersionRecords others(records);
    auto held = others.Hold(dir.get(), "a.txt", at("d/a.txt").string());
    ASSERT_TRUE(held && held->usable());
    auto lines = std::make_shared<Lines>();
    auto old = log::Default();
    log::SetDefault(log::NewTextLogger(lines, log::Level::kInfo));
    SyncResult r = sync();
    log::SetDefault(old);
    EXPECT_EQ(r.Failed, 1);
    EXPECT_EQ(r.Downloaded, 0);
    EXPECT_THAT(lines->All(),
                Contains(AllOf(HasSubstr("level=WARN"), HasSubstr("relative_path=d/a.txt"),
                               HasSubstr("another download is writing d/a.txt; run the sync again once that one has "
                                         "ended"))));
    EXPECT_EQ(ReadFile(at("d/a.txt")).value_or("<missing>"), "alpha");
    EXPECT_EQ(Saved().entries.at("a").checksum->digest, Sha("alpha"));
  }
  SyncResult again = sync();
  EXPECT_EQ(again.Failed, 0);
  EXPECT_EQ(again.Downloaded, 1);
  EXPECT_EQ(ReadFile(at("d/a.txt")).value_or("<missing>"), "alpha 2");
  EXPECT_EQ(Saved().entries.at("a").checksum->digest, Sha("alpha 2"));
}

// Two entries whose names the manifest's collision rule keeps apart
// ("ΤΕΛΟΣ.txt" lower-cases to "τελοσ.txt"; also as a directory's name) but
// that the destination takes for one file, as exFAT does: the later one is a
// conflict from the first sync on, the earlier keeps its bytes, and later
// syncs stay as they are. With `link`, a hard link gives the file the second
// name as soon as the first entry is in place, as a file system that folds
// the names would.
void ExpectFoldedNamesConflict(const std::string& base, bool link, FakeServer& srv) {
  const struct {
    const char* upper;
    const char* lower;
  } cases[] = {{"ΤΕΛΟΣ.txt", "τελος.txt"}, {"ΤΕΛΟΣ/x.txt", "τελος/x.txt"}};
  int n = 0;
  for (const auto& c : cases) {
    if (link && n > 0) break;  // a directory has no second link
    const std::string dest = (fs::path(base) / std::to_string(n++)).string();
    const fs::path at_upper = fs::path(dest) / c.upper, at_lower = fs::path(dest) / c.lower;
    auto a = E("a", c.upper, "the upper-case one");
    auto b = E("b", c.lower, "the lower-case one");
    srv.Route("GET", "/blob/h-a", {Answer::Status(200, "the upper-case one")});
    srv.Route("GET", "/blob/h-b", {Answer::Status(200, "the lower-case one")});
    const size_t fetched = srv.RequestsTo("/blob/h-b").size();
    const Config cfg{"c1", dest, false, false, std::nullopt};
    auto planned = Prepare(Context::Background(), cfg, DepsFor({Page({a, b})}, srv.Url()));
    ASSERT_TRUE(planned) << planned.error().Message();
    ASSERT_EQ(planned->summary.ToDownload, 2);
    SyncResult r = planned->job->Run(
        Context::Background(), [&](int64_t done, int64_t, int64_t, int64_t, const std::string& id, const std::string&) {
          if (link && id == "a" && done == 1) fs::create_hard_link(at_upper, at_lower);
        });
    planned->job->Close();
    EXPECT_EQ(r.Downloaded, 1) << c.lower;
    EXPECT_EQ(r.Conflicts, 1) << c.lower;
    EXPECT_EQ(r.Failed, 0) << c.lower;
    EXPECT_EQ(srv.RequestsTo("/blob/h-b").size(), fetched) << c.lower;
    EXPECT_EQ(ReadFile(at_upper).value_or("<missing>"), "the upper-case one") << c.upper;
    EXPECT_EQ(ReadFile(at_lower).value_or("<missing>"), "the upper-case one") << c.lower;
    for (int round = 0; round < 2; ++round) {
      auto again = Prepare(Context::Background(), cfg, DepsFor({Page({a, b})}, srv.Url()));
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(again->summary.Unchanged, 1) << c.lower;
      EXPECT_EQ(again->summary.Conflict, 1) << c.lower;
      EXPECT_EQ(again->summary.ToDownload, 0) << c.lower;
      SyncResult rr = again->job->Run(Context::Background(), nullptr);
      again->job->Close();
      EXPECT_EQ(rr.Failed, 0) << c.lower;
      EXPECT_EQ(ReadFile(at_upper).value_or("<missing>"), "the upper-case one") << c.upper;
    }
  }
}

TEST_F(SyncTest, AnEntryThatTheDestinationTakesForAnotherEntrysFileIsAConflict) {
  fs::create_directories(at(""));
  ExpectFoldedNamesConflict(dest(), /*link=*/true, srv_);
}

TEST_F(SyncTest, OnAFileSystemThatFoldsNamesNoEntrysBytesAreLost) {
  tv::testing::FoldingMount disk(dir_.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  ExpectFoldedNamesConflict((disk.path() / "dest").string(), /*link=*/false, srv_);
}

// A sync run again into a destination on a file system that folds names,
// where every file is there under its own name, finds them all unchanged.
TEST_F(SyncTest, OnAFileSystemThatFoldsNamesASyncRunAgainFindsEveryFileUnchanged) {
  tv::testing::FoldingMount disk(dir_.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  const std::string dest = (disk.path() / "dest").string();
  const std::vector<api::CacheManifestEntry> entries = {E("a", "Report.txt", "one"), E("b", "Dir/x.txt", "two"),
                                                        E("c", "ΤΕΛΟΣ.txt", "three")};
  for (const auto& [id, body] :
       std::vector<std::pair<std::string, std::string>>{{"a", "one"}, {"b", "two"}, {"c", "three"}}) {
    srv_.Route("GET", "/blob/h-" + id, {Answer::Status(200, body)});
  }
  const Config cfg{"c1", dest, false, false, std::nullopt};
  for (int round = 0; round < 2; ++round) {
    auto planned = Prepare(Context::Background(), cfg, DepsFor({Page(entries)}, srv_.Url()));
    ASSERT_TRUE(planned) << planned.error().Message();
    EXPECT_EQ(planned->summary.Unchanged, round == 0 ? 0 : 3);
    SyncResult r = planned->job->Run(Context::Background(), nullptr);
    planned->job->Close();
    EXPECT_EQ(r.Downloaded, round == 0 ? 3 : 0);
    EXPECT_EQ(r.Conflicts, 0);
    EXPECT_EQ(r.Failed, 0);
  }
}

// A sync that gets to its end leaves no scratch file that no entry of the
// manifest claims: the kept bytes of an interrupted download whose entry
// has left the manifest, a dead attempt's file, and what an earlier version
// left beside a file under its identity record all go; the scratch files of
// an entry still listed, and a user's files named like scratch files, stay.
TEST_F(SyncTest, AFinishedSyncRemovesTheScratchFilesThatNoEntryClaims) {
  const std::string body(200000, 'g');
  auto gone = E("gone", "d/gone.bin", body);
  auto keep = E("keep", "keep.txt", "kept");
  auto later = E("later", "later.bin", body);
  srv_.Handle("GET", "/blob/h-gone", [body](const tv::testing::RecordedRequest& req) {
    Answer a = Answer::Ranged(body, req.headers);
    a.cut_off_after = 80000;
    return a;
  });
  ServeCutOnce(srv_, "later", body, 70000);
  ServeBlobs({{"keep", "kept"}});
  for (bool prune : {false, true}) {
    SCOPED_TRACE(prune ? "pruning" : "not pruning");
    fs::remove_all(at(""));
    Outcome first = Sync({gone, keep});
    EXPECT_EQ(first.run.Failed, 1);
    const fs::path scratch = at(".tolvenar/partial");
    ASSERT_FALSE(fs::is_empty(scratch));
    // A dead attempt of an entry no longer listed, and an earlier version's
    // files beside a file no entry names.
    dir_.WriteFile("dest/.tolvenar/partial/" + Sha("d/dead.bin") + ".0b5e1bd4-4d0c-4a7e-9d3f-3c2d3f6f1a01", "dead");
    const std::string record = "sha256:" + Sha("whole") + ":5";
    Write("d/old.bin.partial", "who");
    Write("d/old.bin.partial.identity", record);
    Write("d/old.bin.partial.0b5e1bd4-4d0c-4a7e-9d3f-3c2d3f6f1a02", "wh");
    Write("d/mine.partial", "my draft");
    Write("d/mine.partial.identity", "my notes");

    Outcome second = Sync({keep}, prune);
    EXPECT_EQ(second.run.Failed, 0);
    EXPECT_THAT(Names(scratch), IsEmpty());
    for (const char* name :
         {"old.bin.partial", "old.bin.partial.identity", "old.bin.partial.0b5e1bd4-4d0c-4a7e-9d3f-3c2d3f6f1a02"}) {
      EXPECT_FALSE(fs::exists(at(std::string("d/") + name))) << name;
    }
    EXPECT_EQ(ReadFile(at("d/mine.partial")).value_or("<missing>"), "my draft");
    EXPECT_EQ(ReadFile(at("d/mine.partial.identity")).value_or("<missing>"), "my notes");
    EXPECT_EQ(ReadFile(at("keep.txt")).value_or("<missing>"), "kept");
  }
  // An interrupted entry still listed keeps its bytes for the next sync.
  fs::remove_all(at(""));
  EXPECT_EQ(Sync({later, keep}).run.Failed, 1);
  Outcome resumed = Sync({later, keep});
  EXPECT_EQ(resumed.run.Failed, 0);
  EXPECT_EQ(srv_.RequestsTo("/blob/h-later").back().headers.Get("Range"), "bytes=70000-");
  EXPECT_EQ(ReadFile(at("later.bin")).value_or("<missing>"), body);
  EXPECT_THAT(Names(at(".tolvenar/partial")), IsEmpty());
}

}  // namespace
}  // namespace tv::collectionsync
