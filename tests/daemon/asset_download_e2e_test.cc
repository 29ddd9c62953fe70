// Console downloads and the catalogue tree end to end: the real daemon
// binary on a temporary socket, a scripted platform, and a real
// S3-protocol server holding the bytes.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/text.h"
#include "daemon/daemon_child.h"
#include "daemon/platform_fixtures.h"
#include "support/fake_s3.h"
#include "support/fake_server.h"
#include "support/folding_mount.h"
#include "support/ipc_client.h"
#include "support/moto_server.h"
#include "support/run_process.h"
#include "support/temp_env.h"

namespace tv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::IpcClient;
using tv::testing::IpcMessage;
using tv::testing::TempDir;

// Bytes that differ from offset to offset, so that a misplaced range shows.
std::string Pattern(size_t n, unsigned seed) {
  // The byte depends on i + seed alone, so seeds 1 and 2 give the same sequence one place apart.
  // With seed 1 the first byte comes from 2654435761 >> 13 = 324027, whose low eight bits are 187.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

// A scripted platform whose assets live in one bucket: asset X has the
// available content version "C-X", whose download session "tr-X" lists
// the asset's files under the prefix "obj/X/".
class Catalogue {
 public:
  // The platform is held by reference and has to outlive the catalogue. The body registers one
  // handler for the session request; Asset() later fills the map that this handler reads, so
  // assets may be added after construction.
  Catalogue(FakeServer& platform, std::string endpoint, std::string bucket)
      : platform_(platform), endpoint_(std::move(endpoint)), bucket_(std::move(bucket)) {
    // The lambda copies the shared_ptr instead of capturing `this`, so the map and its mutex live
    // as long as the handler does, even if the catalogue is gone by then.
    platform_.Handle("POST", "/api/transfers/", [sessions = sessions_](const tv::testing::RecordedRequest& r) {
      std::lock_guard<std::mutex> g(sessions->mu);
      // A body without "content_id" looks up the empty string. Asset() stores keys that start with
      // "C-", so that lookup finds nothing and is answered with 404, like an unknown content id.
      auto it = sessions->by_content.find(nlohmann::json::parse(r.body).value("content_id", ""));
      return it == sessions->by_content.end() ? Answer::Json(404, "{}") : Answer::Json(201, it->second);
    });
  }

  // Stores the files (unless `store` is false) and routes the asset; a
  // declared size of 0 leaves the size for the daemon to look up.
  void Asset(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files,
             bool declare_sizes = true, bool store = true) {
    // Tests that run on a FakeS3 pass store=false and put the bytes there themselves, under the
    // same "obj/<id>/<name>" keys that this function would use.
    storage::S3Client s3 = MotoClient(endpoint_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, data] : files) {
      if (store) {
        // A failed ASSERT leaves this function, not the test that called it: the test is marked as
        // failed but runs on, without a route or a session for this asset.
        ASSERT_TRUE(s3.PutObject(Context(), bucket_, "obj/" + id + "/" + name, http::BodySource::FromView(data)));
      }
      // The name goes into the session exactly as given, including "nested/small.txt" or
      // "../escaped.txt", so that a test can hand the daemon names it has to split or refuse.
      list.push_back({{"filename", name}, {"size", declare_sizes ? data.size() : 0}});
    }
    // The "files" array of the version stays empty; the file list reaches the daemon through the
    // session that the transfers handler returns for "C-<id>".
    platform_.Route("GET", "/api/assets/" + id + "/content/",
                    {Answer::Json(200, R"([{"id":"C-)" + id + R"(","status":"available","files":[]}])")});
    const std::string session = SessionJSON({"tr-" + id, endpoint_, bucket_, "obj/" + id + "/", list});
    // The session text is built before the lock is taken, so the lock covers just the map entry
    // shared with the handler. Adding the same id again replaces the earlier session.
    std::lock_guard<std::mutex> g(sessions_->mu);
    sessions_->by_content["C-" + id] = session;
  }

 private:
  FakeServer& platform_;
  std::string endpoint_;
  std::string bucket_;
  struct Sessions {
    std::mutex mu;
    std::map<std::string, std::string> by_content;  // content id -> session
  };
  // Created by the member initializer, hence before the constructor body copies the pointer into
  // the handler. Without that order the handler would hold a null pointer.
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
};

// Matches success and failure alike, so a wait ends at the wrong outcome too instead of running
// into its timeout; callers check the exact type afterwards. The prefix would also match
// "asset.download_accepted", which the tests read as the reply to their call.
bool IsDownloadTerminal(const IpcMessage& m) {
  return m.env.type.starts_with("asset.download_") || m.env.type == "transfer.complete" ||
         m.env.type == "transfer.failed";
}

// The checksum the b3sum tool gives for `path`, as "blake3:<hex>".
std::string B3sum(const fs::path& path) {
  auto run = tv::testing::RunProcess({"b3sum", "--no-names", path.string()});
  // A failed run yields a text that starts with "b3sum: " and so cannot equal a "blake3:"
  // checksum: the comparison fails and prints the reason.
  if (!run) return "b3sum: " + run.error().Message();
  // With --no-names the tool prints the hash and a newline; trimming leaves the bare hex digits.
  return "blake3:" + std::string(TrimSpace(run->out));
}

// Client c1 asks for the downloads while c2 just listens, and both must receive the completion of
// asset A. Files, checksums and events are then compared with what was stored, before a second
// download covers the size lookup.
TEST(AssetDownloadE2E, AssetArrivesByteIdenticalAndEveryClientHearsOfIt) {
  auto moto = tv::testing::MotoServer::Shared();
  if (!moto) GTEST_SKIP() << "no S3 test server: " << moto.error().Message();
  const std::string bucket = "download-e2e";
  ASSERT_TRUE((*moto)->CreateBucket(bucket));
  FakeServer platform;
  Catalogue catalogue(platform, (*moto)->endpoint(), bucket);
  // Three 1 MiB chunks and a bit, a nested small file, and a file whose size the daemon looks up.
  const std::string big = Pattern((3 << 20) + 4321, 1);
  const std::string small = "small file\n";
  catalogue.Asset("A", {{"big.bin", big}, {"nested/small.txt", small}});
  catalogue.Asset("U", {{"unsized.bin", Pattern(70000, 2)}}, false);

  TempDir home;
  const std::string socket = (home.path() / "d.sock").string();
  // Declared after the platform and the temporary home, the daemon is destroyed before both, so it
  // does not lose its server or its directory while it is still running.
  Daemon daemon(home.path(), socket, SignedInTo(platform));
  auto c1 = IpcClient::Connect(socket);
  ASSERT_TRUE(c1) << c1.error().Message() << daemon.Log();
  auto c2 = IpcClient::Connect(socket);
  ASSERT_TRUE(c2);
  // A connection can succeed while it is still waiting in the socket's queue. The answered ping
  // shows that the daemon already serves c2 before the download starts, so c2 cannot miss the
  // events by being late.
  ASSERT_TRUE((*c2)->Call("daemon.ping", "{}"));

  const fs::path dest = home.path() / "downloads";
  // A chunk size of 1 MiB splits big.bin into several ranges, so the byte comparison below also
  // covers putting them together.
  nlohmann::json req = {{"asset_id", "A"}, {"dest_dir", dest.string()}, {"chunk_size_mb", 1}};
  auto accepted = (*c1)->Call("asset.download", req.dump(), 20s);
  ASSERT_TRUE(accepted) << daemon.Log();
  ASSERT_EQ(accepted->env.type, "asset.download_accepted") << accepted->text;
  auto p = accepted->Payload();
  EXPECT_EQ(p["transfer_id"], "tr-A");
  EXPECT_EQ(p["content_id"], "C-A");
  // 3145728 + 4321 = 3150049 bytes for big.bin plus 11 for the small file, 3150060 in all.
  EXPECT_EQ(p["total_bytes"], big.size() + small.size());
  // 3150049 bytes in chunks of 1048576 make three full chunks and a fourth of 4321 bytes; the
  // small file adds the fifth.
  EXPECT_EQ(p["chunk_count"], 5);
  EXPECT_EQ(p["files"][1]["local_path"], (dest / "nested" / "small.txt").string());

  for (auto* c : {c1->get(), c2->get()}) {
    auto done = c->AwaitEvent(IsDownloadTerminal, 60s);
    ASSERT_TRUE(done) << daemon.Log();
    EXPECT_EQ(done->env.type, "asset.download_complete") << done->text;
    EXPECT_EQ(done->Payload()["asset_id"], "A");
    EXPECT_EQ(done->Payload()["content_id"], "C-A");
    EXPECT_EQ(done->Payload()["dest_dir"], dest.string());
    EXPECT_EQ(done->Payload()["bytes_total"], big.size() + small.size());
  }
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a mismatch. A
  // file that cannot be read becomes "?" and fails the comparison as well.
  EXPECT_TRUE(ReadFile(dest / "big.bin").value_or("?") == big);
  EXPECT_EQ(ReadFile(dest / "nested" / "small.txt").value_or("?"), small);
  std::map<std::string, std::string> sums;
  // Read after the completion has arrived, when both files should have reported their checksums. A
  // file without an event gets an empty entry from sums[...] below, which does not match B3sum().
  for (const IpcMessage& m : (*c1)->Events()) {
    if (m.env.type == "transfer.file_complete") sums[m.Payload()["file_name"]] = m.Payload()["checksum"];
  }
  EXPECT_EQ(sums["big.bin"], B3sum(dest / "big.bin"));
  EXPECT_EQ(sums["nested/small.txt"], B3sum(dest / "nested" / "small.txt"));
  // Downloads tell the platform nothing when they finish.
  EXPECT_TRUE(platform.RequestsTo("/api/transfers/tr-A/complete/").empty());

  // A size the session leaves open is looked up.
  nlohmann::json unsized = {{"asset_id", "U"}, {"dest_dir", (home.path() / "other").string()}};
  auto second = (*c1)->Call("asset.download", unsized.dump(), 20s);
  ASSERT_TRUE(second) << daemon.Log();
  ASSERT_EQ(second->env.type, "asset.download_accepted") << second->text;
  // The looked-up size enters the total, while the file's own entry still shows the 0 that the
  // session declared.
  EXPECT_EQ(second->Payload()["total_bytes"], 70000);
  EXPECT_EQ(second->Payload()["files"][0]["size"], 0);
  const std::string local = second->Payload()["files"][0]["local_path"];
  EXPECT_EQ(local, (home.path() / "other" / "unsized.bin").string());
  auto done = (*c1)->AwaitEvent(IsDownloadTerminal, 60s);
  ASSERT_TRUE(done) << daemon.Log();
  EXPECT_EQ(done->env.type, "asset.download_complete") << done->text;
  EXPECT_EQ(ReadFile(local).value_or("?").size(), 70000u);
}

// A start whose size lookup fails is answered with the lookup's own text,
// under "start transfer: " for an asset; the log names the transfer.
TEST(AssetDownloadE2E, AFailedSizeLookupIsAnsweredWithItsOwnText) {
  auto moto = tv::testing::MotoServer::Shared();
  if (!moto) GTEST_SKIP() << "no S3 test server: " << moto.error().Message();
  const std::string bucket = "lookup-e2e";
  ASSERT_TRUE((*moto)->CreateBucket(bucket));
  FakeServer platform;
  Catalogue catalogue(platform, (*moto)->endpoint(), bucket);
  // The name is listed with size 0, which forces a lookup, and no object is stored, which makes
  // that lookup fail.
  catalogue.Asset("G", {{"gone.bin", ""}}, /*declare_sizes=*/false, /*store=*/false);

  TempDir home;
  const std::string socket = (home.path() / "d.sock").string();
  Daemon daemon(home.path(), socket, SignedInTo(platform));
  auto client = IpcClient::Connect(socket);
  ASSERT_TRUE(client) << client.error().Message() << daemon.Log();

  // This start goes round the catalogue: the object key is the prefix plus the name,
  // "pre/gone.bin", and the test stores nothing under "pre/". Size 0 again asks for the lookup.
  nlohmann::json start = {
      {"transfer_id", "t-gone"},
      {"direction", "download"},
      {"endpoint", (*moto)->endpoint()},
      {"bucket", bucket},
      {"region", "us-east-1"},
      {"prefix", "pre/"},
      {"backend", "s3"},
      {"credentials", {{"access_key", "test"}, {"secret_key", "test"}}},
      {"files", {{{"path", (home.path() / "gone.bin").string()}, {"size", 0}, {"name", "gone.bin"}}}}};
  auto refused = (*client)->Call("transfer.start", start.dump(), 20s);
  ASSERT_TRUE(refused) << daemon.Log();
  ASSERT_EQ(refused->env.type, "daemon.error") << refused->text;
  // The whole text is compared, so anything put in front of the lookup's error would fail here;
  // the asset route below differs by just its "start transfer: " prefix.
  EXPECT_EQ(refused->Payload().value("message", ""), "get object size pre/gone.bin: HeadObject: HTTP 404 Not Found");

  nlohmann::json download = {{"asset_id", "G"}, {"dest_dir", (home.path() / "g").string()}};
  auto asset = (*client)->Call("asset.download", download.dump(), 20s);
  ASSERT_TRUE(asset) << daemon.Log();
  ASSERT_EQ(asset->env.type, "daemon.error") << asset->text;
  EXPECT_EQ(asset->Payload().value("message", ""),
            "start transfer: get object size obj/G/gone.bin: HeadObject: HTTP 404 Not Found");

  const std::string log = daemon.Log();
  // The messages checked above name the object key but not the transfer, so the log has to tie
  // each refusal to its id: the caller's own "t-gone" and the session's "tr-G".
  for (const char* id : {"t-gone", "tr-G"}) {
    EXPECT_THAT(log, ::testing::ContainsRegex(std::string("transfer start refused.*transfer_id=") + id)) << log;
  }
}

// The walk must turn titles into harmless directory names, leave out an asset whose file name
// climbs out, and end although a grandchild is the top collection again. One bad asset must not
// stop the other three.
TEST(AssetDownloadE2E, CollectionTreeWithHostileNamesAndACycleStaysInsideTheDestination) {
  auto moto = tv::testing::MotoServer::Shared();
  if (!moto) GTEST_SKIP() << "no S3 test server: " << moto.error().Message();
  const std::string bucket = "collection-download-e2e";
  ASSERT_TRUE((*moto)->CreateBucket(bucket));
  FakeServer platform;
  Catalogue catalogue(platform, (*moto)->endpoint(), bucket);
  // top holds A and the children "../x" (holding B) and "CON" (holding C and
  // leading back to top); the asset H lists a name that climbs out.
  RouteCollection(platform, "top", {"A", "H"}, {{"k1", "../x"}, {"k2", "CON"}});
  RouteCollection(platform, "k1", {"B"}, {});
  // Top is a child of k2 under the title "Loop". A walk that did not remember the collections it
  // had visited would go round top and k2 without end.
  RouteCollection(platform, "k2", {"C"}, {{"top", "Loop"}});
  catalogue.Asset("A", {{"a.txt", "alpha"}});
  catalogue.Asset("B", {{"b.txt", "bravo"}});
  catalogue.Asset("C", {{"c.txt", "charlie"}});
  catalogue.Asset("H", {{"../escaped.txt", "nope"}});

  TempDir home;
  const std::string socket = (home.path() / "d.sock").string();
  Daemon daemon(home.path(), socket, SignedInTo(platform));
  auto client = IpcClient::Connect(socket);
  ASSERT_TRUE(client) << client.error().Message() << daemon.Log();

  // The destination lies one level below a directory of its own, so a name that climbs one step,
  // such as "../escaped.txt", would land in "mirror", where the listing at the end finds it.
  const fs::path root = home.path() / "mirror";
  const fs::path dest = root / "tree";
  nlohmann::json req = {{"collection_id", "top"}, {"dest_dir", dest.string()}};
  auto queued = (*client)->Call("collection.download", req.dump(), 30s);
  ASSERT_TRUE(queued) << daemon.Log();
  ASSERT_EQ(queued->env.type, "collection.download_queued") << queued->text;
  auto p = queued->Payload();
  EXPECT_EQ(p["collection_id"], "top");
  // The count covers A, B and C, the assets that were started; H is reported apart in
  // failed_assets.
  EXPECT_EQ(p["asset_count"], 3);
  // The braces build the array ["H"], not the string "H".
  EXPECT_EQ(p["failed_assets"], (nlohmann::json{"H"}));
  ASSERT_EQ(p["transfers"].size(), 3u);

  std::map<std::string, std::string> dirs;  // asset -> dest_dir of its completion
  for (int i = 0; i < 3; ++i) {
    // The downloads may finish in any order. Leaving out assets already in `dirs` makes each round
    // wait for a new one, so three rounds cover three different assets.
    auto done = (*client)->AwaitEvent(
        [&](const IpcMessage& m) { return IsDownloadTerminal(m) && !dirs.contains(m.Payload()["asset_id"]); }, 60s);
    ASSERT_TRUE(done) << daemon.Log();
    ASSERT_EQ(done->env.type, "asset.download_complete") << done->text;
    dirs[done->Payload()["asset_id"]] = done->Payload()["dest_dir"];
  }
  EXPECT_EQ(dirs["A"], dest.string());
  // The slash in "../x" becomes an underscore, which leaves one directory name, ".._x", with no
  // step upwards. "CON", a reserved device name on Windows, gets an underscore in front.
  EXPECT_EQ(dirs["B"], (dest / ".._x").string());
  EXPECT_EQ(dirs["C"], (dest / "_CON").string());
  EXPECT_EQ(ReadFile(dest / "a.txt").value_or("?"), "alpha");
  EXPECT_EQ(ReadFile(dest / ".._x" / "b.txt").value_or("?"), "bravo");
  EXPECT_EQ(ReadFile(dest / "_CON" / "c.txt").value_or("?"), "charlie");

  // Nothing was written beside the destination, and the cycle was walked once.
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(root)) outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, (std::vector<std::string>{"tree"}));
  // Top is reached twice, as the start and as "Loop" under k2, but its assets may be requested
  // once.
  EXPECT_EQ(platform.RequestsTo("/api/collections/top/assets/").size(), 1u);
  // H was really looked up, so it was refused after the platform had described it and not simply
  // passed over.
  EXPECT_TRUE(platform.RequestsTo("/api/assets/H/content/").size() == 1u);
  EXPECT_FALSE(fs::exists(root / "escaped.txt"));
}

// A destination given through a symbolic link is the user's arrangement and
// is followed; the directory of a child collection inside it that is a link
// to an outside directory (planted before the download's transfer opened
// it) is not: that asset's file is refused naming its path, the outside
// directory stays untouched, and the other asset lies in the destination.
TEST(AssetDownloadE2E, ACollectionsDirectoryLinkedOutOfTheDestinationIsNotFollowed) {
  tv::testing::FakeS3 s3({.access_key = "testing", .secret_key = "testing", .session_token = ""});
  const std::string bucket = "linked-e2e";
  s3.CreateBucket(bucket);
  FakeServer platform;
  Catalogue catalogue(platform, s3.endpoint(), bucket);
  RouteCollection(platform, "top", {"A"}, {{"k1", "Shots"}});
  RouteCollection(platform, "k1", {"B"}, {});
  const std::string a = Pattern(3000, 1), b = Pattern(2000, 2);
  catalogue.Asset("A", {{"a.bin", a}}, /*declare_sizes=*/true, /*store=*/false);
  catalogue.Asset("B", {{"b.bin", b}}, /*declare_sizes=*/true, /*store=*/false);
  // The keys must match the prefix and name that the catalogue put into the session: "obj/A/"
  // followed by "a.bin".
  s3.PutObject(bucket, "obj/A/a.bin", a);
  s3.PutObject(bucket, "obj/B/b.bin", b);

  TempDir home, outside;
  const fs::path real = home.path() / "real";
  const fs::path dest = home.path() / "dest";
  fs::create_directory(real);
  // Two links are set up: "dest" leads to "real", which the user chose, and "real/Shots" leads to
  // the outside directory. The second has the title of child collection k1, so the path for B runs
  // through it.
  fs::create_directory_symlink(real, dest);
  fs::create_directory_symlink(outside.path(), real / "Shots");
  const std::string socket = (home.path() / "d.sock").string();
  Daemon daemon(home.path(), socket, SignedInTo(platform));
  auto client = IpcClient::Connect(socket);
  ASSERT_TRUE(client) << client.error().Message() << daemon.Log();

  nlohmann::json req = {{"collection_id", "top"}, {"dest_dir", dest.string()}};
  auto queued = (*client)->Call("collection.download", req.dump(), 30s);
  ASSERT_TRUE(queued) << daemon.Log();
  ASSERT_EQ(queued->env.type, "collection.download_queued") << queued->text;
  // Both assets are accepted: the link does not show in the walk's reply, but in the terminal
  // event of B.
  ASSERT_EQ(queued->Payload()["asset_count"], 2) << queued->text;

  std::map<std::string, IpcMessage> ends;  // asset -> its terminal event
  for (int i = 0; i < 2; ++i) {
    // Accepts a terminal event of an asset not seen yet, as A and B may end in either order.
    auto end = (*client)->AwaitEvent(
        [&](const IpcMessage& m) { return IsDownloadTerminal(m) && !ends.contains(m.Payload()["asset_id"]); }, 60s);
    ASSERT_TRUE(end) << daemon.Log();
    ends.emplace(end->Payload()["asset_id"], *end);
  }
  EXPECT_EQ(ends.at("A").env.type, "asset.download_complete") << ends.at("A").text;
  // Read through "real" and not through "dest", which shows that the bytes went where the user's
  // link points.
  EXPECT_EQ(ReadFile(real / "a.bin").value_or("?"), a);
  ASSERT_EQ(ends.at("B").env.type, "asset.download_failed") << ends.at("B").text;
  EXPECT_EQ(ends.at("B").Payload()["code"], "file_error");
  // The path is given as the user wrote it, through "dest", and the text after it names the
  // component that was refused, "Shots".
  EXPECT_EQ(ends.at("B").Payload()["message"], "Could not write the local file " + (dest / "Shots" / "b.bin").string() +
                                                   ": open Shots: symbolic link not followed out of the destination");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A collection download onto a destination that folds names, whose two
// assets hold files that it takes for one (names of one asset's files, or
// the titles of two child collections): both are started, as the walk
// cannot tell, and whichever file the destination holds first stays whole;
// the other asset's download fails naming both files.
TEST(AssetDownloadE2E, TwoAssetsOfACollectionNeverEndAsOneFileOnAFoldingDestination) {
  TempDir home;
  tv::testing::FoldingMount disk(home.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  tv::testing::FakeS3 s3({.access_key = "testing", .secret_key = "testing", .session_token = ""});
  const std::string bucket = "folding-e2e";
  s3.CreateBucket(bucket);
  FakeServer platform;
  Catalogue catalogue(platform, s3.endpoint(), bucket);
  struct Case {
    std::string top;
    std::string first, second;  // the two files' paths below the destination
  };
  // The last letters of the sigma pair are Σ and ς. Lower-casing Σ alone gives σ, so the names
  // match just under a case folding that brings both to σ. In the third case the file names are
  // equal and the directories differ.
  const Case cases[] = {{"names", "Results.csv", "results.csv"},
                        {"sigma", "ΤΕΛΟΣ.txt", "τελος.txt"},
                        {"titles", "Data/x.txt", "DATA/x.txt"}};
  // Different lengths and contents let the final check tell a whole file from a mixed one, such as
  // 1000 bytes of one written over 3000 of the other.
  const std::string bytes[] = {Pattern(3000, 1), Pattern(1000, 2)};
  for (const Case& c : cases) {
    const std::string assets[] = {c.top + "-A", c.top + "-B"};
    const std::string paths[] = {c.first, c.second};
    if (c.top == "titles") {
      // The top collection has no assets of its own here; each child holds one, and the children's
      // titles supply the directories "Data" and "DATA".
      RouteCollection(platform, c.top, {}, {{c.top + "-1", "Data"}, {c.top + "-2", "DATA"}});
      RouteCollection(platform, c.top + "-1", {assets[0]}, {});
      RouteCollection(platform, c.top + "-2", {assets[1]}, {});
    } else {
      RouteCollection(platform, c.top, {assets[0], assets[1]}, {});
    }
    for (int i = 0; i < 2; ++i) {
      // The asset lists the last path component; in the "titles" case that is "x.txt" for both,
      // and the directory part comes from the collection.
      const std::string name = fs::path(paths[i]).filename().string();
      catalogue.Asset(assets[i], {{name, bytes[i]}}, /*declare_sizes=*/true, /*store=*/false);
      s3.PutObject(bucket, "obj/" + assets[i] + "/" + name, bytes[i]);
    }
  }

  const std::string socket = (home.path() / "d.sock").string();
  Daemon daemon(home.path(), socket, SignedInTo(platform));
  auto client = IpcClient::Connect(socket);
  ASSERT_TRUE(client) << client.error().Message() << daemon.Log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    const fs::path dest = disk.path() / c.top;
    nlohmann::json req = {{"collection_id", c.top}, {"dest_dir", dest.string()}};
    auto queued = (*client)->Call("collection.download", req.dump(), 30s);
    ASSERT_TRUE(queued) << daemon.Log();
    ASSERT_EQ(queued->env.type, "collection.download_queued") << queued->text;
    ASSERT_EQ(queued->Payload()["asset_count"], 2) << queued->text;
    // A missing "failed_assets" counts as an empty list. Neither asset may be refused during the
    // walk; the clash has to show later, in a transfer's own result.
    EXPECT_EQ(queued->Payload().value("failed_assets", nlohmann::json::array()), nlohmann::json::array());

    std::map<std::string, IpcMessage> ends;  // asset -> its terminal event
    for (int i = 0; i < 2; ++i) {
      auto end = (*client)->AwaitEvent(
          [&](const IpcMessage& m) {
            // The cases share one client, so the id prefix, for instance "sigma-", keeps events of
            // another case out of this one.
            return (m.env.type == "asset.download_complete" || m.env.type == "asset.download_failed") &&
                   m.Payload().value("asset_id", "").starts_with(c.top + "-") &&
                   !ends.contains(m.Payload()["asset_id"]);
          },
          60s);
      ASSERT_TRUE(end) << daemon.Log();
      ends.emplace(end->Payload()["asset_id"], *end);
    }
    const std::string assets[] = {c.top + "-A", c.top + "-B"};
    const std::string paths[] = {c.first, c.second};
    // Either asset may win. If both complete, `kept` is 0 and the check of the other one fails; if
    // both fail, `kept` is 1 and the check of the kept one fails.
    const int kept = ends.at(assets[0]).env.type == "asset.download_complete" ? 0 : 1;
    const int refused = 1 - kept;
    EXPECT_EQ(ends.at(assets[kept]).env.type, "asset.download_complete") << ends.at(assets[kept]).text;
    ASSERT_EQ(ends.at(assets[refused]).env.type, "asset.download_failed") << ends.at(assets[refused]).text;
    EXPECT_EQ(ends.at(assets[refused]).Payload()["code"], "storage_error");
    // The file that the destination already holds is named first and the refused one second, so
    // the expected text follows from which asset won.
    EXPECT_EQ(ends.at(assets[refused]).Payload()["message"],
              "filenames " + Quote(paths[kept]) + " and " + Quote(paths[refused]) +
                  " are one file at the destination; downloading both would overwrite one");
    EXPECT_EQ(ReadFile(dest / paths[kept]).value_or("?"), bytes[kept]);
  }
}

// A collection download onto a folding destination whose second asset's
// file the destination takes for the first one's, the second asset looked up
// once the first one's transfer holds its file open: the second is refused
// naming both; resumed once the first has ended, and resumed again after a
// restart of the daemon, it is refused again, whichever of the two transfer
// ids sorts first (the transfer of asset X is "tr-X"), and the first file
// keeps its bytes.
TEST(AssetDownloadE2E, ARefusedAssetStaysRefusedWhenResumedAndAfterARestartOnAFoldingDestination) {
  TempDir home;
  tv::testing::FoldingMount disk(home.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  tv::testing::FakeS3 s3({.access_key = "testing", .secret_key = "testing", .session_token = ""});
  const std::string bucket = "refused-e2e";
  s3.CreateBucket(bucket);
  FakeServer platform;
  Catalogue catalogue(platform, s3.endpoint(), bucket);
  struct Case {
    std::string top;
    std::string earlier, later;  // asset ids, in the collection's order
  };
  // In "up" the earlier asset also has the smaller transfer id, tr-up-1 before tr-up-2. In "down"
  // the earlier one is tr-down-2, which sorts after tr-down-1, so an order by id would pick the
  // wrong file.
  const Case cases[] = {{"up", "up-1", "up-2"}, {"down", "down-2", "down-1"}};
  const std::string names[] = {"Results.csv", "results.csv"};
  const std::string bytes[] = {Pattern(3000, 1), Pattern(1000, 2)};
  int held = 0;
  for (const Case& c : cases) {
    RouteCollection(platform, c.top, {c.earlier, c.later}, {});
    const std::string assets[] = {c.earlier, c.later};
    for (int i = 0; i < 2; ++i) {
      catalogue.Asset(assets[i], {{names[i], bytes[i]}}, /*declare_sizes=*/true, /*store=*/false);
      s3.PutObject(bucket, "obj/" + assets[i] + "/" + names[i], bytes[i]);
    }
    // Registered after catalogue.Asset(), which routes the same path, so that this handler answers
    // instead. It captures n by value, 1 for "up" and 2 for "down", and s3 by reference, which
    // works because s3 is declared before the platform and outlives it.
    platform.Handle("GET", "/api/assets/" + c.later + "/content/", [&s3, n = ++held, id = c.later](const auto&) {
      // Delays the description of the later asset until the nth object request is being held, that
      // is, until the earlier asset's transfer is under way. Without this wait the two transfers
      // could race for the file.
      s3.AwaitHeld(n);
      return Answer::Json(200, R"([{"id":"C-)" + id + R"(","status":"available","files":[]}])");
    });
  }
  const std::string refusal = "filenames " + Quote(names[0]) + " and " + Quote(names[1]) +
                              " are one file at the destination; downloading both would overwrite one";
  // A terminal event of the transfer (of either kind, so that a completion
  // that should not be shows at once).
  auto end_of = [](const std::string& transfer) {
    return
        [=](const IpcMessage& m) { return IsDownloadTerminal(m) && m.Payload().value("transfer_id", "") == transfer; };
  };
  auto resume = [](const std::string& transfer) {
    return nlohmann::json{{"transfer_id", transfer},
                          {"credentials", {{"access_key", "testing"}, {"secret_key", "testing"}}}}
        .dump();
  };

  const std::string socket = (home.path() / "d.sock").string();
  const std::string signed_in = SignedInTo(platform);
  // An optional, so that the daemon can be replaced in the middle of the test by one with the same
  // home, socket and sign-in.
  std::optional<Daemon> daemon;
  daemon.emplace(home.path(), socket, signed_in);
  {
    auto client = IpcClient::Connect(socket);
    ASSERT_TRUE(client) << client.error().Message() << daemon->Log();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.top);
      const fs::path dest = disk.path() / c.top;
      // Must be set before the download is requested: the held GetObject keeps the earlier
      // transfer unfinished, and the later asset's lookup waits for that hold.
      s3.AddFault(tv::testing::FakeS3Fault::Of(tv::testing::FakeS3Fault::Kind::kHoldUntilReleased, "GetObject"));
      nlohmann::json req = {{"collection_id", c.top}, {"dest_dir", dest.string()}};
      auto queued = (*client)->Call("collection.download", req.dump(), 30s);
      // Released before the reply is checked, so that a failed check does not leave the request
      // held. The reply comes first because the walk still needs the hold to describe the later
      // asset.
      s3.ReleaseHeld();
      ASSERT_TRUE(queued) << daemon->Log();
      ASSERT_EQ(queued->env.type, "collection.download_queued") << queued->text;
      ASSERT_EQ(queued->Payload()["asset_count"], 2) << queued->text;

      auto refused = (*client)->AwaitEvent(end_of("tr-" + c.later), 60s);
      ASSERT_TRUE(refused) << daemon->Log();
      ASSERT_EQ(refused->env.type, "asset.download_failed") << refused->text;
      EXPECT_EQ(refused->Payload()["code"], "storage_error");
      EXPECT_EQ(refused->Payload()["message"], refusal);
      // The earlier transfer has to end before the resume below. Its file is then closed, so the
      // next refusal has to come from the finished file and not from one that is still open.
      auto kept = (*client)->AwaitEvent(end_of("tr-" + c.earlier), 60s);
      ASSERT_TRUE(kept) << daemon->Log();
      ASSERT_EQ(kept->env.type, "asset.download_complete") << kept->text;

      ASSERT_TRUE((*client)->SendRequest("resume-" + c.top, "transfer.resume", resume("tr-" + c.later)));
      // Waits with the same condition as before the resume, so it counts on AwaitEvent not handing
      // out the first failure again. The type checked next also tells them apart: a resumed
      // transfer ends with "transfer.failed".
      auto again = (*client)->AwaitEvent(end_of("tr-" + c.later), 60s);
      ASSERT_TRUE(again) << daemon->Log();
      ASSERT_EQ(again->env.type, "transfer.failed") << again->text;
      EXPECT_EQ(again->Payload()["message"], refusal);
      EXPECT_TRUE(ReadFile(dest / names[0]).value_or("?") == bytes[0]) << "the earlier file lost its bytes";
    }
  }

  // Whatever the first daemon held in memory is lost here, so the second one can know the refused
  // transfer and its rival just from what lies on disk. Its client was already closed at the end
  // of the block above.
  daemon->Kill();
  daemon.emplace(home.path(), socket, signed_in);
  auto client = IpcClient::Connect(socket);
  ASSERT_TRUE(client) << client.error().Message() << daemon->Log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    // The credentials are sent along again with the resume, and the refusal must be word for word
    // the one given before the restart.
    ASSERT_TRUE((*client)->SendRequest("resume-" + c.top, "transfer.resume", resume("tr-" + c.later)));
    auto after = (*client)->AwaitEvent(end_of("tr-" + c.later), 60s);
    ASSERT_TRUE(after) << daemon->Log();
    ASSERT_EQ(after->env.type, "transfer.failed") << after->text;
    EXPECT_EQ(after->Payload()["message"], refusal);
    EXPECT_TRUE(ReadFile(disk.path() / c.top / names[0]).value_or("?") == bytes[0])
        << "the earlier file lost its bytes";
  }
}

// The running daemon's own store lies in ".tolvenar" of the home: a name
// from the platform that would land there is refused, whether the console
// asks for the asset ("asset.download" into the home), starts the transfer
// itself ("transfer.start") or downloads a collection into the home whose
// child collection is titled ".tolvenar", and the store keeps its bytes.
TEST(AssetDownloadE2E, TheDaemonsOwnStoreIsNoDownloadTarget) {
  auto moto = tv::testing::MotoServer::Shared();
  if (!moto) GTEST_SKIP() << "no S3 test server: " << moto.error().Message();
  const std::string bucket = "own-store-e2e";
  ASSERT_TRUE((*moto)->CreateBucket(bucket));
  FakeServer platform;
  Catalogue catalogue(platform, (*moto)->endpoint(), bucket);
  // S carries the store's directory inside its file name, while T has a plain name and gets the
  // directory from the title of its collection, so the two reach the same path in different ways.
  catalogue.Asset("S", {{".tolvenar/transfers.db", Pattern(1 << 20, 3)}});
  catalogue.Asset("T", {{"transfers.db", Pattern(1 << 20, 4)}});
  RouteCollection(platform, "top", {}, {{"own", ".tolvenar"}});
  RouteCollection(platform, "own", {"T"}, {});

  TempDir home;
  const std::string socket = (home.path() / "d.sock").string();
  Daemon daemon(home.path(), socket, SignedInTo(platform));
  auto client = IpcClient::Connect(socket);
  ASSERT_TRUE(client) << client.error().Message() << daemon.Log();
  // The answered ping shows that the daemon is up before its store is read below.
  ASSERT_TRUE((*client)->Call("daemon.ping", "{}"));
  const fs::path store = home.path() / ".tolvenar" / "transfers.db";
  // The length is given because the header's sixteenth byte is a NUL, at which a plain C string
  // would end after 15 characters.
  const std::string header("SQLite format 3\0", 16);
  // Checked before the first attempt, so that the same check later proves something. Just the
  // header is compared, as the daemon may itself write to the rest of its database in between.
  ASSERT_EQ(ReadFile(store).value_or("").substr(0, 16), header);

  nlohmann::json req = {{"asset_id", "S"}, {"dest_dir", home.path().string()}};
  auto refused = (*client)->Call("asset.download", req.dump(), 20s);
  ASSERT_TRUE(refused) << daemon.Log();
  // Here the refusal is the direct reply to the call, before a transfer is accepted.
  EXPECT_EQ(refused->env.type, "daemon.error") << refused->text;
  EXPECT_THAT(refused->Payload().value("message", ""),
              ::testing::HasSubstr(
                  R"(filename ".tolvenar/transfers.db" lies in the program's own directory .tolvenar of dest_dir)"));

  // The caller names the local path itself, so the check on an asset's file names is not involved.
  // With the size declared as 1 << 20, no size lookup is needed.
  nlohmann::json start = {
      {"transfer_id", "t-own"},
      {"direction", "download"},
      {"endpoint", (*moto)->endpoint()},
      {"bucket", bucket},
      {"region", "us-east-1"},
      {"prefix", "obj/S/"},
      {"backend", "s3"},
      {"credentials", {{"access_key", "testing"}, {"secret_key", "testing"}}},
      {"files", {{{"path", store.string()}, {"size", 1 << 20}, {"name", ".tolvenar/transfers.db"}}}}};
  auto accepted = (*client)->Call("transfer.start", start.dump(), 20s);
  ASSERT_TRUE(accepted) << daemon.Log();
  // Unlike the asset request, this one is accepted first; the refusal follows as an event when the
  // transfer comes to its local file.
  ASSERT_EQ(accepted->env.type, "transfer.accepted") << accepted->text;
  auto failed = (*client)->AwaitEvent(IsDownloadTerminal, 60s);
  ASSERT_TRUE(failed) << daemon.Log();
  ASSERT_EQ(failed->env.type, "transfer.failed") << failed->text;
  EXPECT_EQ(failed->Payload()["code"], "file_error");
  EXPECT_EQ(failed->Payload()["message"], "Could not write the local file " + store.string() +
                                              ": filename \".tolvenar/transfers.db\" lies in the program's own "
                                              "directory .tolvenar of the destination");
  EXPECT_EQ(ReadFile(store).value_or("").substr(0, 16), header);
  auto list = (*client)->Call("transfer.list", "{}", 20s);
  ASSERT_TRUE(list) << daemon.Log();
  // The daemon still answers a request about its transfers after the refused write.
  EXPECT_EQ(list->env.type, "transfer.list_response") << list->text;

  nlohmann::json tree = {{"collection_id", "top"}, {"dest_dir", home.path().string()}};
  auto queued = (*client)->Call("collection.download", tree.dump(), 20s);
  ASSERT_TRUE(queued) << daemon.Log();
  // The walk queues the collection although its child is titled ".tolvenar"; the refusal comes
  // from the transfer, with the same text as for the direct start.
  ASSERT_EQ(queued->env.type, "collection.download_queued") << queued->text;
  auto refused_file = (*client)->AwaitEvent(IsDownloadTerminal, 60s);
  ASSERT_TRUE(refused_file) << daemon.Log();
  ASSERT_EQ(refused_file->env.type, "asset.download_failed") << refused_file->text;
  EXPECT_EQ(refused_file->Payload()["message"], "Could not write the local file " + store.string() +
                                                    ": filename \".tolvenar/transfers.db\" lies in the program's own "
                                                    "directory .tolvenar of the destination");
  EXPECT_EQ(ReadFile(store).value_or("").substr(0, 16), header);
}

// The listing is put together from three platform answers: the user, the collections and the
// projects. No storage server is involved, so this test has no reason to skip.
TEST(AssetDownloadE2E, TreeListing) {
  FakeServer platform;
  // The name is empty on purpose: the user's node in the expected tree shows the email address
  // instead.
  platform.Route("GET", "/api/me/", {Answer::Json(200, R"({"id":"u1","email":"u@example.org","name":""})")});
  // "shared" and "hidden" belong to the same other user and differ in "effective_flags"; the one
  // without the field must not appear. Entries that lack "is_root" are listed with false.
  platform.Route("GET", "/api/collections/",
                 {Answer::Json(200, R"([{"id":"own","title":"Mine","owner_user_id":"u1","is_root":true},
                                        {"id":"pc","title":"Lab data","owner_project_id":"p1"},
                                        {"id":"shared","title":"Shared","owner_user_id":"u2","effective_flags":32},
                                        {"id":"hidden","title":"Hidden","owner_user_id":"u2"}])")});
  platform.Route("GET", "/api/projects/",
                 {Answer::Json(200, R"([{"id":"p1","name":"Lab","effective_flags":3,"member_count":4},
                                        {"id":"p2","name":"Old","effective_flags":1}])")});

  TempDir home;
  const std::string socket = (home.path() / "d.sock").string();
  Daemon daemon(home.path(), socket, SignedInTo(platform));
  auto client = IpcClient::Connect(socket);
  ASSERT_TRUE(client) << client.error().Message() << daemon.Log();
  auto tree = (*client)->Call("tree.list", "{}", 20s);
  ASSERT_TRUE(tree) << daemon.Log();
  ASSERT_EQ(tree->env.type, "tree.list_response") << tree->text;
  // The whole payload is compared, so an extra node, such as project p2 or the hidden collection,
  // fails the test. The order of object keys does not matter, but the order of nodes and
  // collections does.
  EXPECT_EQ(tree->Payload(), nlohmann::json::parse(R"({"nodes":[
      {"type":"user","id":"u1","name":"u@example.org","collections":[
        {"id":"own","title":"Mine","is_root":true,"owner_user_id":"u1"},
        {"id":"shared","title":"Shared","is_root":false,"owner_user_id":"u2"}]},
      {"type":"project","id":"p1","name":"Lab","member_count":4,"collections":[
        {"id":"pc","title":"Lab data","is_root":false,"owner_project_id":"p1"}]}]})"));

  // Replaces the earlier answer for the user. The second listing must end in an error, so the
  // daemon may not fall back on the tree it has just returned, nor send one without the user's
  // node.
  platform.Route("GET", "/api/me/", {Answer::Json(401, R"({"detail":"expired"})")});
  auto refused = (*client)->Call("tree.list", "{}", 20s);
  ASSERT_TRUE(refused) << daemon.Log();
  EXPECT_EQ(refused->env.type, "daemon.error") << refused->text;
}

}  // namespace
}  // namespace tv::daemon
