// The daemon's storage backend for a session without a region: the region
// comes from the default configuration chain, and when none names one the
// transfer fails at once with the missing-region message. Against the
// S3-protocol server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/wiring.h"
#include "db/sqlite_db.h"
#include "storage/s3_error.h"
#include "support/moto_server.h"
#include "support/temp_env.h"
#include "transfer/harness.h"
#include "transfer/manager.h"

namespace tv::daemon {
namespace {

using tv::testing::MotoServer;
using tv::testing::ScopedEnv;
using tv::testing::TempDir;
using tv::testing::TempHome;
using namespace tv::transfer::testing;

// The test compares the failed event's message with this text as a whole, so a changed word in the
// product must be changed here too.
constexpr const char* kRegionMessage =
    "No AWS region configured. Set TOLVENAR_REGION or include it in the endpoint URL.";

class RegionChainTest : public ::testing::Test {
 protected:
  // Each test begins here with the same bucket name. A failed assertion in SetUp makes gtest skip
  // the test body, so endpoint_ is set whenever a body runs.
  void SetUp() override {
    auto server = MotoServer::Shared();
    ASSERT_TRUE(server) << server.error().Message();
    endpoint_ = (*server)->endpoint();
    ASSERT_TRUE((*server)->CreateBucket(kBucket));
  }

  static constexpr const char* kBucket = "tv-region-chain";
  std::string endpoint_;
  // The default config file is looked up below this directory: the "~/.aws/config" case writes to
  // home_.home() and expects the backend to find the region there.
  TempHome home_;
  // No source names a region unless a test sets one.
  ScopedEnv region_{"AWS_REGION", std::nullopt};
  ScopedEnv default_region_{"AWS_DEFAULT_REGION", std::nullopt};
  // With this unset the chain falls back to ~/.aws/config, which lies in home_ and does not exist
  // until a case writes it.
  ScopedEnv config_file_{"AWS_CONFIG_FILE", std::nullopt};
  ScopedEnv profile_{"AWS_PROFILE", std::nullopt};
};

// Each source alone, the others naming nothing: without the chain, every
// case would fail with the missing-region error.
TEST_F(RegionChainTest, EachSourceAloneLetsTheBackendWork) {
  TempDir dir;
  // Only the profile "lab" names a region in this file.
  const std::string file = dir.WriteFile("config", "[default]\noutput = json\n[profile lab]\nregion = eu-central-1\n").string();
  // The variables in env are set on top of the fixture's, which name nothing, so a case has just
  // the sources it lists.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string home_config;  // written to ~/.aws/config when not empty
  } cases[] = {
      {"AWS_REGION", {{"AWS_REGION", "eu-west-1"}}, ""},
      {"AWS_DEFAULT_REGION", {{"AWS_DEFAULT_REGION", "ap-southeast-2"}}, ""},
      {"AWS_CONFIG_FILE in AWS_PROFILE", {{"AWS_CONFIG_FILE", file}, {"AWS_PROFILE", "lab"}}, ""},
      {"~/.aws/config", {}, "[default]\nregion = us-west-2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The guards live for one pass of the loop, so a case's variables are gone before the next
    // begins. Holding them by pointer lets the vector grow without moving a guard.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<ScopedEnv>(name, value));
    const std::filesystem::path home_config = home_.home() / ".aws" / "config";
    // Removing a file that does not exist is no error, so this also works on the first pass.
    std::filesystem::remove(home_config);
    if (!c.home_config.empty()) {
      std::filesystem::create_directories(home_config.parent_path());
      // The temporary stream is closed at the end of this statement, so the text is in the file
      // before the backend reads it.
      std::ofstream(home_config) << c.home_config;
    }
    auto backend = storageBackendFactory(Context(), "s3", endpoint_, "", {"testing", "testing", ""});
    ASSERT_TRUE(backend) << backend.error().Message();
    auto id = (*backend)->StartUpload(Context(), kBucket, "chain/k");
    ASSERT_TRUE(id) << id.error().Message();
    // The upload is ended again so that no case leaves an open one on the server.
    EXPECT_TRUE((*backend)->AbortUpload(Context(), kBucket, "chain/k", *id));
  }
  // The named file's default profile names none.
  ScopedEnv only_file("AWS_CONFIG_FILE", file);
  // The last case's ~/.aws/config is still there and names us-west-2, so the failure below also
  // shows that AWS_CONFIG_FILE replaces that file and is not merged with it. AWS_PROFILE went with
  // its case, so "lab" is not consulted.
  auto backend = storageBackendFactory(Context(), "s3", endpoint_, "", {"testing", "testing", ""});
  ASSERT_TRUE(backend);
  auto id = (*backend)->StartUpload(Context(), kBucket, "chain/k");
  ASSERT_FALSE(id);
  EXPECT_TRUE(Is(id.error(), storage::ErrMissingRegion())) << id.error().Message();
}

TEST_F(RegionChainTest, NoRegionAnywhereFailsTheTransferAtOnce) {
  // Building the backend succeeds without a region; the error comes with the first call that needs
  // one.
  auto backend = storageBackendFactory(Context(), "s3", endpoint_, "", {"testing", "testing", ""});
  ASSERT_TRUE(backend) << backend.error().Message();
  auto id = (*backend)->StartUpload(Context(), kBucket, "k");
  ASSERT_FALSE(id);
  EXPECT_TRUE(Is(id.error(), storage::ErrMissingRegion())) << id.error().Message();
  EXPECT_NE(id.error().Message().find("A region must be set"), std::string::npos) << id.error().Message();

  TempDir dir;
  auto db = db::SqliteDB::Open((dir.path() / "transfers.db").string());
  ASSERT_TRUE(db);
  EventLog events;
  RecordingSleeper sleeper;
  transfer::ManagerOptions opts;
  opts.worker.sleep = sleeper.AsSleeper();
  // Declared after the store, the event log and the sleeper, the manager is destroyed before them
  // and can use them until its end.
  auto m = transfer::NewManager(db->get(), storageBackendFactory, events.queue(), opts);
  transfer::StartRequest up;
  up.transfer_id = "no-region";
  up.direction = transfer::Direction::kUpload;
  up.endpoint = endpoint_;
  up.bucket = kBucket;
  up.prefix = "run/";
  up.backend = "s3";
  up.credentials = {"testing", "testing", ""};
  const std::string content = Pattern(4096);
  up.files.push_back({dir.WriteFile("src", content).string(), static_cast<int64_t>(content.size()), "f"});
  // Start accepts the request, as the region is not checked here; the failure arrives later as an
  // event.
  auto accepted = m->Start(Context(), up);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  ASSERT_TRUE(events.WaitTerminal("no-region", std::chrono::seconds(60)));
  auto failed = events.Of("transfer.failed", "no-region");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).message, kRegionMessage);
  // No recorded wait means that no retry was scheduled, and no "transfer.error" event means that
  // none was announced: the missing region counts as final.
  EXPECT_TRUE(sleeper.waits().empty());
  EXPECT_TRUE(events.Of("transfer.error", "no-region").empty());
}

}  // namespace
}  // namespace tv::daemon
