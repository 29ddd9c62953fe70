// End-to-end transfers through the manager against a real S3-protocol server.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/blake3.h"
#include "db/sqlite_db.h"
#include "storage/multipart.h"
#include "support/moto_server.h"
#include "support/temp_env.h"
#include "transfer/harness.h"
#include "transfer/manager.h"

namespace tv::transfer {
namespace {

using tv::testing::MotoServer;
using tv::testing::TempDir;
using namespace tv::transfer::testing;

// Reads the raw bytes with no newline translation or whitespace skipping, so sizes and contents
// can be compared exactly. A file that cannot be opened gives an empty string instead of an error,
// which then fails the comparison with any non-empty content.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Uploads three files, then downloads the same objects to new paths, and compares both the bytes
// on disk and the checksums that the two transfers report. The sizes cover a short last chunk, a
// file of exactly one chunk, and a last chunk of a single byte.
TEST(MotoTransferTest, MultiFileUploadThenDownloadIsByteIdentical) {
  auto server = MotoServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)->CreateBucket("tv-transfer"));
  TempDir dir;
  // The manager gets a plain pointer to this database, so the database is declared first and is
  // destroyed after the manager.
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
    // The third field is the object's name below the prefix, so the first file is stored as
    // run/f0.
    up.files.push_back({path.string(), static_cast<int64_t>(contents[i].size()), "f" + std::to_string(i)});
  }
  auto accepted = m->Start(Context(), up);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  // With chunks of 4096 bytes, 20557 bytes make five full chunks and a tail of 77, 4096 bytes make
  // exactly one, and 12289 bytes make three and a tail of one byte.
  EXPECT_EQ(accepted->chunk_count, 6 + 1 + 4);
  ASSERT_TRUE(events.WaitTerminal("moto-up", std::chrono::seconds(60)));
  // A failed transfer also ends the wait above, so success has to be checked separately.
  ASSERT_EQ(events.Of("transfer.complete", "moto-up").size(), 1u);
  auto uploaded = events.Of("transfer.file_complete", "moto-up");
  ASSERT_EQ(uploaded.size(), 3u);

  // The copy keeps the endpoint, bucket, prefix and credentials. Each file entry is replaced
  // below, because the copied ones still point at the upload's source files.
  transfer::StartRequest down = up;
  down.transfer_id = "moto-down";
  down.direction = Direction::kDownload;
  for (size_t i = 0; i < contents.size(); ++i) {
    // The local base names f0, f1 and f2 repeat the names used for the upload. Nothing in the test
    // creates the out directory, so the download has to.
    down.files[i] = {(dir.path() / "out" / ("f" + std::to_string(i))).string(), 0, ""};  // sizes looked up
  }
  accepted = m->Start(Context(), down);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  // The request gave every size as 0, so this sum, 36942 bytes, can only come from what the store
  // reports.
  EXPECT_EQ(accepted->total_bytes, static_cast<int64_t>(contents[0].size() + contents[1].size() + contents[2].size()));
  ASSERT_TRUE(events.WaitTerminal("moto-down", std::chrono::seconds(60)));
  ASSERT_EQ(events.Of("transfer.complete", "moto-down").size(), 1u);
  auto downloaded = events.Of("transfer.file_complete", "moto-down");
  ASSERT_EQ(downloaded.size(), 3u);
  // The i-th event is paired with the i-th file, so these checks depend on the completion events
  // being listed in file order. Both directions must report the hash of the original content.
  for (size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(ReadAll(down.files[i].path), contents[i]) << i;
    const std::string want = "blake3:" + Blake3Hex(contents[i]);
    EXPECT_EQ(Payload<transfer::CompletedFile>(uploaded[i]).checksum, want);
    EXPECT_EQ(Payload<transfer::CompletedFile>(downloaded[i]).checksum, want);
  }
}

// A download paused partway, the object overwritten with another version
// of the same size, then resumed: by the same daemon, or by a daemon started
// afresh that takes the transfer over from the store. The resumed ranges
// must not come from the new version: the file fails instead of being
// stitched together from both. Resumed without an overwrite, the same
// transfer completes byte for byte.
TEST(MotoTransferTest, AResumedDownloadNeverMixesTwoVersionsOfTheObject) {
  auto server = MotoServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)->CreateBucket("tv-versions"));
  // This client writes to the bucket directly, so the manager is not told when an object is
  // replaced.
  storage::S3Client client({{"testing", "testing", ""}, "us-east-1", (*server)->endpoint(), true});
  constexpr int64_t kChunk = 4096;
  // Both versions are 163840 bytes, or 40 chunks, so a size check alone could not tell them apart.
  const std::string v1 = Pattern(40 * kChunk, 1), v2 = Pattern(40 * kChunk, 2);

  struct Case {
    std::string name;
    bool overwrite;
    bool restart;
    bool unpinned;  // the stored rows keep no version, as those of a release that kept none
  };
  const Case cases[] = {
      {"overwritten-while-paused", true, false, false},
      {"overwritten-across-a-restart", true, true, false},
      {"restarted-unchanged", false, true, false},
      // Nothing tells which version the stored chunks are of: they are all
      // fetched again, and the file is the new version whole.
      {"unpinned-overwritten-across-a-restart", true, true, true},
  };
  // Each case has its own object key, directory and database, so the state left by one cannot
  // affect the next. Only the server and bucket are shared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "v/" + c.name;
    ASSERT_TRUE(client.PutObject(Context(), "tv-versions", key, http::BodySource::FromView(v1)));
    TempDir dir;
    auto db = db::SqliteDB::Open((dir.path() / "transfers.db").string());
    ASSERT_TRUE(db);
    EventLog events;
    ManagerOptions opts;
    opts.default_chunk_size = kChunk;
    Gate store;  // holds the first ranges until the pause is asked for
    // The hook runs inside the manager's backend calls and blocks them on the gate. It captures
    // the gate by reference, so the gate has to outlive this manager.
    auto m = NewManager(db->get(), S3Factory([&](auto inner) {
                          return std::make_shared<HookedBackend>(inner, [&](const Context& ctx) { store.Wait(ctx); });
                        }),
                        events.queue(), opts);
    transfer::StartRequest req;
    req.transfer_id = c.name;
    req.direction = Direction::kDownload;
    req.endpoint = (*server)->endpoint();
    req.bucket = "tv-versions";
    req.region = "us-east-1";
    req.prefix = "v/";
    req.backend = "s3";
    req.credentials = {"testing", "testing", ""};
    const std::string dst = (dir.path() / "out.bin").string();
    req.files = {{dst, static_cast<int64_t>(v1.size()), c.name}};
    ASSERT_TRUE(m->Start(Context(), req));
    // The order of these steps is what leaves the download half done. Ten calls are held at the
    // gate, the pause is requested while they wait, and only then are they let go. Opening the
    // gate before the pause could let all 40 chunks finish.
    ASSERT_TRUE(store.AwaitArrivals(10));
    ASSERT_TRUE(m->Pause(c.name));
    store.Open();
    ASSERT_TRUE(events.WaitFor("transfer.paused", c.name));
    int done = 0;
    auto chunks = (*db)->ListChunks(c.name);
    ASSERT_TRUE(chunks);
    for (const db::Chunk& ch : *chunks) done += ch.status == "complete";
    // With no chunk stored there would be nothing of the first version to mix in, and with all 40
    // stored the resume would have nothing left to fetch. Either way the case would prove nothing.
    ASSERT_GT(done, 0);
    ASSERT_LT(done, 40);

    if (c.overwrite) {
      ASSERT_TRUE(client.PutObject(Context(), "tv-versions", key, http::BodySource::FromView(v2)));
    }
    if (c.restart) {
      // The old manager is destroyed before the row is edited and the new manager is built, so two
      // managers never work on the same database. The stored ETag of file 0 is cleared before
      // Recover, so that the new manager finds the row without a version.
      m.reset();
      if (c.unpinned) ASSERT_TRUE((*db)->UpdateFileObjectETag(c.name, 0, ""));
      m = NewManager(db->get(), S3Factory(), events.queue(), opts);
      ASSERT_TRUE(m->Recover());
    }
    ASSERT_TRUE(m->Resume(Context(), c.name, storage::Credentials{"testing", "testing", ""}));
    ASSERT_TRUE(events.WaitTerminal(c.name, std::chrono::seconds(60)));
    // Two cases complete: the unchanged object gives v1, and the overwritten one without a stored
    // version gives v2. The other two overwrite cases have to fail and go on to the checks below
    // the continue.
    if (!c.overwrite || c.unpinned) {
      const std::string& want = c.overwrite ? v2 : v1;
      ASSERT_EQ(events.Of("transfer.complete", c.name).size(), 1u);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 163840-byte strings, as
      // EXPECT_EQ would.
      EXPECT_TRUE(ReadAll(dst) == want) << "the file differs from the object";
      auto files = events.Of("transfer.file_complete", c.name);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(Payload<transfer::CompletedFile>(files[0]).checksum, "blake3:" + Blake3Hex(want));
      continue;
    }
    auto failed = events.Of("transfer.failed", c.name);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).code, "storage_error");
    EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).message,
              "The object " + key + " changed in the store during the download; start the download again");
    EXPECT_TRUE(events.Of("transfer.error", c.name).empty());  // not retried
    EXPECT_TRUE(events.Of("transfer.complete", c.name).empty());
    EXPECT_TRUE(events.Of("transfer.file_complete", c.name).empty());
    // The stored row must agree with the events: a file that failed this way is not recorded as
    // complete.
    EXPECT_NE((*db)->GetTransferFiles(c.name)->at(0).status, "complete");
  }
}

// An upload planned, and partly sent, by a release that cut smaller parts
// than the store takes: its resume fails at once, with the message that
// names the plan's part size and the store's smallest, sends no part and
// aborts the open multipart upload. A store that takes such parts (and this
// process told so) lets the same resume complete.
TEST(MotoTransferTest, AStoredPlanOfPartsBelowTheStoresSmallestFailsItsResumeAtOnce) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    bool real_minimum;  // a server with the real store's smallest part, and this process at its default
  };
  const Case cases[] = {{"real-minimum", true}, {"small-parts-store", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw pointer serves both branches, while own holds a server only when the case starts
    // one. These and the environment override are declared at loop level, so they last until the
    // manager built further down is gone.
    std::unique_ptr<MotoServer> own;
    MotoServer* server = nullptr;
    std::optional<tv::testing::ScopedEnv> min_part;
    if (c.real_minimum) {
      auto started = MotoServer::Start(MotoServer::kRealMinPartSize);
      ASSERT_TRUE(started) << started.error().Message();
      own = std::move(*started);
      server = own.get();
      min_part.emplace(storage::kMinPartSizeEnv, std::nullopt);
    } else {
      auto shared = MotoServer::Shared();
      ASSERT_TRUE(shared) << shared.error().Message();
      server = *shared;
      min_part.emplace(storage::kMinPartSizeEnv, "1");
    }
    const std::string bucket = "tv-old-plan-" + c.name;
    ASSERT_TRUE(server->CreateBucket(bucket));
    storage::S3Client client({{"testing", "testing", ""}, "us-east-1", server->endpoint(), true});
    TempDir dir;
    // At 5255225 bytes, the file cuts into two chunks of 2 MiB and a last one of 1060921 bytes.
    const std::string content = Pattern(5 * kMiB + 12345, 4);
    const std::string src = dir.WriteFile("big.bin", content).string();

    // The plan as the older release stored it: chunks of 2 MiB, the first sent.
    auto upload = client.CreateMultipartUpload(Context(), bucket, "old/big.bin");
    ASSERT_TRUE(upload) << upload.error().Message();
    // The part is really sent, so the stored plan refers to an upload that exists. S3 numbers
    // parts from 1 while the chunk rows count from 0, so part 1 is chunk 0. S3 applies its minimum
    // part size when the upload is completed, so a 2 MiB part is still accepted here.
    auto etag = client.UploadPart(Context(), bucket, "old/big.bin", *upload, 1,
                                  http::BodySource::FromView(std::string_view(content).substr(0, 2 * kMiB)));
    ASSERT_TRUE(etag) << etag.error().Message();
    auto db = db::SqliteDB::Open((dir.path() / "transfers.db").string());
    ASSERT_TRUE(db);
    const auto size = static_cast<int64_t>(content.size());
    db::Transfer t;
    t.id = "old-plan";
    t.status = "paused";
    t.backend = "s3";
    t.direction = "upload";
    t.endpoint = server->endpoint();
    t.bucket = bucket;
    t.region = "us-east-1";
    t.prefix = "old/";
    t.total_bytes = size;
    t.chunk_size = 2 * kMiB;
    t.chunk_count = 3;
    // The row carries the id of the open upload, which the resume needs either to add the
    // remaining parts or to abort it.
    db::TransferFile f{"old-plan", 0, src, "big.bin", size, *upload, "", "active"};
    // The three ranges cover the file without gap or overlap. Chunk 0 is complete and carries the
    // ETag returned for part 1; the other two are still to be sent.
    std::vector<db::Chunk> chunks = {{"old-plan", 0, 0, 0, 2 * kMiB, "complete", *etag, "", 0},
                                     {"old-plan", 1, 0, 2 * kMiB, 2 * kMiB, "pending", "", "", 0},
                                     {"old-plan", 2, 0, 4 * kMiB, size - 4 * kMiB, "pending", "", "", 0}};
    ASSERT_TRUE((*db)->ReplacePlan(t, {f}, chunks));

    EventLog events;
    // Counts the backend calls that pass through the hook. It is atomic because the manager may
    // make them from other threads. The part sent directly by the client above is not counted.
    std::atomic<int> parts{0};
    auto m = NewManager(db->get(), S3Factory([&](auto inner) {
                          return std::make_shared<HookedBackend>(inner, [&](const Context&) { ++parts; });
                        }),
                        events.queue());
    ASSERT_TRUE(m->Recover());
    // The stored transfer was given no credentials, so they are supplied with the resume.
    ASSERT_TRUE(m->Resume(Context(), "old-plan", storage::Credentials{"testing", "testing", ""}));
    ASSERT_TRUE(events.WaitTerminal("old-plan", std::chrono::seconds(60)));
    if (!c.real_minimum) {
      ASSERT_EQ(events.Of("transfer.complete", "old-plan").size(), 1u);
      // Only chunks 1 and 2 are sent. A count of 3 would mean that the part already in the store
      // was sent again.
      EXPECT_EQ(parts.load(), 2);
      EXPECT_TRUE(client.GetObjectBytes(Context(), bucket, "old/big.bin") == content);
      continue;
    }
    auto failed = events.Of("transfer.failed", "old-plan");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).code, "storage_error");
    EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).message,
              "file 0 (" + src +
                  ") would be sent in 3 parts of 2 MiB, below the 5 MiB that the object store takes for every part "
                  "but the last; start the upload again with a chunk_size_mb of at least 5");
    // The plan has to be refused before any data moves, so even the first pending chunk must not
    // reach the backend.
    EXPECT_EQ(parts.load(), 0);
    EXPECT_TRUE(events.Of("transfer.error", "old-plan").empty());  // not retried
    auto open = client.ListMultipartUploads(Context(), bucket, "old/");
    ASSERT_TRUE(open) << open.error().Message();
    EXPECT_TRUE(open->empty()) << "the open upload was left in the store";
    // The abort must leave no object behind, not even one assembled from the part already sent.
    EXPECT_FALSE(client.HeadObject(Context(), bucket, "old/big.bin"));
    EXPECT_EQ((*db)->GetTransfer("old-plan")->status, "failed");
  }
}

}  // namespace
}  // namespace tv::transfer
