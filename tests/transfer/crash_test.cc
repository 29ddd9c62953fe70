// A daemon killed in the middle of an upload: the next run recovers the
// transfer from the store and finishes it byte for byte.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/blake3.h"
#include "core/shared_library.h"
#include "db/sqlite_db.h"
#include "support/fake_s3.h"
#include "support/temp_env.h"
#include "transfer/harness.h"
#include "transfer/manager.h"

namespace tv::transfer {
namespace {

using tv::testing::FakeS3;
using tv::testing::TempDir;
using namespace tv::transfer::testing;

constexpr int kChunks = 40;
constexpr int64_t kChunk = 1000;

// The child: a daemon run whose store takes a call only for each byte the
// parent writes to `gate`, killed by the parent.
[[noreturn]] void RunChild(const std::string& db_path, const transfer::StartRequest& req, int gate) {
  ::alarm(30);  // never outlive a parent that died
  auto db = db::SqliteDB::Open(db_path);
  if (!db) ::_exit(2);
  ManagerOptions opts;
  opts.default_chunk_size = kChunk;
  opts.worker.parallel_chunks = 2;
  auto m = NewManager(db->get(), S3Factory([gate](auto inner) {
                        return std::make_shared<HookedBackend>(inner, [gate](const Context&) {
                          char token;
                          if (::read(gate, &token, 1) != 1) ::_exit(4);
                        });
                      }),
                      nullptr, opts);
  if (!m->Start(Context(), req)) ::_exit(3);
  for (;;) ::pause();
}

TEST(CrashTest, KilledUploadIsRecoveredAndCompletedByteForByte) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot run threads in a child forked from a threaded process";
#endif
  tv::testing::AnyPartSize any_part_size;  // chunks of kChunk, also in the child
  TempDir dir;
  FakeS3 fake;
  fake.CreateBucket("bkt");
  const std::string content = Pattern(kChunks * kChunk - 123, 7);
  const std::string db_path = (dir.path() / "transfers.db").string();

  transfer::StartRequest req;
  req.transfer_id = "crash";
  req.direction = Direction::kUpload;
  req.endpoint = fake.endpoint();
  req.bucket = "bkt";
  req.prefix = "c/";
  req.backend = "s3";
  req.credentials = {fake.options().access_key, fake.options().secret_key, ""};
  req.files = {{dir.WriteFile("big.bin", content).string(), static_cast<int64_t>(content.size()), ""}};
  {
    // Create the schema before the child writes to it.
    auto db = db::SqliteDB::Open(db_path);
    ASSERT_TRUE(db);
  }

  // The HTTP library is opened on first use. Opened in the child, the loader
  // would run in a copy of a threaded process, where a lock another thread
  // held at the fork stays held for ever: it is opened here instead.
  ASSERT_TRUE(CurlLibrary().Available()) << CurlLibrary().Error();
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(gate[1]);
    RunChild(db_path, req, gate[0]);
  }
  ::close(gate[0]);

  auto db = db::SqliteDB::Open(db_path);
  ASSERT_TRUE(db);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int complete = 0;
  // One store call let through per round, until five chunks are stored: the
  // kill then falls mid-upload however fast or slow the machine is.
  while (complete < 5 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(::write(gate[1], "t", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    complete = 0;
    if (auto chunks = (*db)->ListChunks("crash")) {
      for (const db::Chunk& c : *chunks) complete += c.status == "complete";
    }
  }
  ::kill(pid, SIGKILL);
  ::close(gate[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_GE(complete, 5);
  ASSERT_LT(complete, kChunks) << "the upload finished before the kill";
  ASSERT_EQ((*db)->GetTransfer("crash")->status, "active");

  EventLog events;
  ManagerOptions opts;
  opts.default_chunk_size = kChunk;
  auto m = NewManager(db->get(), S3Factory(), events.queue(), opts);
  ASSERT_TRUE(m->Recover());
  EXPECT_EQ((*db)->GetTransfer("crash")->status, "paused");
  ASSERT_TRUE(
      m->Resume(Context(), "crash", storage::Credentials{fake.options().access_key, fake.options().secret_key, ""}));
  ASSERT_TRUE(events.WaitTerminal("crash"));
  ASSERT_EQ(events.Of("transfer.complete", "crash").size(), 1u);
  EXPECT_EQ(fake.Object("bkt", "c/big.bin"), content);
  auto files = (*db)->GetTransferFiles("crash");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->at(0).checksum, "blake3:" + Blake3Hex(content));
  int uploads = 0;
  for (const auto& r : fake.Requests()) uploads += r.op == "CreateMultipartUpload";
  EXPECT_EQ(uploads, 1);  // the recovered run continued the stored multipart upload
}

}  // namespace
}  // namespace tv::transfer
