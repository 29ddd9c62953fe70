// The daemon's downloads against a scripted platform and a recording
// manager: where remote names may land, directory names of collection
// titles, the managed start of one asset, and the walk of a collection tree.

#include "daemon/asset_download.h"

#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "daemon/asset_executor.h"
#include "daemon/platform_fixtures.h"
#include "support/fake_server.h"
#include "support/listing_limits.h"

namespace tv::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::RecordedRequest;

TEST(SanitizeDirNameTest, Titles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "a_b"},
      {"x:y?", "x_y_"},
      {R"(q"*<>\|)", "q______"},
      {"Results: 2024/Q1", "Results_ 2024_Q1"},
      {"   ", "unnamed"},
      {"", "unnamed"},
      {"..", "__"},
      {" . . ", "___"},  // trimmed to ". ." first
      {"report.", "report_"},
      {"v1..", "v1__"},
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"lpt9 ", "_lpt9"},
      {"CON.", "CON_"},
      {"../x", ".._x"},
      {"\tNotes\u00a0", "Notes"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {std::string("a\0b", 3), "a_b"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate: three bad bytes
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(sanitizeDirName(title), want) << title;
}

TEST(UnderDirTest, OnlyStrictlyInside) {
  struct Case {
    std::string base, target;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/data/out", "/data/out/a", true},     {"/data/out/", "/data/out/a/b", true},
      {"/data/out", "/data/out", false},      {"/data/out", "/data/out/.", false},
      {"/data/out", "/data/outside", false},  {"/data/out", "/data/out/../x", false},
      {"/data/out", "/data/out/x/..", false}, {"/", "/x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(underDir(c.base, c.target), c.want) << c.base << " " << c.target;
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_TRUE(underDir("rel", cwd + "/rel/a"));
  EXPECT_FALSE(underDir(cwd + "/rel", "rel"));
}

std::vector<api::FileEntry> Named(std::vector<std::string> names) {
  std::vector<api::FileEntry> out;
  for (auto& n : names) out.push_back({n, 1, "", "", ""});
  return out;
}

TEST(DownloadTargetsTest, RemoteNamesThatMayNotLandBelowTheDestination) {
  struct Case {
    std::vector<std::string> names;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {{"ok.txt", "a/../b"}, R"(filename "a/../b" escapes dest_dir)"},
      {{"/etc/x"}, R"(filename "/etc/x" escapes dest_dir)"},
      {{"dir\\x"}, R"(filename "dir\\x" escapes dest_dir)"},
      {{""}, R"(filename "" escapes dest_dir)"},
      {{"a//b"}, R"(filename "a//b" escapes dest_dir)"},
      {{"./a"}, R"(filename "./a" escapes dest_dir)"},
      {{"x", "y", "x"},
       R"(filenames "x" and "x" resolve to the same destination on this system; downloading both would )"
       "silently overwrite one"},
      {{"ok.txt", ".tolvenar/transfers.db"},
       R"(filename ".tolvenar/transfers.db" lies in the program's own directory .tolvenar of dest_dir)"},
      {{".ToLvEnAr"}, R"(filename ".ToLvEnAr" lies in the program's own directory .tolvenar of dest_dir)"},
      {{"sub/.tolvenar/x", ".tolvenar.txt"}, ""},
      {{"..a", "CON", "a:b"}, ""},  // not this system's business
  };
  for (const Case& c : cases) {
    auto got = downloadTargets("/dl", Named(c.names));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.names.back();
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  auto nested = downloadTargets("/dl", Named({"sub/data.csv", "top"}));
  ASSERT_TRUE(nested);
  EXPECT_EQ((*nested)[0].local_path, "/dl/sub/data.csv");
  EXPECT_EQ((*nested)[0].filename, "sub/data.csv");
  EXPECT_EQ((*nested)[1].local_path, "/dl/top");
  auto at_root = downloadTargets("/", Named({"x"}));
  ASSERT_TRUE(at_root);
  EXPECT_EQ((*at_root)[0].local_path, "/x");
}

// A manager that records every start; a start of a transfer id in `refuse` fails.
class StartLog : public ipc::ManagerIface {
 public:
  Status Cancel(const Context&, const std::string&) override { return Ok(); }
  Result<std::vector<ipc::TransferSummary>> List() override { return std::vector<ipc::TransferSummary>{}; }
  Status Pause(const std::string&) override { return Ok(); }
  Status Resume(const Context&, const std::string&, std::optional<ipc::Credentials>) override { return Ok(); }
  Result<ipc::TransferAcceptedPayload> Start(const Context&, ipc::TransferStartPayload p) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back("start " + p.transfer_id);
    if (refuse.contains(p.transfer_id)) return Fail(Error("store is full"));
    int64_t total = 0;
    for (const ipc::FileEntry& f : p.files) total += f.size != 0 ? f.size : 1000;  // as looked up
    started.push_back(std::move(p));
    return ipc::TransferAcceptedPayload{started.back().transfer_id, total, 7};
  }
  int64_t UptimeSeconds() override { return 0; }

  std::mutex mu;
  std::vector<std::string> events;  // starts and registrations, in order
  std::vector<ipc::TransferStartPayload> started;
  std::set<std::string> refuse;
};

// The platform's side of downloads: assets with one available content
// version "C-<asset>" whose session "tr-<asset>" lists the asset's files,
// and collections with their assets and child collections.
class Platform {
 public:
  Platform() {
    srv.Handle("POST", "/api/transfers/", [this](const RecordedRequest& r) {
      auto body = nlohmann::json::parse(r.body);
      std::string content = body.value("content_id", "");
      std::lock_guard<std::mutex> g(mu_);
      auto it = sessions_.find(content);
      if (it == sessions_.end()) return Answer::Json(404, R"({"detail":"Not found."})");
      return Answer::Json(201, it->second);
    });
  }

  void Asset(const std::string& id, const std::vector<std::pair<std::string, int64_t>>& files) {
    srv.Route("GET", "/api/assets/" + id + "/content/",
              {Answer::Json(200, R"([{"id":"C-old","status":"pending","files":[]},{"id":"C-)" + id +
                                     R"(","status":"available","files":[]}])")});
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, size] : files) list.push_back({{"filename", name}, {"size", size}});
    SessionSpec spec{"tr-" + id, "http://s3.local", "bk", "p/" + id + "/", list, "eu-1", "AK", "SK", "ST"};
    std::lock_guard<std::mutex> g(mu_);
    sessions_["C-" + id] = SessionJSON(spec);
  }
  // An asset without an available version.
  void Pending(const std::string& id) {
    srv.Route("GET", "/api/assets/" + id + "/content/", {Answer::Json(200, R"([{"id":"C","status":"pending"}])")});
  }

  FakeServer srv;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> sessions_;
};

class AssetDownloadTest : public ::testing::Test {
 protected:
  CredentialLoader Loader() {
    std::string url = platform_.srv.Url();
    return [url](const Context&) {
      auth::Credentials c;
      c.access_token = "tok";
      c.token_type = "Bearer";
      c.expires_at = Time::Now().Add(std::chrono::hours(1));
      c.server_url = url;
      return Result<auth::Credentials>(c);
    };
  }

  ipc::AssetDownloadHook Hook() {
    return [this](const std::string& t, const std::string& a, const std::string& c, const std::string& dir) {
      std::lock_guard<std::mutex> g(manager_->mu);
      manager_->events.push_back("hook " + t + " " + a + " " + c + " " + dir);
      live_.insert(t);
      return ipc::AssetRegistration([this, t] { live_.erase(live_.find(t)); });
    };
  }

  Platform platform_;
  std::shared_ptr<StartLog> manager_ = std::make_shared<StartLog>();
  APIAssetExecutor exec_{manager_, Loader()};
  std::multiset<std::string> live_;  // registrations still in place
};

TEST_F(AssetDownloadTest, LatestAvailableVersionIsStartedUnderTheAbsoluteDestination) {
  platform_.Asset("A", {{"sub/data.csv", 10}, {"empty", 0}});
  ipc::AssetDownloadPayload req{"A", "out/dl", "", 0};
  auto got = exec_.Download(Context(), req, Hook());
  ASSERT_TRUE(got) << got.error().Message();

  const std::string dest = std::filesystem::current_path().string() + "/out/dl";
  EXPECT_EQ(nlohmann::json::parse(json::Encode(*got).value()),
            nlohmann::json({{"transfer_id", "tr-A"},
                            {"asset_id", "A"},
                            {"content_id", "C-A"},
                            {"total_bytes", 1010},
                            {"chunk_count", 7},
                            {"files",
                             {{{"filename", "sub/data.csv"}, {"size", 10}, {"local_path", dest + "/sub/data.csv"}},
                              {{"filename", "empty"}, {"size", 0}, {"local_path", dest + "/empty"}}}}}));
  auto sessions = platform_.srv.RequestsTo("/api/transfers/");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].body, R"({"content_id":"C-A","expires_in":86400,"origin":"system","type":"download"})");

  EXPECT_THAT(manager_->events, ElementsAre("hook tr-A A C-A out/dl", "start tr-A"));
  EXPECT_TRUE(live_.contains("tr-A"));
  ASSERT_EQ(manager_->started.size(), 1u);
  const ipc::TransferStartPayload& p = manager_->started[0];
  EXPECT_EQ(nlohmann::json::parse(json::Encode(p).value()),
            nlohmann::json({{"transfer_id", "tr-A"},
                            {"direction", "download"},
                            {"endpoint", "http://s3.local"},
                            {"bucket", "bk"},
                            {"region", "eu-1"},
                            {"prefix", "p/A/"},
                            {"backend", "s3"},
                            {"credentials", {{"access_key", "AK"}, {"secret_key", "SK"}, {"session_token", "ST"}}},
                            {"files",
                             {{{"path", dest + "/sub/data.csv"}, {"size", 10}, {"name", "sub/data.csv"}},
                              {{"path", dest + "/empty"}, {"size", 0}, {"name", "empty"}}}},
                            {"chunk_size_mb", 64}}));
  EXPECT_FALSE(p.on_complete);
  EXPECT_TRUE(p.completion_kind.empty());
  // Each file keeps the destination as its root, which the record above shows is never sent.
  for (const ipc::FileEntry& f : p.files) EXPECT_EQ(f.root, dest) << f.path;
}

TEST_F(AssetDownloadTest, NamedVersionAndFailuresBeforeTheStart) {
  platform_.Asset("A", {{"f", 1}});
  platform_.srv.Route("GET", "/api/assets/A/content/C-A/",
                      {Answer::Json(200, R"({"id":"C-A","status":"available","files":[]})")});
  platform_.srv.Route("GET", "/api/assets/A/content/C-gone/", {Answer::Json(404, "{}")});
  platform_.Asset("B", {{"ok", 1}, {"../../etc/passwd", 1}});
  platform_.Pending("P");

  ipc::AssetDownloadPayload named{"A", "/dl", "C-A", 8};
  auto got = exec_.Download(Context(), named, Hook());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->content_id, "C-A");
  EXPECT_EQ(manager_->started.at(0).chunk_size_mb, 8);
  EXPECT_TRUE(platform_.srv.RequestsTo("/api/assets/A/content/").empty());

  struct Case {
    ipc::AssetDownloadPayload req;
    std::string error;
  };
  manager_->refuse.insert("tr-A");
  const std::vector<Case> cases = {
      {{"A", "/dl", "C-gone", 0}, "get asset content: content C-gone not found for asset A"},
      {{"P", "/dl", "", 0}, "get latest content: no available content for asset P"},
      {{"B", "/dl", "", 0}, R"(filename "../../etc/passwd" escapes dest_dir)"},
      {{"A", "/dl", "", 0}, "start transfer: store is full"},
  };
  for (const Case& c : cases) {
    auto failed = exec_.Download(Context(), c.req, Hook());
    ASSERT_FALSE(failed) << c.error;
    EXPECT_EQ(failed.error().Message(), c.error);
  }
  EXPECT_EQ(manager_->started.size(), 1u);
  // Only the refused start got as far as a registration, and it was taken back.
  EXPECT_EQ(live_, (std::multiset<std::string>{"tr-A"}));
  EXPECT_EQ(manager_->events.back(), "start tr-A");
}

TEST_F(AssetDownloadTest, CollectionTreeIsMirroredAndEndsDespiteACycle) {
  // root: assets A, B (nothing available), D (writes A's file again);
  // children "../x" and "CON", "CON" leads back to root; "a/b" and "a_b"
  // share a directory, where E and F both write "same".
  RouteCollection(platform_.srv, "root", {"A", "B", "D"},
                  {{"k1", "../x"}, {"k2", "CON"}, {"k3", "a/b"}, {"k4", "a_b"}});
  RouteCollection(platform_.srv, "k1", {"G"}, {});
  RouteCollection(platform_.srv, "k2", {}, {{"root", "loop"}, {"k2", "self"}});
  RouteCollection(platform_.srv, "k3", {"E"}, {});
  RouteCollection(platform_.srv, "k4", {"F"}, {});
  platform_.Asset("A", {{"data.bin", 5}});
  platform_.Pending("B");
  platform_.Asset("D", {{"data.bin", 6}});
  platform_.Asset("G", {{"g.txt", 1}});
  platform_.Asset("E", {{"same", 1}});
  platform_.Asset("F", {{"same", 2}, {"other", 1}});

  ipc::CollectionDownloadPayload req{"root", "/dl", 0};
  auto got = exec_.CollectionDownload(Context(), req, Hook());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->collection_id, "root");
  EXPECT_EQ(got->asset_count, 3);
  EXPECT_EQ(got->failed_assets, (std::vector<std::string>{"B", "D", "F"}));
  ASSERT_EQ(got->transfers.size(), 3u);
  EXPECT_EQ(got->transfers[0].files.at(0).local_path, "/dl/data.bin");
  EXPECT_EQ(got->transfers[1].files.at(0).local_path, "/dl/.._x/g.txt");
  EXPECT_EQ(got->transfers[2].files.at(0).local_path, "/dl/a_b/same");
  EXPECT_THAT(manager_->events, ElementsAre("hook tr-A A C-A /dl", "start tr-A", "hook tr-G G C-G /dl/.._x",
                                            "start tr-G", "hook tr-E E C-E /dl/a_b", "start tr-E"));
  for (const auto& p : manager_->started) {
    EXPECT_EQ(p.chunk_size_mb, 64);
    // The request's destination, not the collection's directory, is each file's root.
    for (const ipc::FileEntry& f : p.files) EXPECT_EQ(f.root, "/dl") << f.path;
  }
  // Every collection was listed once, the cycle back to the root included.
  for (const std::string id : {"root", "k1", "k2", "k3", "k4"}) {
    EXPECT_EQ(platform_.srv.RequestsTo("/api/collections/" + id + "/assets/").size(), 1u) << id;
  }
}

TEST_F(AssetDownloadTest, CollectionWalkFailures) {
  RouteCollection(platform_.srv, "empty", {}, {});
  auto none = exec_.CollectionDownload(Context(), {"empty", "/dl", 0}, Hook());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(json::Encode(*none).value(), R"({"collection_id":"empty","asset_count":0,"transfers":null})");

  // A child that cannot be listed ends the walk before anything starts: the
  // whole tree is listed first, so no transfer runs that the error leaves unanswered.
  RouteCollection(platform_.srv, "top", {"A"}, {{"broken", "B"}});
  platform_.srv.Route("GET", "/api/collections/broken/assets/", {Answer::Json(404, "{}")});
  platform_.Asset("A", {{"a", 1}});
  auto broken = exec_.CollectionDownload(Context(), {"top", "/dl", 0}, Hook());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "list collection assets broken: collection broken not found");
  EXPECT_TRUE(manager_->events.empty()) << "nothing registered or started";

  platform_.srv.Route("GET", "/api/collections/noedges/assets/", {Answer::Json(200, "[]")});
  platform_.srv.Route("GET", "/api/collections/noedges/edges/", {Answer::Json(500, "boom")});
  auto edges = exec_.CollectionDownload(Context(), {"noedges", "/dl", 0}, Hook());
  ASSERT_FALSE(edges);
  EXPECT_THAT(edges.error().Message(), HasSubstr("list collection edges noedges: GET collection edges: HTTP 500"));
}

// A platform that never stops answering ends the walk with a failure that
// names the listing: asset pages with a fresh cursor each, a new child
// collection at every level, a level with more children than any tree.
// A tree as deep as the local paths allow is walked whole.
TEST_F(AssetDownloadTest, CollectionWalkEndsOnAPlatformWithoutEnd) {
  tv::testing::ScopedListingLimits limits({.pages = 5, .entries = 1000});
  const std::string title(200, 't');  // each level adds 201 bytes to the directory
  // Collection "d<n>" holds no asset and, below `depth`, one child "d<n+1>".
  auto chain = [&](const std::string& prefix, int depth) {
    platform_.srv.Handle("GET", tv::testing::PathMatch::Regex("/api/collections/" + prefix + "[0-9]+/assets/"),
                         [](const RecordedRequest&) { return Answer::Json(200, "[]"); });
    platform_.srv.Handle("GET", tv::testing::PathMatch::Regex("/api/collections/" + prefix + "[0-9]+/edges/"),
                         [prefix, depth, title](const RecordedRequest& r) {
                           const std::string path =
                               r.path.substr(std::string("/api/collections/").size() + prefix.size());
                           const int n = std::stoi(path);
                           if (n > 100) return Answer::Status(500, "followed past the bound");  // the test's own end
                           nlohmann::json edges = nlohmann::json::array();
                           if (depth < 0 || n < depth)
                             edges.push_back({{"id", prefix + std::to_string(n + 1)}, {"title", title}});
                           return Answer::Json(200, edges.dump());
                         });
  };
  chain("deep", 20);  // "/dl" and 20 levels: 4023 bytes
  chain("endless", -1);
  std::atomic<int> pages{0};
  platform_.srv.Handle("GET", "/api/collections/paging/assets/", [&](const RecordedRequest&) {
    if (pages.load() >= 100) return Answer::Status(500, "followed past the bound");  // the test's own end
    Answer a = Answer::Json(200, R"([{"id":"A","is_starred":false}])");
    a.headers.Set("X-Has-More", "true");
    a.headers.Set("X-Next-Cursor", "c" + std::to_string(++pages));
    return a;
  });
  nlohmann::json many = nlohmann::json::array();
  for (size_t i = 0; i < kMaxWalkCollections; ++i) many.push_back({{"id", "w" + std::to_string(i)}, {"title", "w"}});
  platform_.srv.Route("GET", "/api/collections/wide/assets/", {Answer::Json(200, "[]")});
  platform_.srv.Route("GET", "/api/collections/wide/edges/", {Answer::Json(200, many.dump())});

  auto deep = exec_.CollectionDownload(Context(), {"deep0", "/dl", 0}, Hook());
  ASSERT_TRUE(deep) << deep.error().Message();
  EXPECT_EQ(platform_.srv.RequestsTo("/api/collections/deep20/edges/").size(), 1u);

  struct Case {
    std::string root;
    std::string error;
  };
  const Case cases[] = {
      {"paging",
       "list collection assets paging: collection assets: the listing was stopped after 5 pages; the server still "
       "said more follow"},
      {"endless0",
       "the directory of collection endless21 has 4224 bytes, more than the 4095 of a local path (PATH_MAX)"},
      {"wide", "the collection tree of wide holds more than 10000 collections"},
  };
  for (const Case& c : cases) {
    auto got = exec_.CollectionDownload(Context(), {c.root, "/dl", 0}, Hook());
    ASSERT_FALSE(got) << c.root;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  EXPECT_EQ(pages.load(), 5);
  EXPECT_TRUE(platform_.srv.RequestsTo("/api/collections/endless22/edges/").empty());
  EXPECT_TRUE(platform_.srv.RequestsTo("/api/collections/w0/assets/").empty());
  EXPECT_TRUE(manager_->started.empty());
}

// A download whose acceptance would not fit the room its reply has is
// refused before anything starts; one whose acceptance fits is started and
// its reply fits. A collection download starts what its reply can list and
// lists the rest as not started.
TEST_F(AssetDownloadTest, WhatTheReplyCannotListIsNotStarted) {
  std::vector<std::pair<std::string, int64_t>> files;
  for (int i = 0; i < 50; ++i) files.push_back({fmt::format("file-{:04}-{}", i, std::string(40, 'x')), 1});
  platform_.Asset("W", files);
  auto unbounded = exec_.Download(Context(), {"W", "/dl", "", 0}, Hook());
  ASSERT_TRUE(unbounded) << unbounded.error().Message();
  const size_t reply = json::Encode(*unbounded).value().size();

  struct Case {
    std::string name;
    size_t room;
    bool started;
  };
  const Case cases[] = {
      {"one byte short of the reply", reply - 1, false},
      {"room for the reply at its widest numbers", reply + 2 * 20 + 1, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    manager_->started.clear();
    manager_->events.clear();
    ipc::AssetDownloadPayload req{"W", "/dl", "", 0};
    req.reply_room = tc.room;
    auto got = exec_.Download(Context(), req, Hook());
    if (tc.started) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_LE(json::Encode(*got).value().size(), tc.room);
      EXPECT_EQ(manager_->started.size(), 1u);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("the download's acceptance lists 50 files in "));
    EXPECT_THAT(got.error().Message(),
                ::testing::EndsWith(fmt::format(
                    " bytes, more than the {} bytes left for it in one reply; nothing was started", tc.room)));
    const CodedError* coded = As<CodedError>(got.error());
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->code(), "ERR_INVALID_INPUT");
    EXPECT_TRUE(manager_->events.empty()) << "nothing registered or started";
  }

  // Three assets, the last with a long file name: a room for the first two.
  RouteCollection(platform_.srv, "three", {"X1", "X2", "X3"}, {});
  platform_.Asset("X1", {{"a", 1}});
  platform_.Asset("X2", {{"b", 1}});
  platform_.Asset("X3", {{std::string(400, 'c'), 1}});
  auto all = exec_.CollectionDownload(Context(), {"three", "/dl", 0}, Hook());
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->transfers.size(), 3u);
  ipc::CollectionDownloadQueuedPayload two = *all;
  two.transfers.pop_back();
  two.asset_count = 2;
  two.failed_assets = {"X3"};
  ipc::CollectionDownloadPayload req{"three", "/dl", 0};
  req.reply_room = json::Encode(two).value().size() + 200;
  manager_->started.clear();
  RouteCollection(platform_.srv, "three", {"X1", "X2", "X3"}, {});
  auto bounded = exec_.CollectionDownload(Context(), req, Hook());
  ASSERT_TRUE(bounded) << bounded.error().Message() << " room " << req.reply_room;
  EXPECT_EQ(bounded->asset_count, 2);
  EXPECT_EQ(bounded->failed_assets, (std::vector<std::string>{"X3"}));
  EXPECT_EQ(manager_->started.size(), 2u);
  EXPECT_LE(json::Encode(*bounded).value().size(), req.reply_room);
}

// The bytes of `reply` written with its numbers at their widest.
size_t WidestSize(ipc::CollectionDownloadQueuedPayload reply) {
  reply.asset_count = std::numeric_limits<int64_t>::min();
  for (auto& t : reply.transfers) t.total_bytes = t.chunk_count = std::numeric_limits<int64_t>::min();
  return json::Encode(reply).value().size();
}

// A collection download answers every transfer it started: whatever its
// reply cannot list is not started and named in `failed_assets`, so that
// the answer holds every asset of the tree, the levels below included, and
// fits its room. Sent again, the same request answers the same, and each
// start is answered by the request that made it.
TEST_F(AssetDownloadTest, ACollectionDownloadAnswersEveryTransferItStarted) {
  // The first asset lists 30 files with long names (some 6 KB of
  // acceptance), 8 one-file assets follow, and a child collection holds 4
  // more (with "X", one whose file name is long).
  std::vector<std::pair<std::string, int64_t>> big;
  for (int i = 0; i < 30; ++i) big.push_back({fmt::format("f{:02}-{}", i, std::string(80, 'x')), 1});
  platform_.Asset("F", big);
  std::vector<std::string> top{"F"}, below, all{"F"};
  for (int i = 1; i <= 8; ++i) {
    top.push_back(fmt::format("S{}", i));
    platform_.Asset(top.back(), {{fmt::format("s{}.dat", i), 1}});
    all.push_back(top.back());
  }
  for (int i = 1; i <= 4; ++i) {
    below.push_back(fmt::format("T{}", i));
    platform_.Asset(below.back(), {{fmt::format("t{}.dat", i), 1}});
    all.push_back(below.back());
  }
  platform_.Asset("X", {{std::string(200, 'x'), 1}});
  // Listed afresh for each request: "root" holds `top` and a child "sub".
  auto route = [&](const std::string& root, bool with_x) {
    std::vector<std::string> sub = below;
    if (with_x) sub.push_back("X");
    RouteCollection(platform_.srv, root, top, {{root + "-sub", "sub"}});
    RouteCollection(platform_.srv, root + "-sub", sub, {});
  };
  auto unbounded = [&](const std::string& root, const std::vector<std::string>& assets) {
    RouteCollection(platform_.srv, root, assets, {});
    auto got = exec_.CollectionDownload(Context(), {root, "/dl", 0}, Hook());
    EXPECT_TRUE(got) << got.error().Message();
    return got ? WidestSize(*got) : 0;
  };
  // Rooms from replies of the same collection id length: the whole tree, the first asset alone, none.
  route("whol0", false);
  auto whole = exec_.CollectionDownload(Context(), {"whol0", "/dl", 0}, Hook());
  ASSERT_TRUE(whole) << whole.error().Message();
  ASSERT_TRUE(whole->failed_assets.empty());
  const size_t whole_room = WidestSize(*whole) + 48;
  const size_t first_room = unbounded("solo0", {"F"}) + 48;
  const size_t empty_room = unbounded("none0", {}) + 48;

  struct Case {
    std::string name;
    std::string root;
    bool with_x;
    size_t room;
    std::vector<std::string> not_started;  // in walk order
  };
  const Case cases[] = {
      {"a tree just under the room is queued whole", "whol1", false, whole_room, {}},
      {"one asset past it is named as not started", "past1", true, whole_room, {"X"}},
      {"a first asset that fills the room leaves it to the others", "near1", false, first_room, {"F"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> tree = all;
    if (tc.with_x) tree.push_back("X");
    ipc::CollectionDownloadQueuedPayload first;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first request" : "the same again");
      manager_->started.clear();
      manager_->events.clear();
      live_.clear();
      route(tc.root, tc.with_x);
      ipc::CollectionDownloadPayload req{tc.root, "/dl", 0};
      req.reply_room = tc.room;
      auto got = exec_.CollectionDownload(Context(), req, Hook());
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_LE(WidestSize(*got), tc.room);
      EXPECT_EQ(got->failed_assets, tc.not_started);
      // Every asset of the tree is answered once, started or not, and every start is answered.
      std::vector<std::string> started;
      for (const auto& t : got->transfers) started.push_back(t.asset_id);
      std::vector<std::string> answered = started;
      answered.insert(answered.end(), got->failed_assets.begin(), got->failed_assets.end());
      EXPECT_THAT(answered, ::testing::UnorderedElementsAreArray(tree));
      EXPECT_EQ(got->asset_count, static_cast<int64_t>(got->transfers.size()));
      std::vector<std::string> starts;
      for (const auto& p : manager_->started) starts.push_back(p.transfer_id.substr(3));  // "tr-<asset>"
      EXPECT_EQ(starts, started);
      EXPECT_EQ(live_.size(), started.size()) << "every start registered";
      if (round == 0) {
        first = *got;
      } else {
        EXPECT_EQ(json::Encode(*got).value(), json::Encode(first).value());
      }
    }
  }

  // A room that cannot hold even the ids of the tree is refused before
  // anything starts, as soon as the walk has listed more than it can name.
  manager_->events.clear();
  route("tiny1", false);
  ipc::CollectionDownloadPayload req{"tiny1", "/dl", 0};
  req.reply_room = empty_room;
  auto refused = exec_.CollectionDownload(Context(), req, Hook());
  ASSERT_FALSE(refused);
  EXPECT_THAT(
      refused.error().Message(),
      ::testing::StartsWith("the reply cannot name the assets of the collection in one frame: the ids of its first "));
  EXPECT_THAT(
      refused.error().Message(),
      ::testing::EndsWith(fmt::format(
          " take more than the {} bytes of room; nothing was started; download the collection in parts", empty_room)));
  EXPECT_TRUE(platform_.srv.RequestsTo("/api/collections/tiny1-sub/assets/").empty());
  const CodedError* coded = As<CodedError>(refused.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code(), "ERR_INVALID_INPUT");
  EXPECT_TRUE(manager_->events.empty()) << "nothing registered or started";
}

}  // namespace
}  // namespace tv::daemon
