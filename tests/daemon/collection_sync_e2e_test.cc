// Collection sync end to end: the real daemon binary, a scripted platform
// serving the cache manifest, fetch handles and the blobs behind them.

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/files.h"
#include "daemon/daemon_child.h"
#include "support/fake_s3.h"
#include "support/fake_server.h"
#include "support/ipc_client.h"
#include "support/temp_env.h"

namespace tv::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::IpcClient;
using tv::testing::IpcMessage;
using tv::testing::PathMatch;
using tv::testing::RecordedRequest;
using tv::testing::TempDir;
namespace fs = std::filesystem;

// Drives the daemon as a separate process over its socket, with a scripted platform on the other
// side. A test sets the platform's files, sends a sync request, reads the planned counts from the
// reply, waits for the completion event with the same sync_id, and then looks at the mirror
// directory on disk. Changing the file list between syncs plays the part of server-side edits. The
// kill tests hold a blob's answer open, kill the daemon, and start another on the same home so
// that it meets what the first left on disk.
const std::string kCollection = "0b8e2f4c-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
const std::string kManifestPath = "/api/collections/" + kCollection + "/cache-manifest/";

// Gives the manifest its digests and, applied to a relative path, the name of that file's partial
// download.
std::string Sha(std::string_view data) { return crypto::ToHex(crypto::Sha256(data).value()); }

// One file of the manifest and the bytes the platform serves for it.
struct File {
  std::string id;
  std::string path;
  std::string body;
  // The manifest's size and digest still come from `body`, so a different value here makes a
  // download that fails its check.
  std::string served = {};  // what the blob route sends; empty: `body`
  // The entry is listed like the others, with a fetch handle too; only this flag marks it as one
  // the sync leaves out.
  bool external = false;
  std::optional<size_t> cut_first = {};  // the first answer breaks off after this many bytes
};

// The platform side of a collection: its manifest (changeable between
// syncs), the fetch handles and the blobs, which honour ranges.
class Collection {
 public:
  // The handlers capture this object and the server reference, so both must stay alive while
  // requests can arrive. The file list is read at request time, so a call to Set takes effect with
  // the next request.
  explicit Collection(FakeServer& srv) : srv_(srv) {
    srv.Handle("GET", kManifestPath, [this](const RecordedRequest&) {
      std::lock_guard<std::mutex> lk(mu_);
      nlohmann::json results = nlohmann::json::array();
      int64_t bytes = 0;
      for (const File& f : files_) {
        // The content_id follows from the body while the entry_id is fixed by the test. A changed
        // body under the same id therefore looks like a new version, and a changed path with the
        // same body looks like a move.
        results.push_back({{"entry_id", f.id},
                           {"asset_id", "asset-" + f.id},
                           {"content_id", "content-" + Sha(f.body).substr(0, 8)},
                           {"file_key", "k"},
                           {"filename", fs::path(f.path).filename().string()},
                           {"relative_path", f.path},
                           {"size_bytes", f.body.size()},
                           {"checksum", {{"algorithm", "sha256"}, {"digest", Sha(f.body)}}},
                           {"external", f.external},
                           {"fetch_handle", "h-" + f.id},
                           {"updated_at", "2026-01-01T00:00:00Z"}});
        bytes += static_cast<int64_t>(f.body.size());
      }
      nlohmann::json page = {{"results", results},
                             {"next_cursor", nullptr},
                             {"has_more", false},
                             {"snapshot_at", "2026-01-02T00:00:00Z"},
                             {"total_files", files_.size()},
                             {"total_bytes", bytes}};
      return Answer::Json(200, page.dump());
    });
    // Turns a handle such as "h-big" into the URL "/blob/h-big" on the same server. Redeeming is a
    // request of its own, so tests can count it to learn whether a sync fetched anything.
    srv.Handle("POST", kManifestPath + "fetch/", [this](const RecordedRequest& req) {
      std::string handle = nlohmann::json::parse(req.body).value("fetch_handle", "");
      return Answer::Json(200, nlohmann::json({{"url", srv_.Url() + "/blob/" + handle}}).dump());
    });
    srv.Handle("GET", PathMatch::Prefix("/blob/"), [this](const RecordedRequest& req) {
      std::lock_guard<std::mutex> lk(mu_);
      // Strips the prefix and the handle's "h-", so "/blob/h-big" gives the id "big".
      std::string id = req.path.substr(std::string("/blob/h-").size());
      for (File& f : files_) {
        if (f.id != id) continue;
        std::string body = f.served.empty() ? f.body : f.served;
        Answer a = Answer::Status(200, body);
        std::string range = req.headers.Get("Range");
        if (range.starts_with("bytes=")) {
          // The number parse stops at the dash. For "bytes=100000-" on a body of 250000 bytes the
          // answer is the last 150000 bytes, with the Content-Range "bytes 100000-249999/250000".
          size_t from = std::stoul(range.substr(6));
          a = Answer::Status(206, body.substr(from));
          a.headers.Set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                             std::to_string(body.size()));
        }
        // Used up by the first answer, ranged or not, so a later request for the same file is
        // served whole.
        if (f.cut_first) {
          a.cut_off_after = *f.cut_first;
          f.cut_first.reset();
        }
        return a;
      }
      return Answer::Status(404);
    });
  }

  // Replaces the whole list under the lock the handlers take, so a request sees either the old
  // list or the new one. A file left out disappears from the manifest and its blob answers 404.
  void Set(std::vector<File> files) {
    std::lock_guard<std::mutex> lk(mu_);
    files_ = std::move(files);
  }

 private:
  FakeServer& srv_;
  std::mutex mu_;
  std::vector<File> files_;
};

// A signed-in daemon with one console connected.
// The blob at `path` whose first answer sends `first` and then holds until
// Release() (or the end of the test), so that a daemon can be killed in the
// middle of a file; every later answer is `rest`, ranges honoured.
class HeldBlob {
 public:
  // The handler copies all it needs, including the shared future and the flag, so it can still
  // answer after this object is gone. It is registered for one exact path, and the tests depend on
  // it taking that path over from Collection's prefix route.
  HeldBlob(FakeServer& srv, const std::string& path, std::string first, std::string rest) {
    std::shared_future<void> released = go_->get_future().share();
    auto held = std::make_shared<std::atomic<bool>>(false);
    srv.Handle("GET", path, [=](const RecordedRequest& req) {
      // The exchange returns the old value, so exactly one request sees false and gets the held
      // stream, even if two arrive together.
      if (held->exchange(true)) return Answer::Ranged(rest, req.headers);
      return Answer::Stream(200, "application/octet-stream", [=](const Answer::StreamWrite& w) {
        if (!w(first)) return false;
        (void)released.wait_for(60s);
        return false;
      });
    });
  }
  // Releases on an early return too, so a failed assertion does not leave the handler waiting out
  // its limit.
  ~HeldBlob() { Release(); }
  HeldBlob(const HeldBlob&) = delete;
  HeldBlob& operator=(const HeldBlob&) = delete;

  // Dropping the promise after use makes a second call harmless. The destructor always calls this
  // again, and setting the same promise twice would throw.
  void Release() {
    if (go_) go_->set_value();
    go_.reset();
  }

 private:
  std::shared_ptr<std::promise<void>> go_ = std::make_shared<std::promise<void>>();
};

// The destination lies inside the temporary home and is not created here, since some tests check
// that it stays absent. Because the home and socket path outlive a daemon, StartDaemon can be
// called again after a kill.
class SyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = (home_.path() / "d.sock").string();
    StartDaemon();
  }

  // Starts a daemon on the home and connects the console to it.
  void StartDaemon() {
    // Replaces any earlier daemon object but keeps the home, so state and partial files written
    // before carry over to the new process.
    daemon_.emplace(home_.path(), socket_, SignedInTo(platform_));
    auto c = IpcClient::Connect(socket_);
    // A fatal assertion only leaves this function, so tests that restart the daemon wrap the call
    // in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(c) << c.error().Message() << daemon_->Log();
    console_ = std::move(*c);
  }

  std::string dest() const { return (home_.path() / "mirror").string(); }
  fs::path at(const std::string& rel) const { return home_.path() / "mirror" / rel; }

  // Sends "collection.sync" and returns the reply.
  IpcMessage Request(nlohmann::json req) {
    req["collection_id"] = kCollection;
    // Filled in only when absent, so a test can name the same directory with another spelling.
    if (!req.contains("dest_dir")) req["dest_dir"] = dest();
    auto reply = console_->Call("collection.sync", req.dump(), 20s);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().Message()) << daemon_->Log();
    // A failed call yields an empty message, so the caller's check of the type fails instead of an
    // absent reply being read. An error reply from the daemon is returned as it is, for the caller
    // to judge.
    return reply ? *reply : IpcMessage{};
  }
  // The completion event of `sync_id`.
  nlohmann::json Complete(const std::string& sync_id) {
    // Matches on the sync_id as well as the type, so the completion of an earlier sync in the same
    // test is not taken for this one.
    auto done = console_->AwaitEvent(
        [&](const IpcMessage& m) {
          return m.env.type == "collection.sync_complete" && m.Payload()["sync_id"] == sync_id;
        },
        30s);
    EXPECT_TRUE(done) << daemon_->Log();
    return done ? done->Payload() : nlohmann::json();
  }
  // Syncs and waits for the completion: the reply and the completion.
  std::pair<nlohmann::json, nlohmann::json> SyncOnce(nlohmann::json req = nlohmann::json::object()) {
    IpcMessage reply = Request(std::move(req));
    EXPECT_EQ(reply.env.type, "collection.sync_queued") << reply.text;
    nlohmann::json queued = reply.Payload();
    // A refused request has no id to wait for, so this returns at once with an empty completion
    // instead of waiting out the 30 seconds.
    if (!queued.contains("sync_id")) return {queued, {}};
    return {queued, Complete(queued["sync_id"].get<std::string>())};
  }
  // A file that cannot be read gives "<missing>", which shows up in the failed comparison.
  std::string Read(const std::string& rel) const { return ReadFile(at(rel)).value_or("<missing>"); }

  // Members are destroyed in reverse order, so the console and the daemon go before the collection
  // and the server whose handlers they use, and the home directory goes last.
  TempDir home_;
  FakeServer platform_;
  Collection collection_{platform_};
  std::string socket_;
  std::optional<Daemon> daemon_;
  std::unique_ptr<IpcClient> console_;
};

// One destination goes through three syncs, each building on the state the one before it saved.
TEST_F(SyncE2E, FirstSyncNoOpSecondAndServerSideChanges) {
  const std::string big(300000, 'b');
  collection_.Set({{"a", "a.txt", "alpha"},
                   {"b", "dir/b.bin", big},
                   {"c", "c.txt", "gamma"},
                   {"x", "x.txt", "external", "", /*external=*/true}});

  // First sync: everything downloadable arrives, with progress under the id.
  auto [queued, done] = SyncOnce();
  EXPECT_EQ(queued["to_download"], 3);
  EXPECT_EQ(queued["skipped"], 1);
  EXPECT_EQ(queued["skipped_external"], 1);
  // The external file's 8 bytes are not counted, so the sum is 300010.
  EXPECT_EQ(queued["bytes"], 5 + 300000 + 5);
  EXPECT_EQ(done["downloaded"], 3);
  EXPECT_EQ(done["failed"], 0);
  EXPECT_EQ(done["bytes_downloaded"], 5 + 300000 + 5);
  EXPECT_EQ(Read("a.txt"), "alpha");
  EXPECT_EQ(Read("dir/b.bin"), big);
  // The external entry is counted as skipped and leaves nothing on disk.
  EXPECT_FALSE(fs::exists(at("x.txt")));
  int progress = 0;
  for (const IpcMessage& m : console_->Events()) {
    if (m.env.type != "collection.sync_progress") continue;
    ++progress;
    EXPECT_EQ(m.Payload()["sync_id"], queued["sync_id"]);
    EXPECT_EQ(m.Payload()["files_total"], 3);
  }
  EXPECT_GE(progress, 6);  // at least one block and one finish per file
  // Redeeming a handle needs the access token. The blob URL it gives must be requested without
  // one, even though here it points at the same server.
  for (const auto& r : platform_.RequestsTo(kManifestPath + "fetch/")) {
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer tok");
  }
  for (const auto& r : platform_.Requests()) {
    if (r.path.starts_with("/blob/")) {
      EXPECT_FALSE(r.headers.Has("Authorization"));
    }
  }

  // Second sync: nothing to do, nothing fetched.
  size_t redeemed = platform_.RequestsTo(kManifestPath + "fetch/").size();
  auto [again, again_done] = SyncOnce();
  EXPECT_EQ(again["to_download"], 0);
  EXPECT_EQ(again["unchanged"], 3);
  EXPECT_EQ(again_done["downloaded"], 0);
  EXPECT_EQ(platform_.RequestsTo(kManifestPath + "fetch/").size(), redeemed);

  // Moved, removed and changed on the server, with pruning.
  collection_.Set({{"a", "moved/a.txt", "alpha"}, {"c", "c.txt", "gamma 2"}});
  auto [changed, changed_done] = SyncOnce({{"prune", true}});
  EXPECT_EQ(changed["to_relocate"], 1);
  EXPECT_EQ(changed["to_download"], 1);
  EXPECT_EQ(changed["prune_candidates"], 1);
  EXPECT_EQ(changed_done["relocated"], 1);
  EXPECT_EQ(changed_done["downloaded"], 1);
  EXPECT_EQ(changed_done["pruned"], 1);
  EXPECT_EQ(Read("moved/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_FALSE(fs::exists(at("dir/b.bin")));
  EXPECT_EQ(Read("c.txt"), "gamma 2");
  // The saved state is keyed by entry id, so the moved file keeps its key and only its path
  // changes, and the pruned entry is dropped.
  auto state = nlohmann::json::parse(Read(".tolvenar/manifest.json"));
  EXPECT_EQ(state["entries"].size(), 2u);
  EXPECT_EQ(state["entries"]["a"]["relative_path"], "moved/a.txt");
}

TEST_F(SyncE2E, TheNextSyncMayStartAsSoonAsTheLastOneCompletes) {
  collection_.Set({{"a", "a.txt", "alpha"}});
  IpcMessage first = Request(nlohmann::json::object());
  ASSERT_EQ(first.env.type, "collection.sync_queued") << first.text;
  // While it is planned or running, another spelling of the same place is
  // refused...
  IpcMessage during = Request({{"dest_dir", dest() + "/."}, {"dry_run", true}});
  if (during.env.type != "collection.sync_queued") {
    EXPECT_THAT(during.Payload()["message"].get<std::string>(), HasSubstr("collection sync already active"));
  }
  Complete(first.Payload()["sync_id"].get<std::string>());
  // ...and once its completion has arrived, the destination is free.
  IpcMessage next = Request({{"dest_dir", dest() + "/"}});
  ASSERT_EQ(next.env.type, "collection.sync_queued") << next.text;
  EXPECT_EQ(next.Payload()["unchanged"], 1);
  Complete(next.Payload()["sync_id"].get<std::string>());
}

// Checks that a failed download leaves the old version in place, and that one failure is enough to
// hold back pruning for the whole sync.
TEST_F(SyncE2E, CorruptAndDroppedBlobsFailWithoutPruningAndResumeLater) {
  collection_.Set(
      {{"keep", "keep.txt", "v1"}, {"old", "old.txt", "old"}, {"big", "big.bin", std::string(200000, 'z')}});
  auto [q1, d1] = SyncOnce();
  ASSERT_EQ(d1["downloaded"], 3);

  // "keep" changes but its blob arrives corrupt, "big" changes and its
  // connection drops, "old" leaves the manifest.
  File big{"big", "big.bin", std::string(250000, 'y')};
  big.cut_first = 100000;
  // "xx" is as long as "v2", so the size matches and only the digest reveals the damage.
  collection_.Set({{"keep", "keep.txt", "v2", "xx"}, big});
  auto [q2, d2] = SyncOnce({{"prune", true}});
  EXPECT_EQ(q2["to_download"], 2);
  EXPECT_EQ(q2["prune_candidates"], 1);
  EXPECT_EQ(d2["failed"], 2);
  // old.txt was a candidate, yet it stays because other files failed; the next clean sync removes
  // it.
  EXPECT_EQ(d2["pruned"], 0);
  EXPECT_EQ(Read("keep.txt"), "v1");
  EXPECT_EQ(Read("old.txt"), "old");
  EXPECT_EQ(Read("big.bin"), std::string(200000, 'z'));
  EXPECT_FALSE(fs::exists(at("big.bin.partial")));
  // Unfinished downloads live in the state directory under the hash of their relative path, not
  // beside the target file. The 100000 bytes that arrived before the cut are kept there.
  const fs::path kept = at(".tolvenar/partial/" + Sha("big.bin") + ".partial");
  EXPECT_EQ(fs::file_size(kept), 100000u);

  // Next time the blobs are fine: the dropped download continues where it
  // stopped, and pruning happens.
  collection_.Set({{"keep", "keep.txt", "v2"}, {"big", "big.bin", std::string(250000, 'y')}});
  auto [q3, d3] = SyncOnce({{"prune", true}});
  EXPECT_EQ(d3["failed"], 0);
  EXPECT_EQ(d3["downloaded"], 2);
  EXPECT_EQ(d3["pruned"], 1);
  // Fetching both files whole would take 250002 bytes. Continuing after the first 100000 needs
  // 150002.
  EXPECT_LT(d3["bytes_downloaded"].get<int64_t>(), 2 + 250000);
  EXPECT_EQ(Read("keep.txt"), "v2");
  EXPECT_EQ(Read("big.bin"), std::string(250000, 'y'));
  EXPECT_FALSE(fs::exists(at("old.txt")));
  EXPECT_FALSE(fs::exists(kept));
  bool resumed = false;
  // Looks through the requests of all syncs for the one that asked to continue at byte 100000.
  for (const auto& r : platform_.RequestsTo("/blob/h-big")) resumed |= r.headers.Get("Range") == "bytes=100000-";
  EXPECT_TRUE(resumed);
}

// A daemon killed in the middle of a download leaves the bytes it wrote in
// its attempt's file; the next daemon's sync continues from them.
TEST_F(SyncE2E, ADownloadCutByAKilledDaemonResumesFromItsBytes) {
  // The letter changes exactly where the first answer stops, so resuming at a wrong offset would
  // give different content.
  const std::string body = std::string(150000, 'k') + std::string(100000, 'l');
  collection_.Set({{"big", "big.bin", body}});
  // The first answer stops after 150000 bytes and never ends on its own.
  HeldBlob held(platform_, "/blob/h-big", body.substr(0, 150000), body);
  // Sent without waiting for completion, which cannot come while the blob is held.
  IpcMessage reply = Request(nlohmann::json::object());
  ASSERT_EQ(reply.env.type, "collection.sync_queued") << reply.text;
  // Waits until the daemon has reported all 150000 bytes, so the kill does not come before they
  // were received.
  auto wrote = console_->AwaitEvent(
      [](const IpcMessage& m) {
        return m.env.type == "collection.sync_progress" && m.Payload()["bytes_done"] == 150000;
      },
      30s);
  ASSERT_TRUE(wrote) << daemon_->Log();
  // The kill must come before the release. Released first, the answer would end while the daemon
  // was still alive, and it could treat that as an ordinary dropped connection.
  daemon_->Kill();
  held.Release();

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  auto [q, d] = SyncOnce();
  EXPECT_EQ(d["downloaded"], 1);
  EXPECT_EQ(d["failed"], 0);
  // Only the missing part is counted: 250000 less the 150000 already on disk.
  EXPECT_EQ(d["bytes_downloaded"], 100000);
  EXPECT_EQ(Read("big.bin"), body);
  EXPECT_EQ(platform_.RequestsTo("/blob/h-big").back().headers.Get("Range"), "bytes=150000-");
  std::vector<std::string> scratch;
  for (const auto& f : fs::directory_iterator(at(".tolvenar/partial"))) scratch.push_back(f.path().filename().string());
  EXPECT_THAT(scratch, ::testing::IsEmpty());  // the lock goes with the last scratch file
}

// A daemon killed after one updated file was placed, while the next was
// arriving, leaves the state of the sync before. The file placed then is
// its entry's new version: the next sync takes it as unchanged, not as a
// local change, and it follows the versions after it.
TEST_F(SyncE2E, AFilePlacedBeforeAKillIsUnchangedAndFollowsLaterVersions) {
  // The versions of each file have equal sizes, so telling them apart takes their content and not
  // their length.
  const std::string s1(4096, '1'), s2(4096, '2'), s3(4096, '3');
  const std::string big1(300000, 'a'), big2(300000, 'b');
  collection_.Set({{"s", "s.bin", s1}, {"big", "big.bin", big1}});
  auto [first, first_done] = SyncOnce();
  ASSERT_EQ(first_done["downloaded"], 2) << first_done.dump();

  collection_.Set({{"s", "s.bin", s2}, {"big", "big.bin", big2}});
  // The first sync already fetched this blob, so the wait below is for one request more than this
  // count.
  const size_t asked = platform_.RequestsTo("/blob/h-big").size();
  // big.bin's new version begins to arrive, then holds until the kill.
  HeldBlob held(platform_, "/blob/h-big", big2.substr(0, 1000), big2);
  IpcMessage reply = Request(nlohmann::json::object());
  ASSERT_EQ(reply.env.type, "collection.sync_queued") << reply.text;
  EXPECT_EQ(reply.Payload()["to_download"], 2);
  // The request for big.bin marks the moment to kill. The test depends on s.bin being placed by
  // then, which the assertions after the kill confirm.
  ASSERT_TRUE(platform_.AwaitRequests("/blob/h-big", asked + 1, 30s)) << daemon_->Log();
  daemon_->Kill();
  held.Release();
  ASSERT_EQ(Read("s.bin"), s2);  // placed, and never recorded
  ASSERT_EQ(Read("big.bin"), big1);

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  auto [again, again_done] = SyncOnce();
  // The file on disk matches the manifest's current version although the saved state still names
  // the older one, so it needs no download and is no conflict.
  EXPECT_EQ(again["unchanged"], 1);
  EXPECT_EQ(again["conflict"], 0);
  EXPECT_EQ(again["to_download"], 1);
  EXPECT_EQ(again_done["downloaded"], 1);
  EXPECT_EQ(again_done["failed"], 0);
  EXPECT_EQ(Read("big.bin"), big2);

  // This works only if the sync before recorded the second version of s.bin. Against the first
  // version, the file on disk would look like a local edit and be reported as a conflict.
  collection_.Set({{"s", "s.bin", s3}, {"big", "big.bin", big2}});
  auto [later, later_done] = SyncOnce();
  EXPECT_EQ(later["conflict"], 0);
  EXPECT_EQ(later["to_download"], 1);
  EXPECT_EQ(later_done["downloaded"], 1);
  EXPECT_EQ(later_done["conflicts"], 0);
  EXPECT_EQ(Read("s.bin"), s3);
}

TEST_F(SyncE2E, HostilePathsAndPlantedLinksReachNothingOutside) {
  TempDir outside;
  // A path that climbs out refuses the whole plan.
  collection_.Set({{"a", "a.txt", "alpha"}, {"evil", "../evil.txt", "pwned"}});
  // Uses Request and not SyncOnce, because the refusal comes in the reply and no sync is queued.
  IpcMessage refused = Request(nlohmann::json::object());
  EXPECT_EQ(refused.env.type, "daemon.error") << refused.text;
  EXPECT_THAT(refused.Payload()["message"].get<std::string>(), HasSubstr("unsafe relative path"));
  // From the mirror directory, "../evil.txt" would land directly in the home, so that is the place
  // to look.
  EXPECT_FALSE(fs::exists(home_.path() / "evil.txt"));

  // A link planted in the destination is never followed out of it.
  fs::create_directories(at(""));
  fs::create_directory_symlink(outside.path(), at("sub"));
  collection_.Set({{"a", "a.txt", "alpha"}, {"s", "sub/f.txt", "through the link"}});
  // "sub/f.txt" is harmless as text, so the plan accepts it. The refusal comes when the file is
  // written and fails that file alone, while a.txt still arrives.
  auto [q, d] = SyncOnce();
  EXPECT_EQ(d["downloaded"], 1);
  EXPECT_EQ(d["failed"], 1);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(Read("a.txt"), "alpha");
}

TEST_F(SyncE2E, DryRunSelectionManifestAndNotebookAccess) {
  collection_.Set({{"a", "a.txt", "alpha"}, {"b", "b.txt", "beta"}});
  auto [q, d] = SyncOnce({{"dry_run", true}});
  EXPECT_EQ(q["to_download"], 2);
  EXPECT_EQ(d["downloaded"], 0);
  // A dry run does not even create the destination directory.
  EXPECT_FALSE(fs::exists(at("")));
  // Checked before the real sync below, which reports progress of its own.
  for (const IpcMessage& m : console_->Events()) EXPECT_NE(m.env.type, "collection.sync_progress");

  // A selection narrows the plan to the named entries; a.txt is neither counted nor written.
  auto [sq, sd] = SyncOnce({{"selected_entry_ids", {"b"}}});
  EXPECT_EQ(sq["to_download"], 1);
  EXPECT_EQ(sd["downloaded"], 1);
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_EQ(Read("b.txt"), "beta");

  auto listed = console_->Call("collection.manifest", nlohmann::json({{"collection_id", kCollection}}).dump(), 20s);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->env.type, "collection.manifest_result") << listed->text;
  EXPECT_EQ(listed->Payload()["total_files"], 2);
  ASSERT_EQ(listed->Payload()["files"].size(), 2u);
  // The listing ignores the earlier selection and keeps the server's order, so "b" is second.
  EXPECT_EQ(listed->Payload()["files"][1]["relative_path"], "b.txt");
  EXPECT_EQ(listed->Payload()["files"][1]["downloadable"], true);

  platform_.Route("GET", "/api/collections/" + kCollection + "/local-jupyter-access/",
                  {Answer::Json(200, nlohmann::json({{"feature", "local_jupyter"},
                                                     {"enabled", true},
                                                     {"collection_id", kCollection},
                                                     {"organization_id", nullptr}})
                                         .dump())});
  auto access =
      console_->Call("collection.local_jupyter_access", nlohmann::json({{"collection_id", kCollection}}).dump(), 20s);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->Payload()["enabled"], true) << access->text;
  EXPECT_TRUE(access->Payload()["organization_id"].is_null());
}

// Follows a layer from the environment description through its content's file list and a transfer
// session to an object in the fake S3 store, and then to a file on disk.
TEST_F(SyncE2E, EnvironmentLayersAreWrittenVerified) {
  tv::testing::FakeS3 s3;
  s3.CreateBucket("layers");
  const std::string layer = "layer bytes";
  s3.PutObject("layers", "dl/base image.tar", layer);
  // The first layer leaves its algorithm empty, so it is taken from the "SHA256:" prefix. The
  // second is marked as not downloadable and must yield no file.
  nlohmann::json env = {{"name", "py"},
                        {"layers",
                         {{{"order", 2},
                           {"content_id", "lc"},
                           {"checksum", "SHA256:" + Sha(layer)},
                           {"checksum_algorithm", ""},
                           {"size_bytes", layer.size()},
                           {"downloadable", true},
                           {"asset", {{"id", "la"}, {"title", "env/base image.tar"}}}},
                          {{"order", 3}, {"content_id", "skipped"}, {"downloadable", false}}}}};
  platform_.Route("GET", "/api/collections/" + kCollection + "/environment/", {Answer::Json(200, env.dump())});
  platform_.Route("GET", "/api/assets/la/content/lc/",
                  {Answer::Json(200, R"({"id":"lc","files":[{"filename":"base image.tar","size":11}]})")});
  // The prefix and the file name together give the object's key, "dl/" plus "base image.tar",
  // which is where the layer was stored above.
  nlohmann::json session = {{"transfer_id", "t"},
                            {"credentials",
                             {{"access_key_id", s3.options().access_key},
                              {"secret_access_key", s3.options().secret_key},
                              {"session_token", ""},
                              {"region", "us-east-1"},
                              {"bucket", "layers"}}},
                            {"endpoint", s3.endpoint()},
                            {"prefix", "dl/"},
                            {"files", nlohmann::json::array()},
                            {"expires_at", "2099-01-01T00:00:00Z"}};
  platform_.Route("POST", "/api/transfers/", {Answer::Json(201, session.dump())});

  nlohmann::json req = {{"collection_id", kCollection}, {"dest_dir", dest()}};
  auto got = console_->Call("collection.environment", req.dump(), 20s);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->env.type, "collection.environment_result") << got->text << daemon_->Log();
  EXPECT_EQ(got->Payload()["resolution"], env);
  ASSERT_EQ(got->Payload()["layer_paths"].size(), 1u);
  // The file name is the layer's order padded to three digits, a dash, and the name made portable:
  // order 2 and "env/base image.tar" give "002-base_image.tar".
  EXPECT_EQ(got->Payload()["layer_paths"][0], (at(".tolvenar/env-layers/002-base_image.tar")).string());
  EXPECT_EQ(Read(".tolvenar/env-layers/002-base_image.tar"), layer);

  // The first request left this out and still got the layer, so downloading is the default. Turned
  // off, the reply lists no paths.
  req["download_layers"] = false;
  auto described = console_->Call("collection.environment", req.dump(), 20s);
  ASSERT_TRUE(described);
  EXPECT_TRUE(described->Payload()["layer_paths"].is_null()) << described->text;
}

}  // namespace
}  // namespace tv::daemon
