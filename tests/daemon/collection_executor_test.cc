// The collection executor in process: layer names and checksums, the
// manifest listing's checks, and the order of a sync's last events.

#include "daemon/collection_executor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "support/fake_server.h"
#include "support/listing_limits.h"
#include "support/temp_env.h"

namespace tv::daemon {
namespace {

using namespace std::chrono_literals;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::RecordedRequest;
using tv::testing::TempDir;

// Checks the executor inside the test process. The first two tests feed tables of inputs to free
// functions that need no server. The fixture tests run an executor whose credentials callback
// points at a scripted HTTP server, so the pages that server returns decide each outcome. The
// manifest test keeps replacing the answers on one path and compares exact error texts, while the
// sync test starts a second sync from inside the first one's event callback.
const std::string kCollection = "0b8e2f4c-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
const std::string kManifestPath = "/api/collections/" + kCollection + "/cache-manifest/";

// Backslashes separate elements just as slashes do, a trailing slash is dropped and outer dots are
// trimmed. A run of other characters becomes one underscore: in the accented case "ï" and the
// space after it give a single "_". Input with nothing usable left falls back to
// "environment-spec", but a lone "/" gives "_".
TEST(SafeLayerName, KeepsTheLastElementInPortableCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"env/base image.tar", "base_image.tar"},
      {"..", "environment-spec"},
      {"", "environment-spec"},
      {"a\\b\\c.zip", "c.zip"},
      {"dir/", "dir"},
      {"..hidden.", "hidden"},
      {"ünï cødé!!.whl", "_n_c_d_.whl"},
      {"/", "_"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeLayerName(in), want) << in;
}

// The algorithm may come from its own field or from a prefix on the checksum. A prefix fills an
// empty field, and if both are present they must agree. Case and surrounding blanks do not matter.
TEST(EnvironmentLayerChecksum, NamesAndDigestsAreChecked) {
  // Uppercase on purpose of the comparison below: the expected digest is 64 lowercase letters, so
  // a digest passed through unchanged would fail.
  const std::string hex(64, 'A');
  struct Case {
    std::string algorithm, checksum;
    std::string want_algorithm;  // empty: fails with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "SHA256:" + hex, "sha256", ""},
      {" Blake3 ", " " + hex + " ", "blake3", ""},
      {"blake3", "SHA256:" + hex, "",
       "checksum algorithm mismatch: descriptor says \"blake3\" but checksum says \"sha256\""},
      {"md5", hex, "", "unsupported checksum algorithm \"md5\""},
      {"", hex, "", "unsupported checksum algorithm \"\""},
      {"sha256", hex.substr(1), "", "environment layer checksum must be a 64-character hexadecimal digest"},
      {"sha256", hex.substr(1) + "g", "", "environment layer checksum must be a 64-character hexadecimal digest"},
  };
  for (const Case& c : cases) {
    api::EnvironmentLayer layer;
    layer.checksum_algorithm = c.algorithm;
    layer.checksum = c.checksum;
    auto got = environmentLayerChecksum(layer);
    if (c.want_algorithm.empty()) {
      // Stops the test here on an unexpected success, since the next line reads the error, which
      // exists only on failure.
      ASSERT_FALSE(got) << c.checksum;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->algorithm, c.want_algorithm);
      EXPECT_EQ(got->digest, std::string(64, 'a'));
    }
  }
}

class CollectionExecutorTest : public ::testing::Test {
 protected:
  // The lambda captures the fixture before srv_ is constructed, as exec_ is declared first. It
  // reads the server's address only when called, so it must not run until the fixture is complete.
  APICollectionExecutor exec_{[this](const Context&) -> Result<auth::Credentials> {
    auth::Credentials c;
    c.access_token = "tok";
    c.token_type = "Bearer";
    c.expires_at = Time::Now().Add(std::chrono::hours(1));
    c.server_url = srv_.Url();
    return c;
  }};
  FakeServer srv_;
  TempDir dir_;
};

TEST_F(CollectionExecutorTest, ManifestListingChecksItsPages) {
  // Every page carries one identical external entry, whatever total it declares, so a case can
  // make the declared count disagree with the entries received.
  auto page = [](int total, bool more, const char* cursor, const char* snapshot = "2026-01-01T00:00:00Z") {
    nlohmann::json p = {{"results", {{{"entry_id", "e"}, {"relative_path", "p"}, {"external", true}}}},
                        {"has_more", more},
                        {"snapshot_at", snapshot},
                        {"total_files", total},
                        {"total_bytes", 0}};
    // A null pointer becomes JSON null, meaning no cursor, while "" stays an empty string. The two
    // are different cases for the listing's checks.
    p["next_cursor"] = cursor == nullptr ? nlohmann::json() : nlohmann::json(cursor);
    return Answer::Json(200, p.dump());
  };
  struct Case {
    std::vector<Answer> pages;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{page(-1, false, nullptr)}, "manifest totals must not be negative"},
      {{page(2, true, "c1"), page(2, true, "c1")}, "manifest cursor did not advance"},
      {{page(2, true, "")}, "manifest cursor did not advance"},
      {{page(2, true, "c1"), page(2, false, nullptr, "2026-01-01T00:00:01Z")},
       "manifest snapshot or totals changed between pages"},
      {{page(3, true, "c1"), page(3, false, nullptr)}, "manifest file count mismatch: received 2 want 3"},
      // More entries than declared: refused before the next page is asked for.
      {{page(1, true, "c1"), page(1, true, "c2"), Answer::Status(500, "asked again")},
       "manifest file count mismatch: received 2 want 1"},
  };
  for (const Case& c : cases) {
    // Each case scripts the same path anew, so its pages start from its own first answer.
    srv_.Route("GET", kManifestPath, c.pages);
    auto got = exec_.Manifest(Context(), ipc::CollectionManifestPayload{kCollection});
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  {
    // Empty pages, each with a fresh cursor: followed up to the page bound.
    tv::testing::ScopedListingLimits limits({.pages = 5, .entries = 100});
    std::atomic<int> served{0};
    srv_.Handle("GET", kManifestPath, [&](const RecordedRequest&) {
      if (++served > 50) return Answer::Status(500, "followed past the bound");  // the test's own end
      nlohmann::json p = {{"results", nlohmann::json::array()},
                          {"has_more", true},
                          {"next_cursor", "c" + std::to_string(served.load())},
                          {"snapshot_at", "2026-01-01T00:00:00Z"},
                          {"total_files", 1},
                          {"total_bytes", 0}};
      return Answer::Json(200, p.dump());
    });
    auto got = exec_.Manifest(Context(), ipc::CollectionManifestPayload{kCollection});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "manifest: the listing was stopped after 5 pages; the server still said more follow");
    // Each page held no entries and a new cursor, so neither the count nor the cursor check could
    // end the walk; exactly five requests show the page bound did.
    EXPECT_EQ(served.load(), 5);
  }
  {
    // Bounded by the count it declares, not by the entries a listing keeps:
    // three entries past an entry bound of one are listed, a fourth declared
    // past the declared bound is refused on the first page.
    tv::testing::ScopedListingLimits limits({.pages = 5, .entries = 1, .declared = 3});
    srv_.Route("GET", kManifestPath, {page(3, true, "c1"), page(3, true, "c2"), page(3, false, nullptr)});
    auto at_bound = exec_.Manifest(Context(), ipc::CollectionManifestPayload{kCollection});
    ASSERT_TRUE(at_bound) << at_bound.error().Message();
    EXPECT_EQ(at_bound->files.size(), 3u);

    srv_.Route("GET", kManifestPath, {page(4, true, "c1"), Answer::Status(500, "asked again")});
    // Earlier cases already asked for this path, so the check below compares the growth in
    // requests with one, not the total.
    const size_t asked = srv_.RequestsTo(kManifestPath).size();
    auto over = exec_.Manifest(Context(), ipc::CollectionManifestPayload{kCollection});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Message(),
              "manifest: the listing declares 4 entries, more than the 3 one walk can hold; split the collection into "
              "smaller ones to list it");
    EXPECT_EQ(srv_.RequestsTo(kManifestPath).size(), asked + 1);
  }
  // The second snapshot is written with a +02:00 offset but is the same instant as midnight UTC,
  // so it must be accepted; the case one second later above is refused.
  srv_.Route("GET", kManifestPath, {page(2, true, "c1"), page(2, false, nullptr, "2026-01-01T02:00:00+02:00")});
  auto ok = exec_.Manifest(Context(), ipc::CollectionManifestPayload{kCollection});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->files.size(), 2u);
  EXPECT_FALSE(ok->files[0].downloadable);
  // The last request must carry the cursor from the first page together with the page size.
  EXPECT_EQ(srv_.RequestsTo(kManifestPath).back().query, "cursor=c1&page_size=500");
}

TEST_F(CollectionExecutorTest, CompletionIsSentOnceTheDestinationIsFree) {
  srv_.Route("GET", kManifestPath,
             {Answer::Json(200, R"({"results":[],"has_more":false,"snapshot_at":"2026-01-01T00:00:00Z",
                                   "total_files":0,"total_bytes":0})")});
  ipc::CollectionSyncPayload req{kCollection, (dir_.path() / "d").string(), false, true, std::nullopt};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // Empty until a completion has been seen, which keeps "not finished yet" apart from "the next
  // sync was refused".
  std::optional<bool> next_accepted;
  // Runs the follow-up sync before taking mu, so the lock is not held across a call into the
  // executor. The follow-up gets a null callback, so its own completion does not come back here
  // and start yet another sync.
  ipc::EmitFunc emit = [&](ipc::Event ev) {
    bool accepted = false;
    if (ev.type == "collection.sync_complete") {
      // A console that starts the next sync of this destination as soon as
      // it hears of the completion.
      auto next = exec_.Sync(Context(), req, nullptr);
      accepted = next.has_value();
    }
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(ev.type);
    if (ev.type == "collection.sync_complete" && !next_accepted) next_accepted = accepted;
    cv.notify_all();
  };
  auto queued = exec_.Sync(Context(), req, emit);
  ASSERT_TRUE(queued) << queued.error().Message();
  std::unique_lock<std::mutex> lk(mu);
  // The predicate is checked under mu, so a completion that arrives before the wait begins is not
  // missed. The lock is held again afterwards, which makes reading next_accepted and seen below
  // free of races.
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return next_accepted.has_value(); }));
  EXPECT_TRUE(*next_accepted);
  EXPECT_THAT(seen, ::testing::ElementsAre("collection.sync_complete"));  // a dry run reports no progress
}

}  // namespace
}  // namespace tv::daemon
