// End-to-end transfers through the manager against a real S3-protocol server.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/blake3.h"
#include "db/sqlite_db.h"
#include "support/moto_server.h"
#include "support/temp_env.h"
#include "transfer/harness.h"
#include "transfer/manager.h"

namespace tv::transfer {
namespace {

using tv::testing::MotoServer;
using tv::testing::TempDir;
using namespace tv::transfer::testing;

TEST(MotoTransferTest, MultiFileUploadThenDownloadIsByteIdentical) {
  auto server = MotoServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)->CreateBucket("tv-transfer"));
  TempDir dir;
  auto db = db::SqliteDB::Open((dir.path() / "transfers.db").string());
  ASSERT_TRUE(db);
  EventLog events;
  tv::testing::AnyPartSize any_part_size;
  ManagerOptions opts;
  opts.default_chunk_size = 4 * MotoServer::kMinPartSize;  // several parts per file
  auto m = NewManager(db->get(), S3Factory(), events.queue(), opts);

  const std::vector<std::string> contents = {Pattern(5 * 4096 + 77, 1), Pattern(4096, 2), Pattern(3 * 4096 + 1, 3)};
  transfer::StartRequest up;
  up.transfer_id = "moto-up";
  up.direction = Direction::kUpload;
  up.endpoint = (*server)->endpoint();
  up.bucket = "tv-transfer";
  up.region = "us-east-1";
  up.prefix = "run/";
  up.backend = "s3";
  up.credentials = {"testing", "testing", ""};
  for (size_t i = 0; i < contents.size(); ++i) {
    auto path = dir.WriteFile("src" + std::to_string(i), contents[i]);
    up.files.push_back({path.string(), static_cast<int64_t>(contents[i].size()), "f" + std::to_string(i)});
  }
  auto accepted = m->Start(Context(), up);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->chunk_count, 6 + 1 + 4);
  ASSERT_TRUE(events.WaitTerminal("moto-up", std::chrono::seconds(60)));
  ASSERT_EQ(events.Of("transfer.complete", "moto-up").size(), 1u);
  auto uploaded = events.Of("transfer.file_complete", "moto-up");
  ASSERT_EQ(uploaded.size(), 3u);

  transfer::StartRequest down = up;
  down.transfer_id = "moto-down";
  down.direction = Direction::kDownload;
  for (size_t i = 0; i < contents.size(); ++i) {
    down.files[i] = {(dir.path() / "out" / ("f" + std::to_string(i))).string(), 0, ""};  // sizes looked up
  }
  accepted = m->Start(Context(), down);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->total_bytes, static_cast<int64_t>(contents[0].size() + contents[1].size() + contents[2].size()));
  ASSERT_TRUE(events.WaitTerminal("moto-down", std::chrono::seconds(60)));
  ASSERT_EQ(events.Of("transfer.complete", "moto-down").size(), 1u);
  auto downloaded = events.Of("transfer.file_complete", "moto-down");
  ASSERT_EQ(downloaded.size(), 3u);
  for (size_t i = 0; i < contents.size(); ++i) {
    std::ifstream in(down.files[i].path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, contents[i]) << i;
    const std::string want = "blake3:" + Blake3Hex(contents[i]);
    EXPECT_EQ(Payload<transfer::CompletedFile>(uploaded[i]).checksum, want);
    EXPECT_EQ(Payload<transfer::CompletedFile>(downloaded[i]).checksum, want);
  }
}

}  // namespace
}  // namespace tv::transfer
