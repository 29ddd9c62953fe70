// The worker's lifecycle, upload and download steps, driven through the
// manager against the fault-injecting fake S3.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/blake3.h"
#include "core/sync.h"
#include "db/sqlite_db.h"
#include "support/fake_s3.h"
#include "support/folding_mount.h"
#include "support/temp_env.h"
#include "transfer/harness.h"
#include "transfer/manager.h"

namespace tv::transfer {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tv::testing::FakeS3;
using tv::testing::FakeS3Fault;
using tv::testing::TempDir;
using namespace tv::transfer::testing;

constexpr const char* kRetryText = "Network error while transferring data. Retrying\u2026";

class WorkerTest : public ::testing::Test {
 public:
  WorkerTest() {
    fake_.CreateBucket("bkt");
    auto db = db::SqliteDB::Open((dir_.path() / "transfers.db").string());
    EXPECT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }

  // Runs of a manager that have ended, thread and all.
  struct EndedRuns {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;  // guarded by mu
  };

  // Has the runs of the manager made with `opts` counted as they end
  // (AwaitEnded).
  void CountEnded(ManagerOptions& opts) {
    ended_ = std::make_shared<EndedRuns>();
    opts.spawn = [ended = ended_](std::function<void()> body) {
      return TrySpawn([ended, body = std::move(body)] {
        body();
        {
          std::lock_guard<std::mutex> lock(ended->mu);
          ++ended->n;
        }
        ended->cv.notify_all();
      });
    };
  }

  // Whether `n` runs of the last manager made have ended within the deadline.
  bool AwaitEnded(int n) {
    std::unique_lock<std::mutex> lock(ended_->mu);
    return ended_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended_->n >= n; });
  }

  // A manager whose chunks are `chunk` bytes long; `hook` runs before every
  // part upload and range read. Its runs are counted as they end.
  std::unique_ptr<Manager> Make(int64_t chunk = 1000, std::function<void(const Context&)> hook = nullptr) {
    ManagerOptions opts;
    CountEnded(opts);
    opts.default_chunk_size = chunk;
    opts.worker.sleep = sleeper_.AsSleeper();
    opts.worker.before_download_checksum = before_checksum_;
    BackendFactory f =
        hook ? S3Factory([hook](auto inner) { return std::make_shared<HookedBackend>(inner, hook); }) : S3Factory();
    return NewManager(db_.get(), f, events_.queue(), opts);
  }

  transfer::StartRequest Request(const std::string& id, const std::string& direction,
                                 std::vector<transfer::FileSpec> files) {
    transfer::StartRequest req;
    req.transfer_id = id;
    req.direction = *ParseDirection(direction);
    req.endpoint = fake_.endpoint();
    req.bucket = "bkt";
    req.prefix = "p/";
    req.backend = "s3";
    req.credentials = {fake_.options().access_key, fake_.options().secret_key, ""};
    req.files = std::move(files);
    return req;
  }

  transfer::FileSpec File(const std::string& name, const std::string& content) {
    return transfer::FileSpec{dir_.WriteFile(name, content).string(), static_cast<int64_t>(content.size()), ""};
  }

  int Count(const std::string& op) {
    int n = 0;
    for (const auto& r : fake_.Requests()) n += r.op == op;
    return n;
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  tv::testing::AnyPartSize any_part_size_;  // chunks of 1000 bytes and the like
  TempDir dir_;
  FakeS3 fake_;
  std::unique_ptr<db::SqliteDB> db_;
  EventLog events_;
  RecordingSleeper sleeper_;
  std::function<void(const std::string&)> before_checksum_;  // stands in for the file system
  Context ctx_;
  std::shared_ptr<EndedRuns> ended_;  // of the last manager made
};

TEST_F(WorkerTest, UploadsEachFileAsOneMultipartUploadWithMd5AndBlake3) {
  const std::string a = Pattern(3500, 1), b = Pattern(999, 2);
  auto m = Make();
  auto req = Request("up", "upload", {File("a.bin", a), File("local-b", b), File("empty", "")});
  req.files[1].name = "dir/b.bin";
  std::vector<transfer::CompletedFile> manifest;
  req.on_complete = [&](const std::vector<transfer::CompletedFile>& files) {
    manifest = files;
    EXPECT_EQ(db_->GetTransfer("up")->status, "active");  // called before "complete" is stored
    return Ok();
  };
  req.completion_kind = "console_upload";
  auto accepted = m->Start(ctx_, req);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->chunk_count, 4 + 1 + 1);
  ASSERT_TRUE(events_.WaitTerminal("up"));
  ASSERT_EQ(events_.Of("transfer.complete", "up").size(), 1u) << "failed instead";

  EXPECT_EQ(fake_.Object("bkt", "p/a.bin"), a);
  EXPECT_EQ(fake_.Object("bkt", "p/dir/b.bin"), b);
  EXPECT_EQ(fake_.Object("bkt", "p/empty"), "");
  EXPECT_EQ(Count("CreateMultipartUpload"), 3);
  EXPECT_EQ(Count("ListParts"), 3);  // once per file step
  EXPECT_EQ(Count("UploadPart"), 6);
  for (const auto& r : fake_.Requests()) {
    if (r.op == "UploadPart") {
      EXPECT_EQ(r.Header("Content-MD5").size(), 24u) << r.target;
    }
  }
  ASSERT_EQ(manifest.size(), 3u);
  EXPECT_EQ(manifest[0].checksum, "blake3:" + Blake3Hex(a));
  EXPECT_EQ(manifest[1].file_name, "dir/b.bin");
  EXPECT_EQ(manifest[1].checksum, "blake3:" + Blake3Hex(b));
  EXPECT_EQ(manifest[2].checksum, "blake3:" + Blake3Hex(std::string_view()));
  auto file_events = events_.Of("transfer.file_complete", "up");
  ASSERT_EQ(file_events.size(), 3u);
  EXPECT_EQ(Payload<transfer::CompletedFile>(file_events[1]).checksum, manifest[1].checksum);
  auto progress = events_.Of("transfer.progress", "up");
  ASSERT_EQ(progress.size(), 6u);
  EXPECT_EQ(Payload<transfer::ProgressEvent>(progress.back()).bytes_done, 3500 + 999);
  EXPECT_EQ(Payload<transfer::CompleteEvent>(events_.Of("transfer.complete", "up")[0]).bytes_total, 4499);
  auto files = db_->GetTransferFiles("up");
  for (const db::TransferFile& f : *files) {
    EXPECT_EQ(f.status, "complete");
    EXPECT_FALSE(f.upload_id.empty());
  }
  EXPECT_EQ(db_->GetTransfer("up")->status, "complete");
}

TEST_F(WorkerTest, RetriedPartsFollowTheScheduleAndFifthFailureFails) {
  struct Case {
    std::string id;
    FakeS3Fault fault;
    bool completes;
    std::string message;  // of the failure
  };
  const Case cases[] = {
      {"retry2", FakeS3Fault::Refuse("UploadPart", 500, "InternalError", "try later", 2), true, ""},
      {"retry5", FakeS3Fault::Refuse("UploadPart", 500, "InternalError", "try later", 5), false,
       "UploadPart failed: try later"},
      // A proxy's page in place of the store's answer is retried as any 502
      // is, and the failure still tells what was answered.
      {"proxy502", FakeS3Fault::HtmlPage("UploadPart", 502, 5), false, "UploadPart failed: HTTP 502 Bad Gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string& id = c.id;
    fake_.AddFault(c.fault);
    auto m = Make();
    const std::string content = Pattern(800);
    ASSERT_TRUE(m->Start(ctx_, Request(id, "upload", {File(id, content)})));
    ASSERT_TRUE(events_.WaitTerminal(id));
    std::vector<int64_t> waits;
    for (const auto& e : events_.Of("transfer.error", id)) {
      const auto& p = Payload<transfer::ErrorEvent>(e);
      EXPECT_EQ(p.code, "network_timeout");
      EXPECT_EQ(p.message, kRetryText);
      EXPECT_TRUE(p.retrying);
      waits.push_back(p.retry_in_ms);
    }
    auto chunk = db_->ListChunks(id);
    if (c.completes) {
      EXPECT_THAT(waits, ElementsAre(2000, 8000));
      EXPECT_EQ(events_.Of("transfer.complete", id).size(), 1u);
      EXPECT_EQ((*chunk)[0].attempts, 2);
      EXPECT_EQ((*chunk)[0].status, "complete");
      // The retried part is sent again whole: stored and checksummed as it is.
      EXPECT_EQ(fake_.Object("bkt", "p/" + id), content);
      auto files = events_.Of("transfer.file_complete", id);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(Payload<transfer::CompletedFile>(files[0]).checksum, "blake3:" + Blake3Hex(content));
    } else {
      EXPECT_THAT(waits, ElementsAre(2000, 8000, 32000, 128000));
      auto failed = events_.Of("transfer.failed", id);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).code, "storage_error");
      EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).message, c.message);
      EXPECT_EQ((*chunk)[0].attempts, 5);
      EXPECT_EQ(db_->GetTransfer(id)->status, "failed");
    }
  }
}

// A refusal that another attempt cannot mend (a store without the
// operation, an answer that breaks the protocol) fails the transfer at once,
// with a message that names what failed and what the store answered.
TEST_F(WorkerTest, RefusalsNoRetryCanMendFailAtOnce) {
  constexpr int kAlways = 1 << 30;
  struct Case {
    std::string id;
    FakeS3Fault fault;
    int listings;  // ListParts requests
    std::string message;
  };
  const Case cases[] = {
      {"no-listing", FakeS3Fault::HtmlPage("ListParts", 405, kAlways), 1,
       "ListParts failed: HTTP 405 Method Not Allowed"},
      {"no-listing-doc",
       FakeS3Fault::Refuse("ListParts", 405, "MethodNotAllowed",
                           "The specified method is not allowed against this resource.", kAlways),
       1, "ListParts failed: The specified method is not allowed against this resource."},
      {"endless-listing", FakeS3Fault::Of(FakeS3Fault::Kind::kEndlessListing, "ListParts", kAlways), 10,
       "ListParts failed: the store keeps listing past part number 10000, the last one an upload can have"},
      {"empty-listing", FakeS3Fault::Of(FakeS3Fault::Kind::kEmptyListing, "ListParts", kAlways), 1,
       "ListParts failed: a truncated page that lists no part"},
      {"page-for-listing", FakeS3Fault::HtmlPage("ListParts", 200, kAlways), 1,
       "ListParts failed: malformed answer: Start-end tags mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    fake_.ClearRequests();
    fake_.AddFault(c.fault);
    auto m = Make();
    ASSERT_TRUE(m->Start(ctx_, Request(c.id, "upload", {File(c.id, Pattern(2500))})));
    ASSERT_TRUE(events_.WaitTerminal(c.id));
    m.reset();
    fake_.ClearFaults();
    auto failed = events_.Of("transfer.failed", c.id);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).code, "storage_error");
    EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).message, c.message);
    EXPECT_EQ(Count("ListParts"), c.listings);
    EXPECT_EQ(Count("UploadPart"), 0);
    EXPECT_TRUE(events_.Of("transfer.error", c.id).empty());
  }
  EXPECT_THAT(sleeper_.waits(), IsEmpty());
}

TEST_F(WorkerTest, RefusedCredentialsPauseUntilResumedWithNewOnes) {
  fake_.AddFault(FakeS3Fault::ExpiredToken("UploadPart"));
  auto m = Make();
  const std::string content = Pattern(2500);
  ASSERT_TRUE(m->Start(ctx_, Request("cred", "upload", {File("cred", content)})));
  ASSERT_TRUE(events_.WaitFor("transfer.error", "cred"));
  EXPECT_TRUE(WaitStatus(*db_, "cred", "paused"));
  auto errs = events_.Of("transfer.error", "cred");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(Payload<transfer::ErrorEvent>(errs[0]).code, "credential_expired");
  EXPECT_FALSE(Payload<transfer::ErrorEvent>(errs[0]).retrying);
  EXPECT_TRUE(events_.Of("transfer.failed", "cred").empty());
  EXPECT_TRUE(events_.Of("transfer.paused", "cred").empty());

  ASSERT_TRUE(
      m->Resume(ctx_, "cred", storage::Credentials{fake_.options().access_key, fake_.options().secret_key, ""}));
  ASSERT_TRUE(events_.WaitTerminal("cred"));
  EXPECT_EQ(events_.Of("transfer.complete", "cred").size(), 1u);
  EXPECT_EQ(fake_.Object("bkt", "p/cred"), content);
}

TEST_F(WorkerTest, FailuresCarryTheirCodeAndMessage) {
  auto m = Make();
  // A source that does not exist: "file_not_found" naming the path.
  auto missing = Request("missing", "upload", {{(dir_.path() / "nope.bin").string(), 10, ""}});
  ASSERT_TRUE(m->Start(ctx_, missing));
  ASSERT_TRUE(events_.WaitTerminal("missing"));
  auto f = Payload<transfer::FailedEvent>(events_.Of("transfer.failed", "missing").at(0));
  EXPECT_EQ(f.code, "file_not_found");
  EXPECT_EQ(f.message, "File not found: " + (dir_.path() / "nope.bin").string() + ": No such file or directory");

  // A completion callback's CodedError decides code and message.
  auto quota = Request("quota", "upload", {File("quota", "abc")});
  quota.on_complete = [](const auto&) { return Fail(Wrap(Coded("ERR_QUOTA_EXCEEDED", "over quota"), "complete")); };
  quota.completion_kind = "console_upload";
  ASSERT_TRUE(m->Start(ctx_, quota));
  ASSERT_TRUE(events_.WaitTerminal("quota"));
  f = Payload<transfer::FailedEvent>(events_.Of("transfer.failed", "quota").at(0));
  EXPECT_EQ(f.code, "ERR_QUOTA_EXCEEDED");
  EXPECT_EQ(f.message, "over quota");
  EXPECT_EQ(db_->GetTransfer("quota")->status, "failed");
  EXPECT_TRUE(events_.Of("transfer.complete", "quota").empty());

  // A factory that fails: "backend_init_failed".
  auto bad = Request("bad", "upload", {File("bad", "x")});
  bad.backend = "ftp";
  ASSERT_TRUE(m->Start(ctx_, bad));
  ASSERT_TRUE(events_.WaitTerminal("bad"));
  f = Payload<transfer::FailedEvent>(events_.Of("transfer.failed", "bad").at(0));
  EXPECT_EQ(f.code, "backend_init_failed");
  EXPECT_EQ(f.message, "Could not connect to the storage backend. Check the endpoint URL and network.");
}

// A cancel that comes while the completion step runs has the last word,
// whatever the step answers: the transfer ends with one "transfer.failed",
// the cancel's.
TEST_F(WorkerTest, CancelDuringAFailingCompletionPostsOneFailure) {
  std::unique_ptr<Manager> m = Make();
  auto req = Request("cc", "upload", {File("cc", Pattern(1500, 3))});
  req.completion_kind = "console_upload";
  req.on_complete = [&](const std::vector<transfer::CompletedFile>&) -> Status {
    EXPECT_TRUE(m->Cancel(ctx_, "cc"));
    return Fail(Error("server refused the completion"));
  };
  ASSERT_TRUE(m->Start(ctx_, req));
  ASSERT_TRUE(events_.WaitTerminal("cc"));
  m.reset();  // waits for the run to end
  auto failed = events_.Of("transfer.failed", "cc");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).code, "cancelled");
  EXPECT_TRUE(events_.Of("transfer.complete", "cc").empty());
  EXPECT_EQ(db_->GetTransfer("cc")->status, "failed");
}

TEST_F(WorkerTest, UploadIdTheStoreNoLongerKnowsIsReplacedByOneNewUpload) {
  const std::string content = Pattern(2200);
  auto file = File("stale", content);
  {
    ManagerOptions opts;
    opts.max_concurrent = 0;
    opts.default_chunk_size = 1000;
    auto m = NewManager(db_.get(), S3Factory(), events_.queue(), opts);
    ASSERT_TRUE(m->Start(ctx_, Request("stale", "upload", {file})));
  }
  // As if an earlier run had uploaded a part of an upload since aborted.
  ASSERT_TRUE(db_->UpdateFileUploadID("stale", 0, "aborted-upload-id"));
  ASSERT_TRUE(db_->MarkChunkComplete("stale", 0, "\"etag-of-lost-part\""));
  auto m = Make();
  ASSERT_TRUE(m->Recover());
  ASSERT_TRUE(
      m->Resume(ctx_, "stale", storage::Credentials{fake_.options().access_key, fake_.options().secret_key, ""}));
  ASSERT_TRUE(events_.WaitTerminal("stale"));
  ASSERT_EQ(events_.Of("transfer.complete", "stale").size(), 1u);
  EXPECT_EQ(fake_.Object("bkt", "p/stale"), content);
  EXPECT_EQ(Count("ListParts"), 1);
  EXPECT_EQ(Count("CreateMultipartUpload"), 1);
  EXPECT_EQ(Count("UploadPart"), 3);
  EXPECT_THAT(sleeper_.waits(), IsEmpty());
  EXPECT_NE(db_->GetTransferFiles("stale")->at(0).upload_id, "aborted-upload-id");
}

// A daemon that stops while the store works on (or has done) the completion
// of a file's upload leaves the transfer with every part of that file sent.
// Its resume finishes the transfer, whatever became of the upload: the
// object the store made is taken as it stands, a completion the store was
// still making is not sent twice in vain, and an upload the store lost is
// sent anew. Another object that stands in its place is not taken for it.
TEST_F(WorkerTest, AResumeFinishesAnUploadWhoseCompletionWasCutShort) {
  using Kind = FakeS3Fault::Kind;
  struct Case {
    std::string name;
    FakeS3Fault cut;                     // the first run's completion of file 0
    std::optional<FakeS3Fault> resumed;  // the resumed run's
    bool other_object_stands;            // another object of the same size stands at the key
    int resent;                          // parts of file 0 the resume sends
  };
  const Case cases[] = {
      {"made", FakeS3Fault::Of(Kind::kStallBody, "CompleteMultipartUpload"), std::nullopt, false, 0},
      {"making", FakeS3Fault::Of(Kind::kHoldRequest, "CompleteMultipartUpload"),
       [] {
         FakeS3Fault f = FakeS3Fault::Of(Kind::kRefuseAfterDoing, "CompleteMultipartUpload");
         f.status = 500;
         return f;
       }(),
       false, 0},
      {"lost", FakeS3Fault::Of(Kind::kHoldRequest, "CompleteMultipartUpload"),
       FakeS3Fault::Of(Kind::kForgetUpload, "CompleteMultipartUpload"), false, 3},
      {"other", FakeS3Fault::Of(Kind::kHoldRequest, "CompleteMultipartUpload"), std::nullopt, true, 0},
      // Without an ETag nothing shows whose the object is: the stored parts are completed again.
      {"other-no-etag", FakeS3Fault::Of(Kind::kHoldRequest, "CompleteMultipartUpload"),
       FakeS3Fault::Of(Kind::kNoETag, "HeadObject", 1 << 30), true, 0},
  };
  int held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = Pattern(2500, 1), b = Pattern(1500, 2);
    auto req = Request(c.name, "upload", {File(c.name + "-a", a), File(c.name + "-b", b)});
    req.completion_kind = "console_upload";
    req.on_complete = [](const std::vector<transfer::CompletedFile>&) { return Ok(); };
    fake_.AddFault(c.cut);
    auto m = Make();
    ASSERT_TRUE(m->Start(ctx_, req));
    ASSERT_TRUE(fake_.AwaitHeld(++held));
    m.reset();  // as the daemon stops: the run ends where it is
    ASSERT_EQ(db_->GetTransfer(c.name)->status, "active");
    ASSERT_EQ(db_->GetTransferFiles(c.name)->at(0).status, "active");
    const std::string key_a = "p/" + c.name + "-a";
    if (c.other_object_stands) fake_.PutObject("bkt", key_a, Pattern(a.size(), 3));

    fake_.ClearRequests();
    if (c.resumed) fake_.AddFault(*c.resumed);
    m = Make();
    std::vector<transfer::CompletedFile> manifest;
    m->SetCompletionFactory([&](const std::string&, const std::string&) -> CompletionCallback {
      return [&](const std::vector<transfer::CompletedFile>& files) {
        manifest = files;
        return Ok();
      };
    });
    ASSERT_TRUE(m->Recover());
    ASSERT_TRUE(
        m->Resume(ctx_, c.name, storage::Credentials{fake_.options().access_key, fake_.options().secret_key, ""}));
    ASSERT_TRUE(events_.WaitTerminal(c.name));
    ASSERT_EQ(events_.Of("transfer.complete", c.name).size(), 1u)
        << Payload<transfer::FailedEvent>(events_.Of("transfer.failed", c.name).at(0)).message;
    EXPECT_EQ(fake_.Object("bkt", key_a), a);
    EXPECT_EQ(fake_.Object("bkt", "p/" + c.name + "-b"), b);
    EXPECT_EQ(Count("UploadPart"), c.resent + 2);  // and both parts of file 1
    EXPECT_THAT(fake_.UploadIds(), IsEmpty());
    const std::string sums[] = {"blake3:" + Blake3Hex(a), "blake3:" + Blake3Hex(b)};
    auto files = events_.Of("transfer.file_complete", c.name);
    ASSERT_EQ(files.size(), 2u);
    ASSERT_EQ(manifest.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(Payload<transfer::CompletedFile>(files[i]).checksum, sums[i]);
      EXPECT_EQ(manifest[i].checksum, sums[i]);
      EXPECT_EQ(db_->GetTransferFiles(c.name)->at(i).status, "complete");
    }
    auto progress = events_.Of("transfer.progress", c.name);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(Payload<transfer::ProgressEvent>(progress.back()).bytes_done, 4000);
  }
}

// A resume whose every completion the store answers NoSuchUpload, with no
// object standing, fails the transfer and leaves no multipart upload open:
// neither the first run's nor the one the resume opened to send the file anew.
TEST_F(WorkerTest, AResumeThatCannotCompleteLeavesNoUploadOpen) {
  const std::string content = Pattern(2500, 1);
  auto req = Request("nsu", "upload", {File("nsu", content)});
  fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kHoldRequest, "CompleteMultipartUpload"));
  auto m = Make();
  ASSERT_TRUE(m->Start(ctx_, req));
  ASSERT_TRUE(fake_.AwaitHeld(1));
  m.reset();  // as the daemon stops during the completion
  ASSERT_EQ(fake_.UploadIds().size(), 1u);

  fake_.ClearRequests();
  fake_.AddFault(FakeS3Fault::Refuse("CompleteMultipartUpload", 404, "NoSuchUpload",
                                     "The specified upload does not exist.", 1 << 30));
  m = Make();
  ASSERT_TRUE(m->Recover());
  ASSERT_TRUE(m->Resume(ctx_, "nsu", storage::Credentials{fake_.options().access_key, fake_.options().secret_key, ""}));
  ASSERT_TRUE(events_.WaitTerminal("nsu"));
  auto failed = events_.Of("transfer.failed", "nsu");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).code, "storage_error");
  EXPECT_EQ(Count("CompleteMultipartUpload"), 2);  // the stored upload's, then the new one's
  EXPECT_EQ(Count("CreateMultipartUpload"), 1);
  EXPECT_THAT(fake_.UploadIds(), IsEmpty());
  EXPECT_EQ(fake_.Object("bkt", "p/nsu"), std::nullopt);
}

TEST_F(WorkerTest, AtMostTenPartsAreInFlight) {
  std::atomic<int> now{0}, peak{0};
  Gate ten(10, std::chrono::seconds(20));  // holds the first parts until ten are in flight together
  auto m = Make(1000, [&](const Context& c) {
    int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
    ten.Wait(c);
    --now;
  });
  const std::string content = Pattern(25 * 1000);
  ASSERT_TRUE(m->Start(ctx_, Request("ten", "upload", {File("ten", content)})));
  ASSERT_TRUE(events_.WaitTerminal("ten"));
  EXPECT_EQ(events_.Of("transfer.complete", "ten").size(), 1u);
  EXPECT_EQ(peak.load(), 10);
  EXPECT_EQ(fake_.Object("bkt", "p/ten"), content);
}

TEST_F(WorkerTest, CancelDuringThePartLoopAbortsTheUploadAndFailsOnce) {
  std::atomic<int> started{0};
  Gate store;  // a slow store; the cancel cuts its parts short
  auto m = Make(1000, [&](const Context& c) {
    ++started;
    store.Wait(c);
  });
  ASSERT_TRUE(m->Start(ctx_, Request("cx", "upload", {File("cx", Pattern(20 * 1000))})));
  ASSERT_TRUE(store.AwaitArrivals(10));
  ASSERT_EQ(fake_.UploadIds().size(), 1u);
  ASSERT_TRUE(m->Cancel(ctx_, "cx"));
  EXPECT_THAT(fake_.UploadIds(), IsEmpty());
  EXPECT_EQ(db_->GetTransfer("cx")->status, "failed");
  m.reset();  // waits for the cut-short run to end
  auto failed = events_.Of("transfer.failed", "cx");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).code, "cancelled");
  EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).message, "transfer cancelled by user");
  EXPECT_TRUE(events_.Of("transfer.error", "cx").empty());
  EXPECT_EQ(started.load(), 10);  // no part started after the cancel
  EXPECT_EQ(db_->GetTransfer("cx")->status, "failed");
}

// The abort belongs to the transfer: a cancel whose request has ended (its
// client has gone) still leaves no upload open on the store.
TEST_F(WorkerTest, ACancelWhoseRequestHasEndedStillAbortsTheUpload) {
  Gate store;
  auto m = Make(1000, [&](const Context& c) { store.Wait(c); });
  ASSERT_TRUE(m->Start(ctx_, Request("gone", "upload", {File("gone", Pattern(20 * 1000))})));
  ASSERT_TRUE(store.AwaitArrivals(1));
  ASSERT_EQ(fake_.UploadIds().size(), 1u);
  auto [request, end_request] = Context::WithCancel(ctx_);
  end_request();
  ASSERT_TRUE(m->Cancel(request, "gone"));
  EXPECT_THAT(fake_.UploadIds(), IsEmpty());
  EXPECT_EQ(Count("AbortMultipartUpload"), 1);
  m.reset();
  EXPECT_EQ(Payload<transfer::FailedEvent>(events_.Of("transfer.failed", "gone").at(0)).code, "cancelled");
}

TEST_F(WorkerTest, PausedUploadResumesWithoutResendingFinishedParts) {
  Gate store;  // holds the first parts until the pause is asked for
  auto m = Make(1000, [&](const Context& c) { store.Wait(c); });
  const std::string content = Pattern(30 * 1000 + 5);
  ASSERT_TRUE(m->Start(ctx_, Request("pz", "upload", {File("pz", content)})));
  ASSERT_TRUE(store.AwaitArrivals(10));
  ASSERT_TRUE(m->Pause("pz"));
  store.Open();
  ASSERT_TRUE(events_.WaitFor("transfer.paused", "pz"));
  EXPECT_TRUE(WaitStatus(*db_, "pz", "paused"));
  int64_t done = Payload<transfer::PausedEvent>(events_.Of("transfer.paused", "pz")[0]).bytes_done;
  EXPECT_GT(done, 0);
  EXPECT_LT(done, static_cast<int64_t>(content.size()));
  int sent = Count("UploadPart");
  EXPECT_EQ(sent * 1000, done);  // parts in flight finished before the pause took effect

  ASSERT_TRUE(m->Resume(ctx_, "pz", std::nullopt));
  ASSERT_TRUE(events_.WaitTerminal("pz"));
  ASSERT_EQ(events_.Of("transfer.complete", "pz").size(), 1u);
  EXPECT_EQ(Count("UploadPart"), 31);
  EXPECT_EQ(Count("CreateMultipartUpload"), 1);
  EXPECT_EQ(fake_.Object("bkt", "p/pz"), content);
  // The parts sent before the pause are read again for the checksum.
  auto files = events_.Of("transfer.file_complete", "pz");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Payload<transfer::CompletedFile>(files[0]).checksum, "blake3:" + Blake3Hex(content));
}

// Parts are hashed sixteen at a time; a resume whose first sixteen parts were
// all sent before still checksums the whole file, reading them again.
TEST_F(WorkerTest, ResumeAfterAWholeGroupOfPartsWasSentChecksumsTheWholeFile) {
  const std::string content = Pattern(40 * 1000 - 7, 9);
  std::unique_ptr<Manager> m;
  std::atomic<int> calls{0};
  m = Make(1000, [&](const Context&) {
    if (++calls == 17) {
      ASSERT_TRUE(m->Pause("gz"));  // the first sixteen parts are on their way
    }
  });
  ASSERT_TRUE(m->Start(ctx_, Request("gz", "upload", {File("gz", content)})));
  ASSERT_TRUE(events_.WaitFor("transfer.paused", "gz"));
  EXPECT_TRUE(WaitStatus(*db_, "gz", "paused"));
  auto chunks = db_->ListChunks("gz");
  ASSERT_TRUE(chunks);
  for (int i = 0; i < 16; ++i) EXPECT_EQ((*chunks)[i].status, "complete") << "chunk " << i;

  ASSERT_TRUE(m->Resume(ctx_, "gz", std::nullopt));
  ASSERT_TRUE(events_.WaitTerminal("gz"));
  ASSERT_EQ(events_.Of("transfer.complete", "gz").size(), 1u);
  EXPECT_EQ(Count("UploadPart"), 40);
  EXPECT_EQ(fake_.Object("bkt", "p/gz"), content);
  auto files = events_.Of("transfer.file_complete", "gz");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Payload<transfer::CompletedFile>(files[0]).checksum, "blake3:" + Blake3Hex(content));
}

TEST_F(WorkerTest, DownloadsIntoPresizedFilesAndResumesFromUnfinishedChunks) {
  const std::string a = Pattern(30 * 1000 + 1, 3), b = Pattern(400, 4);
  fake_.PutObject("bkt", "p/a.bin", a);
  fake_.PutObject("bkt", "p/b.bin", b);
  fake_.PutObject("bkt", "p/empty", "");
  const auto out = dir_.path() / "new" / "dir";
  const std::string longer = (dir_.path() / "b.bin").string();
  {
    std::ofstream(longer) << Pattern(5000, 9);  // longer than the object: cut to size
  }
  Gate store;  // holds the first ranges until the pause is asked for
  auto m = Make(1000, [&](const Context& c) { store.Wait(c); });
  auto req = Request("dl", "download",
                     {{(out / "a.bin").string(), static_cast<int64_t>(a.size()), ""},
                      {longer, 0, ""},
                      {(out / "e").string(), 0, "empty"}});
  ASSERT_TRUE(m->Start(ctx_, req));
  ASSERT_TRUE(store.AwaitArrivals(10));
  ASSERT_TRUE(m->Pause("dl"));
  store.Open();
  ASSERT_TRUE(events_.WaitFor("transfer.paused", "dl"));
  int fetched = Count("GetObject");
  ASSERT_LT(fetched, 31);
  ASSERT_TRUE(m->Resume(ctx_, "dl", std::nullopt));
  ASSERT_TRUE(events_.WaitTerminal("dl"));
  ASSERT_EQ(events_.Of("transfer.complete", "dl").size(), 1u);

  EXPECT_EQ(Count("GetObject"), 31 + 1);  // every range once; the empty file asks nothing
  EXPECT_EQ(ReadAll((out / "a.bin").string()), a);
  EXPECT_EQ(ReadAll(longer), b);
  EXPECT_EQ(ReadAll((out / "e").string()), "");
  struct stat st;
  ASSERT_EQ(::stat((out / "a.bin").c_str(), &st), 0);
  mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  auto files = events_.Of("transfer.file_complete", "dl");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(Payload<transfer::CompletedFile>(files[0]).checksum, "blake3:" + Blake3Hex(a));
  EXPECT_EQ(Payload<transfer::CompletedFile>(files[1]).checksum, "blake3:" + Blake3Hex(b));
  auto chunks = db_->ListChunks("dl");
  ASSERT_TRUE(chunks);
  for (const db::Chunk& c : *chunks) {
    EXPECT_EQ(c.status, "complete");
    EXPECT_EQ(c.etag, "");
  }
}

// Whatever the chunk size, and however the ranges were written, the file
// read back holds the content and its checksum is the content's, last
// partial chunk included.
TEST_F(WorkerTest, DownloadChecksumIsTheContentsForEveryChunkSize) {
  // The last two are written to the file in several pieces per range, the
  // last as writes straight to the device where the file system takes them:
  // its ranges start and end off the device's blocks.
  for (int64_t chunk : {1000, 1024, 3 * 1024, 100 * 1024 + 24, 2 * 1024 * 1024 + 4099}) {
    const std::string id = "ck" + std::to_string(chunk);
    const std::vector<size_t> sizes = {1, static_cast<size_t>(chunk), static_cast<size_t>(3 * chunk),
                                       static_cast<size_t>(7 * chunk + 17), 0};
    std::vector<std::string> contents;
    std::vector<transfer::FileSpec> files;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = id + "-" + std::to_string(i);
      contents.push_back(Pattern(sizes[i], static_cast<int>(i) + 1));
      fake_.PutObject("bkt", "p/" + name, contents.back());
      files.push_back({(dir_.path() / name).string(), static_cast<int64_t>(sizes[i]), ""});
    }
    auto m = Make(chunk);
    ASSERT_TRUE(m->Start(ctx_, Request(id, "download", files)));
    ASSERT_TRUE(events_.WaitTerminal(id));
    ASSERT_EQ(events_.Of("transfer.complete", id).size(), 1u) << id;
    auto done = events_.Of("transfer.file_complete", id);
    ASSERT_EQ(done.size(), sizes.size());
    for (const auto& ev : done) {
      const auto& f = Payload<transfer::CompletedFile>(ev);
      const size_t i = static_cast<size_t>(f.file_index);
      ASSERT_LT(i, contents.size());
      EXPECT_EQ(f.checksum, "blake3:" + Blake3Hex(contents[i])) << id << " file " << i;
      EXPECT_EQ(ReadAll(files[i].path), contents[i]) << id << " file " << i;
    }
  }
}

// A resumed download's checksum covers the ranges an earlier run wrote and
// those of this run, retried ones rewritten from their starts.
TEST_F(WorkerTest, ResumedAndRetriedDownloadChecksumsTheBytesWritten) {
  const std::string content = Pattern(30 * 1024 + 7, 6);
  fake_.PutObject("bkt", "p/rs.bin", content);
  FakeS3Fault cut = FakeS3Fault::Of(FakeS3Fault::Kind::kTruncateBody, "GetObject");
  cut.times = 3;
  fake_.AddFault(cut);
  Gate store;  // holds the first ranges until the pause is asked for
  auto m = Make(1024, [&](const Context& c) { store.Wait(c); });
  const std::string dst = (dir_.path() / "rs.bin").string();
  ASSERT_TRUE(m->Start(ctx_, Request("rs", "download", {{dst, static_cast<int64_t>(content.size()), ""}})));
  ASSERT_TRUE(store.AwaitArrivals(10));
  ASSERT_TRUE(m->Pause("rs"));
  store.Open();
  ASSERT_TRUE(events_.WaitFor("transfer.paused", "rs"));
  auto chunks = db_->ListChunks("rs");
  ASSERT_TRUE(chunks);
  int earlier = 0;
  for (const db::Chunk& c : *chunks) earlier += c.status == "complete";
  ASSERT_GT(earlier, 0);
  ASSERT_LT(earlier, 31);
  ASSERT_TRUE(m->Resume(ctx_, "rs", std::nullopt));
  ASSERT_TRUE(events_.WaitTerminal("rs"));
  ASSERT_EQ(events_.Of("transfer.complete", "rs").size(), 1u);
  EXPECT_FALSE(events_.Of("transfer.error", "rs").empty());  // ranges were retried
  EXPECT_EQ(ReadAll(dst), content);
  auto files = events_.Of("transfer.file_complete", "rs");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Payload<transfer::CompletedFile>(files[0]).checksum, "blake3:" + Blake3Hex(content));
}

// Ranges written in several pieces and cut off halfway, after some of their
// pieces are written, are written again from their starts.
TEST_F(WorkerTest, RangesCutOffAfterSomePiecesAreWrittenAgainWhole) {
  constexpr int64_t kChunk = 100 * 1024 + 24;
  const std::string content = Pattern(3 * kChunk + 17, 8);
  fake_.PutObject("bkt", "p/cut.bin", content);
  FakeS3Fault cut = FakeS3Fault::Of(FakeS3Fault::Kind::kTruncateBody, "GetObject");
  cut.times = 4;  // as many as the ranges
  fake_.AddFault(cut);
  auto m = Make(kChunk);
  const std::string dst = (dir_.path() / "cut.bin").string();
  ASSERT_TRUE(m->Start(ctx_, Request("cut", "download", {{dst, static_cast<int64_t>(content.size()), ""}})));
  ASSERT_TRUE(events_.WaitTerminal("cut"));
  ASSERT_EQ(events_.Of("transfer.complete", "cut").size(), 1u);
  EXPECT_EQ(events_.Of("transfer.error", "cut").size(), 4u);
  EXPECT_EQ(ReadAll(dst), content);
  auto files = events_.Of("transfer.file_complete", "cut");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Payload<transfer::CompletedFile>(files[0]).checksum, "blake3:" + Blake3Hex(content));
}

TEST_F(WorkerTest, RetriedRangeRewritesItsSpanAndMissingKeyFailsAtOnce) {
  const std::string content = Pattern(3000, 5);
  fake_.PutObject("bkt", "p/r.bin", content);
  fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kTruncateBody, "GetObject"));
  auto m = Make();
  const std::string dst = (dir_.path() / "r.bin").string();
  ASSERT_TRUE(m->Start(ctx_, Request("rr", "download", {{dst, 3000, ""}})));
  ASSERT_TRUE(events_.WaitTerminal("rr"));
  ASSERT_EQ(events_.Of("transfer.complete", "rr").size(), 1u);
  EXPECT_EQ(ReadAll(dst), content);
  auto errs = events_.Of("transfer.error", "rr");
  ASSERT_EQ(errs.size(), 1u);
  const auto& e = Payload<transfer::ErrorEvent>(errs[0]);
  EXPECT_EQ(e.retry_in_ms, 2000);
  EXPECT_THAT(e.message, HasSubstr("GetObject range bytes="));  // the error's own text

  ASSERT_TRUE(m->Start(ctx_, Request("nokey", "download", {{(dir_.path() / "n").string(), 10, ""}})));
  ASSERT_TRUE(events_.WaitTerminal("nokey"));
  auto f = Payload<transfer::FailedEvent>(events_.Of("transfer.failed", "nokey").at(0));
  EXPECT_EQ(f.code, "storage_error");
  EXPECT_TRUE(events_.Of("transfer.error", "nokey").empty());
  EXPECT_EQ(sleeper_.waits().size(), 1u);  // only the truncated range above waited
}

// Dates the file an hour back, so that any later write gives it other times
// even within one tick of the file-system clock.
void Age(const std::string& path) {
  struct timespec old[2];
  ::clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= 3600;
  old[1] = old[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
}

void Overwrite(const std::string& path, int64_t offset, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST_F(WorkerTest, SourceChangedDuringUploadFailsInsteadOfStoringAMix) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"rewritten", [](const std::string& p) { Overwrite(p, 2500, std::string(500, 'X')); }},
      {"shrunk", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1500), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File(c.name, Pattern(3000, 6)).path;
    Age(path);
    std::once_flag once;
    // The change lands while the first part is being sent.
    auto m = Make(1000, [&](const Context&) { std::call_once(once, [&] { c.change(path); }); });
    ASSERT_TRUE(m->Start(ctx_, Request(c.name, "upload", {{path, 3000, ""}})));
    ASSERT_TRUE(events_.WaitTerminal(c.name));
    auto failed = events_.Of("transfer.failed", c.name);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).code, "storage_error");
    EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).message, "source changed during upload: " + path);
    // Parts hashed before the change are refused or cut short: no retry can mend that.
    EXPECT_TRUE(events_.Of("transfer.error", c.name).empty());
    EXPECT_TRUE(events_.Of("transfer.complete", c.name).empty());
    EXPECT_TRUE(events_.Of("transfer.file_complete", c.name).empty());
    EXPECT_FALSE(fake_.Object("bkt", "p/" + c.name));
  }
}

TEST_F(WorkerTest, SourceChangedWhilePausedFailsTheResume) {
  const std::string path = File("pc", Pattern(30000, 8)).path;
  Age(path);
  std::unique_ptr<Manager> m;
  std::once_flag once;
  m = Make(1000, [&](const Context&) { std::call_once(once, [&] { ASSERT_TRUE(m->Pause("pc")); }); });
  ASSERT_TRUE(m->Start(ctx_, Request("pc", "upload", {{path, 30000, ""}})));
  ASSERT_TRUE(events_.WaitFor("transfer.paused", "pc"));
  Overwrite(path, 0, "changed");
  ASSERT_TRUE(m->Resume(ctx_, "pc", std::nullopt));
  ASSERT_TRUE(events_.WaitFor("transfer.failed", "pc"));
  EXPECT_EQ(Payload<transfer::FailedEvent>(events_.Of("transfer.failed", "pc")[0]).message,
            "source changed during upload: " + path);
  EXPECT_TRUE(events_.Of("transfer.complete", "pc").empty());
  EXPECT_FALSE(fake_.Object("bkt", "p/pc"));
}

// After a restart the worker knows the source only by the transfer's row:
// a file of the same size put in place meanwhile with an older write time
// (a copy that keeps times, a rename) must not have its bytes joined to the
// parts the earlier run sent.
TEST_F(WorkerTest, SourceReplacedWhileTheDaemonWasDownFailsTheResume) {
  const std::string path = File("rp", Pattern(30000, 8)).path;
  Age(path);
  {
    Gate store;  // holds the first parts until the pause is asked for
    auto m = Make(1000, [&](const Context& c) { store.Wait(c); });
    ASSERT_TRUE(m->Start(ctx_, Request("rp", "upload", {{path, 30000, ""}})));
    ASSERT_TRUE(store.AwaitArrivals(10));
    ASSERT_TRUE(m->Pause("rp"));
    store.Open();
    ASSERT_TRUE(events_.WaitFor("transfer.paused", "rp"));
  }
  const std::string other = File("rp-other", Pattern(30000, 9)).path;
  Age(other);
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);

  auto m = Make();
  ASSERT_TRUE(m->Recover());
  ASSERT_TRUE(m->Resume(ctx_, "rp", storage::Credentials{fake_.options().access_key, fake_.options().secret_key, ""}));
  ASSERT_TRUE(events_.WaitTerminal("rp"));
  auto failed = events_.Of("transfer.failed", "rp");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).message, "source changed during upload: " + path);
  EXPECT_TRUE(events_.Of("transfer.complete", "rp").empty());
  EXPECT_FALSE(fake_.Object("bkt", "p/rp"));
}

TEST_F(WorkerTest, SourcesThatAreNoRegularFilesFailAtOnceAndFreeTheirSlots) {
  auto m = Make();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const std::string fifo = (dir_.path() / ("fifo" + std::to_string(i))).string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ids.push_back("fifo" + std::to_string(i));
    ASSERT_TRUE(m->Start(ctx_, Request(ids.back(), "upload", {{fifo, 10, ""}})));
  }
  const std::string content = Pattern(1500, 2);
  ASSERT_TRUE(m->Start(ctx_, Request("after", "upload", {File("after", content)})));
  for (const std::string& id : ids) {
    ASSERT_TRUE(events_.WaitTerminal(id)) << id;
    auto f = Payload<transfer::FailedEvent>(events_.Of("transfer.failed", id).at(0));
    EXPECT_EQ(f.code, "file_not_found");
    EXPECT_EQ(f.message, "File not found: " + (dir_.path() / id).string() + ": not a regular file");
  }
  ASSERT_TRUE(events_.WaitTerminal("after"));
  EXPECT_EQ(events_.Of("transfer.complete", "after").size(), 1u);
  EXPECT_EQ(Count("CreateMultipartUpload"), 1);  // none for the FIFOs
}

// A chunk stored as complete counts only while the destination still holds
// its bytes: a file removed or cut short while its download was paused has
// the chunks it lost fetched again instead of keeping zeros in their place.
TEST_F(WorkerTest, ResumedDownloadFetchesAgainTheChunksItsFileLost) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
      {"shortened", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1500), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Pattern(30 * 1000 + 1, 7);
    fake_.PutObject("bkt", "p/" + c.name, content);
    const std::string dst = (dir_.path() / c.name).string();
    Gate store;  // holds the first ranges until the pause is asked for
    auto m = Make(1000, [&](const Context& ctx) { store.Wait(ctx); });
    ASSERT_TRUE(m->Start(ctx_, Request(c.name, "download", {{dst, static_cast<int64_t>(content.size()), ""}})));
    ASSERT_TRUE(store.AwaitArrivals(10));
    ASSERT_TRUE(m->Pause(c.name));
    store.Open();
    ASSERT_TRUE(events_.WaitFor("transfer.paused", c.name));
    c.change(dst);
    ASSERT_TRUE(m->Resume(ctx_, c.name, std::nullopt));
    ASSERT_TRUE(events_.WaitTerminal(c.name));
    ASSERT_EQ(events_.Of("transfer.complete", c.name).size(), 1u);
    EXPECT_TRUE(ReadAll(dst) == content) << "the file differs from the object";
    auto files = events_.Of("transfer.file_complete", c.name);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Payload<transfer::CompletedFile>(files[0]).checksum, "blake3:" + Blake3Hex(content));
  }
}

TEST_F(WorkerTest, DownloadWhoseFileWasRemovedMidwayFails) {
  fake_.PutObject("bkt", "p/gone.bin", Pattern(3000, 4));
  const auto dir = dir_.path() / "vanishing";
  const std::string dst = (dir / "gone.bin").string();
  std::once_flag once;
  auto m = Make(1000, [&](const Context&) { std::call_once(once, [&] { std::filesystem::remove_all(dir); }); });
  ASSERT_TRUE(m->Start(ctx_, Request("gone", "download", {{dst, 3000, ""}})));
  ASSERT_TRUE(events_.WaitTerminal("gone"));
  auto failed = events_.Of("transfer.failed", "gone");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).code, "storage_error");
  EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).message,
            "The local file " + dst + " was removed or replaced while it was downloaded");
  EXPECT_TRUE(events_.Of("transfer.complete", "gone").empty());
  EXPECT_NE(db_->GetTransferFiles("gone")->at(0).status, "complete");
}

// Two files of one download that the destination takes for one file (a file
// system that folds letter case or final sigma, also in a directory's name,
// or a link) never end as one: the later one fails naming both, the earlier
// keeps its bytes and stays complete, and the file after them still arrives.
// With `link`, the destination holds the two names as hard links of one file
// beforehand, as a file system that folds them would take them. `names`: the
// pairs the destination folds.
void ExpectOneFileForTwoNamesFails(WorkerTest& t, const std::filesystem::path& dir, bool link, const std::string& id,
                                   const std::vector<tv::testing::FoldedNames>& names = {
                                       std::begin(tv::testing::kFoldedNames), std::end(tv::testing::kFoldedNames)}) {
  FakeS3& fake = t.fake_;
  EventLog& events = t.events_;
  const std::string report = Pattern(3000, 5), upper = Pattern(1000, 6), other = Pattern(500, 7);
  int n = 0;
  for (const auto& c : names) {
    if (link && n > 0) break;  // links are names of one file whatever their spelling
    const std::string tid = id + std::to_string(n++);
    const std::filesystem::path at = dir / tid;
    std::filesystem::create_directories(at);
    fake.PutObject("bkt", std::string("p/") + c.first, report);
    fake.PutObject("bkt", std::string("p/") + c.second, upper);
    fake.PutObject("bkt", "p/other.bin", other);
    const std::string first = (at / c.first).string(), second = (at / c.second).string();
    if (link) {
      std::ofstream(first) << "an older copy";
      std::filesystem::create_hard_link(first, second);
    }
    auto m = t.Make(1000);
    ASSERT_TRUE(m->Start(Context(), t.Request(tid, "download",
                                              {{first, 3000, c.first},
                                               {second, 1000, c.second},
                                               {(at / "other.bin").string(), 500, "other.bin"}})));
    ASSERT_TRUE(events.WaitTerminal(tid)) << c.second;
    EXPECT_TRUE(events.Of("transfer.complete", tid).empty()) << c.second;
    auto failed = events.Of("transfer.failed", tid);
    ASSERT_EQ(failed.size(), 1u) << c.second;
    EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).message,
              fmt::format("filenames \"{}\" and \"{}\" are one file at the destination; downloading both would "
                          "overwrite one",
                          c.first, c.second));
    std::vector<std::string> done;
    for (const auto& ev : events.Of("transfer.file_complete", tid)) {
      done.push_back(Payload<transfer::CompletedFile>(ev).file_name);
    }
    EXPECT_THAT(done, ::testing::ElementsAre(c.first, "other.bin")) << c.second;
    EXPECT_EQ(t.ReadAll(first), report) << c.first;
    EXPECT_EQ(t.ReadAll((at / "other.bin").string()), other) << c.second;
    EXPECT_NE(t.db_->GetTransferFiles(tid)->at(1).status, "complete") << c.second;
  }
}

// The same download run again into its directory, where every file is
// there under its own name, completes and keeps every file's bytes.
void ExpectDownloadAgainCompletes(WorkerTest& t, const std::filesystem::path& dir) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Report.txt", Pattern(3000, 1)}, {"Dir/x.txt", Pattern(1000, 2)}, {"ΤΕΛΟΣ.txt", Pattern(500, 3)}};
  std::vector<transfer::FileSpec> entries;
  for (const auto& [name, bytes] : files) {
    t.fake_.PutObject("bkt", "p/" + name, bytes);
    entries.push_back({(dir / name).string(), static_cast<int64_t>(bytes.size()), name});
  }
  for (const std::string id : {"once", "again"}) {
    auto m = t.Make(1000);
    ASSERT_TRUE(m->Start(Context(), t.Request(id, "download", entries)));
    ASSERT_TRUE(t.events_.WaitTerminal(id));
    EXPECT_EQ(t.events_.Of("transfer.complete", id).size(), 1u) << id;
    for (const auto& [name, bytes] : files) EXPECT_EQ(t.ReadAll((dir / name).string()), bytes) << id << " " << name;
  }
}

TEST_F(WorkerTest, TwoFilesThatTheDestinationTakesForOneNeverEndAsOne) {
  ExpectOneFileForTwoNamesFails(*this, dir_.path(), /*link=*/true, "two");
}

TEST_F(WorkerTest, OnAFileSystemThatFoldsLetterCaseTwoFilesNeverEndAsOne) {
  tv::testing::FoldingMount disk(dir_.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  ExpectOneFileForTwoNamesFails(*this, disk.path(), /*link=*/false, "fold");
}

// NTFS through lowntfs-3g with ignore_case lists every file in lower case,
// whatever spelling made it, and keeps one inode per file.
TEST_F(WorkerTest, OnAFileSystemThatFoldsNamesAsNtfsDoesTwoFilesNeverEndAsOne) {
  tv::testing::FoldingMount disk(dir_.path(), tv::testing::FoldingMount::Kind::kNtfs);
  TV_SKIP_UNLESS_MOUNTED(disk);
  ExpectOneFileForTwoNamesFails(*this, disk.path(), /*link=*/false, "ntfs", disk.folded_names());
}

TEST_F(WorkerTest, ADownloadRunAgainIntoItsDirectoryCompletes) { ExpectDownloadAgainCompletes(*this, dir_.path()); }

TEST_F(WorkerTest, OnAFileSystemThatFoldsNamesADownloadRunAgainCompletes) {
  tv::testing::FoldingMount disk(dir_.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  ExpectDownloadAgainCompletes(*this, disk.path());
}

TEST_F(WorkerTest, OnAFileSystemThatFoldsNamesAsNtfsDoesADownloadRunAgainCompletes) {
  tv::testing::FoldingMount disk(dir_.path(), tv::testing::FoldingMount::Kind::kNtfs);
  TV_SKIP_UNLESS_MOUNTED(disk);
  ExpectDownloadAgainCompletes(*this, disk.path());
}

// The one failure of transfer `id`, which must have posted no completion.
transfer::FailedEvent OnlyFailure(EventLog& events, const std::string& id) {
  EXPECT_TRUE(events.WaitTerminal(id));
  EXPECT_TRUE(events.Of("transfer.complete", id).empty());
  auto failed = events.Of("transfer.failed", id);
  EXPECT_EQ(failed.size(), 1u);
  return failed.empty() ? transfer::FailedEvent{} : Payload<transfer::FailedEvent>(failed[0]);
}

// The transfers of one request (a collection download: one per asset, into
// one directory) running at once, each holding one of two names that a
// folding destination takes for one file: the later transfer, started
// while the earlier one has created its file and waits for its first range,
// fails naming both and writes nothing; the earlier file keeps its bytes.
// Where the destination does not fold (`folds` false), both files arrive.
void ExpectOneRequestKeepsEveryFile(WorkerTest& t, const std::filesystem::path& dir, bool folds,
                                    const std::string& id) {
  const std::string report = Pattern(3000, 5), upper = Pattern(1000, 6);
  int n = 0, held = 0;
  for (const auto& c : tv::testing::kFoldedNames) {
    SCOPED_TRACE(c.second);
    const std::string group = id + std::to_string(n++);
    const std::filesystem::path dest = dir / group;
    t.fake_.PutObject("bkt", std::string("p/") + c.first, report);
    t.fake_.PutObject("bkt", std::string("p/") + c.second, upper);
    auto one = [&](const std::string& tid, const char* name, int64_t size) {
      auto req = t.Request(tid, "download", {{(dest / name).string(), size, name, dest.string()}});
      req.group = group;
      return req;
    };
    t.fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kHoldUntilReleased, "GetObject"));
    struct Release {
      FakeS3& fake;
      ~Release() { fake.ReleaseHeld(); }
    } release{t.fake_};  // also when an assertion ends the test early
    auto m = t.Make(1000);
    ASSERT_TRUE(m->Start(Context(), one(group + "a", c.first, 3000)));
    ASSERT_TRUE(t.fake_.AwaitHeld(++held));  // the earlier file is created
    ASSERT_TRUE(m->Start(Context(), one(group + "b", c.second, 1000)));
    if (folds) {
      const transfer::FailedEvent failed = OnlyFailure(t.events_, group + "b");
      EXPECT_EQ(failed.code, "storage_error");
      EXPECT_EQ(failed.message,
                fmt::format("filenames \"{}\" and \"{}\" are one file at the destination; downloading both would "
                            "overwrite one",
                            c.first, c.second));
      EXPECT_NE(t.db_->GetTransferFiles(group + "b")->at(0).status, "complete");
    }
    t.fake_.ReleaseHeld();
    ASSERT_TRUE(t.events_.WaitTerminal(group + "a"));
    EXPECT_EQ(t.events_.Of("transfer.complete", group + "a").size(), 1u);
    EXPECT_EQ(t.ReadAll((dest / c.first).string()), report);
    if (!folds) {
      ASSERT_TRUE(t.events_.WaitTerminal(group + "b"));
      EXPECT_EQ(t.events_.Of("transfer.complete", group + "b").size(), 1u);
      EXPECT_EQ(t.ReadAll((dest / c.second).string()), upper);
    }
  }
}

TEST_F(WorkerTest, OnAFoldingDestinationTheTransfersOfOneRequestNeverEndAsOneFile) {
  tv::testing::FoldingMount disk(dir_.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  ExpectOneRequestKeepsEveryFile(*this, disk.path(), /*folds=*/true, "fold");
}

TEST_F(WorkerTest, WhereNamesDoNotFoldTheTransfersOfOneRequestKeepEveryFile) {
  ExpectOneRequestKeepsEveryFile(*this, dir_.path(), /*folds=*/false, "plain");
}

// How the later of a request's two transfers comes to judge its file while
// the earlier one's run is not under way, so against a record the group
// rebuilds from the store.
enum class LaterRun {
  kStartedOnceTheEarlierEnded,
  // refused while the earlier one ran, resumed once it had ended
  kResumedOnceTheEarlierEnded,
  // the same, with a restart between the refusal and the resume
  kResumedAfterARestart,
  // the daemon stopped while the earlier one held its file open, the later
  // one queued; after the restart the later one is resumed first
  kResumedFirstAfterARestart,
};
enum class IdOrder { kEarlierSortsFirst, kLaterSortsFirst };
enum class Destination { kExfat, kNtfs, kPlain };

// The transfers of one request (a collection download: one per asset, into
// one directory), each holding one of two names that a folding destination
// takes for one file, judged at runs that do not overlap: whatever way the
// later one comes to run, and whichever of the two transfer ids (set, not
// drawn) sorts first, the later fails naming both, writes nothing, and the
// earlier file keeps its bytes. Where the destination does not fold, both
// files arrive.
class RequestAcrossRunsTest : public WorkerTest,
                              public ::testing::WithParamInterface<std::tuple<Destination, IdOrder, LaterRun>> {
 public:
  // A manager whose runs are counted as they end (AwaitEnded), one chunk of
  // a file in flight at a time.
  std::unique_ptr<Manager> MakeCounted(int max_concurrent = 4) {
    ManagerOptions opts;
    CountEnded(opts);
    opts.max_concurrent = max_concurrent;
    opts.default_chunk_size = 1000;
    opts.worker.parallel_chunks = 1;
    return NewManager(db_.get(), S3Factory(), events_.queue(), opts);
  }
};

TEST_P(RequestAcrossRunsTest, TheLaterFileIsRefusedAndTheEarlierKeepsItsBytes) {
  const auto [where, order, later_run] = GetParam();
  const bool folds = where != Destination::kPlain;
  std::optional<tv::testing::FoldingMount> disk;
  std::filesystem::path root = dir_.path();
  std::vector<tv::testing::FoldedNames> names(std::begin(tv::testing::kFoldedNames),
                                              std::end(tv::testing::kFoldedNames));
  if (folds) {
    disk.emplace(dir_.path(), where == Destination::kExfat ? tv::testing::FoldingMount::Kind::kExfat
                                                           : tv::testing::FoldingMount::Kind::kNtfs);
    TV_SKIP_UNLESS_MOUNTED(*disk);
    root = disk->path();
    names = disk->folded_names();
  }
  const std::string first_bytes = Pattern(3000, 5), second_bytes = Pattern(1000, 6);
  const storage::Credentials cred{fake_.options().access_key, fake_.options().secret_key, ""};
  struct Release {
    FakeS3& fake;
    ~Release() { fake.ReleaseHeld(); }
  } release{fake_};  // also when an assertion ends the test early
  int n = 0, held = 0;
  for (const auto& c : names) {
    SCOPED_TRACE(c.second);
    const std::string group = "g" + std::to_string(n++);
    const std::filesystem::path dest = root / group;
    fake_.PutObject("bkt", std::string("p/") + c.first, first_bytes);
    fake_.PutObject("bkt", std::string("p/") + c.second, second_bytes);
    const bool earlier_first = order == IdOrder::kEarlierSortsFirst;
    const std::string earlier = group + (earlier_first ? "-1" : "-2"), later = group + (earlier_first ? "-2" : "-1");
    auto one = [&](const std::string& tid, const char* name, int64_t size) {
      auto req = Request(tid, "download", {{(dest / name).string(), size, name, dest.string()}});
      req.group = group;
      return req;
    };
    // The later transfer's `count`-th end, a refusal naming both files.
    auto expect_refused = [&](size_t count) {
      ASSERT_TRUE(events_.WaitEnds(later, count));
      ASSERT_TRUE(events_.Of("transfer.complete", later).empty()) << "the later file was written";
      const auto failed = Payload<transfer::FailedEvent>(events_.Of("transfer.failed", later).back());
      EXPECT_EQ(failed.code, "storage_error");
      EXPECT_EQ(failed.message,
                fmt::format("filenames \"{}\" and \"{}\" are one file at the destination; downloading both would "
                            "overwrite one",
                            c.first, c.second));
    };
    auto first_end = [&](const std::string& id) {
      ASSERT_TRUE(events_.WaitTerminal(id)) << id;
      if (folds && id == later) return expect_refused(1);
      EXPECT_EQ(events_.Of("transfer.complete", id).size(), 1u) << id;
    };

    std::unique_ptr<Manager> m;
    switch (later_run) {
      case LaterRun::kStartedOnceTheEarlierEnded:
        m = MakeCounted();
        ASSERT_TRUE(m->Start(ctx_, one(earlier, c.first, 3000)));
        first_end(earlier);
        ASSERT_TRUE(AwaitEnded(1));
        ASSERT_TRUE(m->Start(ctx_, one(later, c.second, 1000)));
        first_end(later);
        break;
      case LaterRun::kResumedOnceTheEarlierEnded:
      case LaterRun::kResumedAfterARestart:
        fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kHoldUntilReleased, "GetObject"));
        m = MakeCounted();
        ASSERT_TRUE(m->Start(ctx_, one(earlier, c.first, 3000)));
        ASSERT_TRUE(fake_.AwaitHeld(++held));  // the earlier file is open
        ASSERT_TRUE(m->Start(ctx_, one(later, c.second, 1000)));
        first_end(later);
        fake_.ReleaseHeld();
        first_end(earlier);
        ASSERT_TRUE(AwaitEnded(2));
        if (!folds) break;
        if (later_run == LaterRun::kResumedAfterARestart) {
          m = MakeCounted();
          ASSERT_TRUE(m->Recover());
        }
        ASSERT_TRUE(m->Resume(ctx_, later, cred));
        expect_refused(2);
        break;
      case LaterRun::kResumedFirstAfterARestart:
        fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kHoldRequest, "GetObject"));
        m = MakeCounted(/*max_concurrent=*/1);  // the later transfer waits in the queue
        ASSERT_TRUE(m->Start(ctx_, one(earlier, c.first, 3000)));
        ASSERT_TRUE(fake_.AwaitHeld(++held));
        ASSERT_TRUE(m->Start(ctx_, one(later, c.second, 1000)));
        m.reset();  // as the daemon stops: the run ends where it is
        ASSERT_EQ(db_->GetTransferFiles(earlier)->at(0).status, "active");
        ASSERT_EQ(db_->GetTransfer(later)->status, "queued");
        m = MakeCounted();
        ASSERT_TRUE(m->Recover());
        ASSERT_TRUE(m->Resume(ctx_, later, cred));
        first_end(later);
        ASSERT_TRUE(m->Resume(ctx_, earlier, cred));
        first_end(earlier);
        break;
    }
    EXPECT_TRUE(ReadAll((dest / c.first).string()) == first_bytes) << "the earlier file lost its bytes";
    if (folds) {
      EXPECT_NE(db_->GetTransferFiles(later)->at(0).status, "complete");
    } else {
      EXPECT_TRUE(ReadAll((dest / c.second).string()) == second_bytes) << "the later file differs";
    }
  }
}

std::string RequestAcrossRunsName(const ::testing::TestParamInfo<RequestAcrossRunsTest::ParamType>& info) {
  const auto [where, order, later_run] = info.param;
  const char* wheres[] = {"Exfat", "Ntfs", "Plain"};
  const char* runs[] = {"StartedOnceTheEarlierEnded", "ResumedOnceTheEarlierEnded", "ResumedAfterARestart",
                        "ResumedFirstAfterARestart"};
  return std::string(wheres[static_cast<int>(where)]) +
         (order == IdOrder::kEarlierSortsFirst ? "_EarlierIdFirst_" : "_LaterIdFirst_") +
         runs[static_cast<int>(later_run)];
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestAcrossRunsTest,
    ::testing::Combine(::testing::Values(Destination::kExfat, Destination::kNtfs, Destination::kPlain),
                       ::testing::Values(IdOrder::kEarlierSortsFirst, IdOrder::kLaterSortsFirst),
                       ::testing::Values(LaterRun::kStartedOnceTheEarlierEnded, LaterRun::kResumedOnceTheEarlierEnded,
                                         LaterRun::kResumedAfterARestart, LaterRun::kResumedFirstAfterARestart)),
    RequestAcrossRunsName);

// A collection downloaded again into its own directory by a new request,
// which the files of the earlier request fill under their own names:
// every transfer of it completes and every file keeps its bytes.
TEST_F(WorkerTest, OnAFoldingDestinationARequestRunAgainIntoItsDirectoryCompletes) {
  tv::testing::FoldingMount disk(dir_.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  const std::filesystem::path dest = disk.path() / "collection";
  const std::vector<std::pair<std::string, std::string>> files = {{"Results.csv", Pattern(3000, 1)},
                                                                  {"Data/x.txt", Pattern(1000, 2)}};
  for (const auto& [name, bytes] : files) fake_.PutObject("bkt", "p/" + name, bytes);
  for (const std::string group : {"once", "again"}) {
    auto m = Make(1000);
    for (const auto& [name, bytes] : files) {
      auto req = Request(group + name, "download",
                         {{(dest / name).string(), static_cast<int64_t>(bytes.size()), name, dest.string()}});
      req.group = group;
      ASSERT_TRUE(m->Start(ctx_, req));
    }
    for (const auto& [name, bytes] : files) {
      ASSERT_TRUE(events_.WaitTerminal(group + name));
      EXPECT_EQ(events_.Of("transfer.complete", group + name).size(), 1u) << group << " " << name;
      EXPECT_EQ(ReadAll((dest / name).string()), bytes) << group << " " << name;
    }
  }
}

// A download started without a root ("transfer.start") whose files lie in
// two spellings of one directory, with names that do not end their paths:
// on a folding destination the later file fails naming both (below the
// directory they share) and the earlier keeps its bytes; elsewhere both
// arrive.
TEST_F(WorkerTest, FilesInTwoSpellingsOfOneDirectoryNeverEndAsOne) {
  tv::testing::FoldingMount disk(dir_.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  const std::string one = Pattern(3000, 1), two = Pattern(1000, 2);
  fake_.PutObject("bkt", "p/one.txt", one);
  fake_.PutObject("bkt", "p/two.txt", two);
  for (const bool folds : {true, false}) {
    SCOPED_TRACE(folds ? "folding" : "plain");
    const std::string id = folds ? "spelled-fold" : "spelled-plain";
    const std::filesystem::path d = (folds ? disk.path() : dir_.path()) / id / "D";
    auto m = Make(1000);
    ASSERT_TRUE(m->Start(
        ctx_, Request(id, "download",
                      {{(d / "Sub/x.txt").string(), 3000, "one.txt"}, {(d / "SUB/x.txt").string(), 1000, "two.txt"}})));
    ASSERT_TRUE(events_.WaitTerminal(id));
    if (folds) {
      const transfer::FailedEvent failed = OnlyFailure(events_, id);
      EXPECT_EQ(failed.message,
                "filenames \"Sub/x.txt\" and \"SUB/x.txt\" are one file at the destination; downloading both would "
                "overwrite one");
    } else {
      EXPECT_EQ(events_.Of("transfer.complete", id).size(), 1u);
      EXPECT_EQ(ReadAll((d / "SUB/x.txt").string()), two);
    }
    EXPECT_EQ(ReadAll((d / "Sub/x.txt").string()), one);
  }
}

// A download writes only beneath its destination: a link planted where a
// file goes is not written through, and the file fails naming it; the
// link's target keeps its bytes. A destination named through a link is
// written into.
TEST_F(WorkerTest, ALinkAtTheFileIsNeverWrittenThrough) {
  fake_.PutObject("bkt", "p/d.bin", Pattern(3000, 1));
  TempDir outside;
  const std::filesystem::path secret = outside.WriteFile("secret", "keep!!");
  const std::filesystem::path dst = dir_.path() / "dest" / "d.bin";
  std::filesystem::create_directories(dst.parent_path());
  std::filesystem::create_symlink(secret, dst);
  auto m = Make(1000);
  ASSERT_TRUE(m->Start(ctx_, Request("link", "download", {{dst.string(), 3000, "d.bin"}})));
  const transfer::FailedEvent failed = OnlyFailure(events_, "link");
  EXPECT_EQ(failed.code, "file_error");
  EXPECT_EQ(failed.message, "Could not write the local file " + dst.string() +
                                ": open d.bin: symbolic link at the file, not written through");
  EXPECT_EQ(ReadAll(secret.string()), "keep!!");
  EXPECT_EQ(Count("GetObject"), 0);

  // A destination that the request names through a link is its own choice.
  const std::filesystem::path linked = dir_.path() / "linked";
  std::filesystem::create_directory_symlink(outside.path(), linked);
  ASSERT_TRUE(m->Start(ctx_, Request("through", "download", {{(linked / "d.bin").string(), 3000, "d.bin"}})));
  ASSERT_TRUE(events_.WaitTerminal("through"));
  EXPECT_EQ(events_.Of("transfer.complete", "through").size(), 1u);
  EXPECT_EQ(ReadAll((outside.path() / "d.bin").string()), Pattern(3000, 1));
}

// A directory of the destination swapped for a link to an outside
// directory while an earlier file is fetched (the store holds that file's
// first read until the swap is done): the next file is refused, not written
// outside, and the earlier one is complete.
TEST_F(WorkerTest, ADirectorySwappedForALinkMidDownloadIsNotFollowed) {
  const std::string first = Pattern(3000, 2);
  fake_.PutObject("bkt", "p/a.bin", first);
  fake_.PutObject("bkt", "p/sub/b.bin", Pattern(2000, 3));
  TempDir outside;
  const std::filesystem::path dest = dir_.path() / "dest";
  std::filesystem::create_directories(dest / "sub");
  fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kHoldUntilReleased, "GetObject"));
  struct Release {
    FakeS3& fake;
    ~Release() { fake.ReleaseHeld(); }
  } release{fake_};  // also when an assertion ends the test early
  auto m = Make(1000);
  ASSERT_TRUE(m->Start(ctx_, Request("swap", "download",
                                     {{(dest / "a.bin").string(), 3000, "a.bin"},
                                      {(dest / "sub" / "b.bin").string(), 2000, "sub/b.bin"}})));
  ASSERT_TRUE(fake_.AwaitHeld(1));
  std::filesystem::rename(dest / "sub", dest / "sub.old");
  std::filesystem::create_directory_symlink(outside.path(), dest / "sub");
  fake_.ReleaseHeld();
  const transfer::FailedEvent failed = OnlyFailure(events_, "swap");
  EXPECT_EQ(failed.code, "file_error");
  EXPECT_EQ(failed.message, "Could not write the local file " + (dest / "sub" / "b.bin").string() +
                                ": open sub: symbolic link not followed out of the destination");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_EQ(ReadAll((dest / "a.bin").string()), first);
  EXPECT_EQ(events_.Of("transfer.file_complete", "swap").size(), 1u);
}

// The file's name given something else while its last range is held by the
// store: a FIFO that nobody writes in its place, or a link to the file
// moved away. The checksum's read back neither waits on nor follows it, and
// the file fails as removed or replaced, at once.
TEST_F(WorkerTest, AFileReplacedMidDownloadFailsWithoutWaiting) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& moved)> plant;
  };
  const Case cases[] = {
      {"fifo", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"link", [](const auto& at, const auto& moved) { std::filesystem::create_symlink(moved, at); }},
  };
  int held = 0;  // requests the store has held so far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Pattern(3000, 4);
    fake_.PutObject("bkt", "p/f.bin", content);
    const std::filesystem::path dest = dir_.path() / c.name;
    const std::filesystem::path at = dest / "f.bin";
    std::filesystem::create_directories(dest);
    fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kHoldUntilReleased, "GetObject"));
    auto m = Make(1000);
    struct Release {
      FakeS3& fake;
      const std::filesystem::path& fifo;
      ~Release() {
        fake.ReleaseHeld();
        // Lets an open that waits for a writer of the FIFO go on, so that a
        // failed test ends rather than hangs.
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    } release{fake_, at};  // before the manager is gone, also when an assertion ends the test early
    ASSERT_TRUE(m->Start(ctx_, Request(c.name, "download", {{at.string(), 3000, "f.bin", dest.string()}})));
    ASSERT_TRUE(fake_.AwaitHeld(++held));
    std::filesystem::rename(at, dest / "f.old");
    c.plant(at, dest / "f.old");
    fake_.ReleaseHeld();
    const transfer::FailedEvent failed = OnlyFailure(events_, c.name);
    EXPECT_EQ(failed.code, "storage_error");
    EXPECT_EQ(failed.message, "The local file " + at.string() + " was removed or replaced while it was downloaded");
    EXPECT_EQ(ReadAll((dest / "f.old").string()), content);
    EXPECT_NE(db_->GetTransferFiles(c.name)->at(0).status, "complete");
  }
}

// A file that an earlier run of the transfer wrote whole, and that a
// deduplicating tool then made one file with another of its files (a hard
// link), overwrites nothing when the transfer runs again: it is neither
// refused nor fetched again. Only a file with bytes still to write is
// judged, and refused where the destination takes it for another file.
TEST_F(WorkerTest, AFileLeftWholeIsNotRefusedForSharingItsFile) {
  struct Case {
    std::string id;
    bool all_chunks_stored;  // of b.dat, whose status is "active" again
    bool completes;
  };
  const Case cases[] = {
      {"whole", true, true},     // stopped after b.dat's last chunk, before its checksum was kept
      {"partial", false, false}  // b.dat has a chunk still to write: one file with a.dat, refused
  };
  const std::string same = Pattern(3000, 8);
  fake_.PutObject("bkt", "p/a.dat", same);
  fake_.PutObject("bkt", "p/b.dat", same);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::filesystem::path dest = dir_.path() / c.id;
    const std::filesystem::path a = dest / "a.dat", b = dest / "b.dat";
    auto m = Make(1000);
    ASSERT_TRUE(m->Start(
        ctx_, Request(c.id, "download",
                      {{a.string(), 3000, "a.dat", dest.string()}, {b.string(), 3000, "b.dat", dest.string()}})));
    ASSERT_TRUE(events_.WaitTerminal(c.id));
    ASSERT_EQ(events_.Of("transfer.complete", c.id).size(), 1u);
    // A resume while the run that told its end is still ending would be
    // one of a transfer under way.
    ASSERT_TRUE(AwaitEnded(1));
    ASSERT_EQ(::unlink(b.c_str()), 0);
    ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
    ASSERT_TRUE(db_->UpdateFileStatus(c.id, 1, "active"));
    if (!c.all_chunks_stored) {
      db::Chunk last = db_->ListChunksByFile(c.id, 1)->back();
      last.status = "pending";
      ASSERT_TRUE(db_->UpsertChunk(last));
    }
    const int gets = Count("GetObject");
    ASSERT_TRUE(m->Resume(ctx_, c.id, std::nullopt));
    if (c.completes) {
      ASSERT_TRUE(events_.WaitFor("transfer.complete", c.id, 2));
      EXPECT_TRUE(events_.Of("transfer.failed", c.id).empty());
      EXPECT_EQ(Count("GetObject"), gets);
      EXPECT_EQ(db_->GetTransferFiles(c.id)->at(1).status, "complete");
    } else {
      ASSERT_TRUE(events_.WaitFor("transfer.failed", c.id));
      EXPECT_EQ(Payload<transfer::FailedEvent>(events_.Of("transfer.failed", c.id)[0]).message,
                "filenames \"a.dat\" and \"b.dat\" are one file at the destination; downloading both would "
                "overwrite one");
      EXPECT_EQ(Count("GetObject"), gets);
    }
    EXPECT_EQ(ReadAll(a.string()), same);
    struct stat sa {
    }, sb{};
    ASSERT_EQ(::stat(a.c_str(), &sa), 0);
    ASSERT_EQ(::stat(b.c_str(), &sb), 0);
    EXPECT_EQ(sa.st_ino, sb.st_ino);  // still one file: nothing was written in its place
  }
}

// A file started with its destination's root (as the daemon's downloads of
// an asset or a collection are) has every directory below that root
// reached beneath its handle: a collection's directory swapped for a link
// to an outside directory while the transfer is paused mid-file is refused
// when it resumes, naming the next file it opens, and nothing is written
// outside.
TEST_F(WorkerTest, ADirectoryBelowTheRootSwappedForALinkIsNotFollowed) {
  fake_.PutObject("bkt", "p/a.bin", Pattern(3000, 2));
  fake_.PutObject("bkt", "p/b.bin", Pattern(2000, 3));
  TempDir outside;
  const std::filesystem::path dest = dir_.path() / "dest";
  const std::filesystem::path shots = dest / "Shots";
  Gate store;  // holds the first ranges until the pause is asked for
  auto m = Make(1000, [&](const Context& c) { store.Wait(c); });
  ASSERT_TRUE(m->Start(ctx_, Request("root", "download",
                                     {{(shots / "a.bin").string(), 3000, "a.bin", dest.string()},
                                      {(shots / "b.bin").string(), 2000, "b.bin", dest.string()}})));
  ASSERT_TRUE(store.AwaitArrivals(1));
  ASSERT_TRUE(m->Pause("root"));
  store.Open();
  ASSERT_TRUE(events_.WaitFor("transfer.paused", "root"));
  std::filesystem::rename(shots, dest / "Shots.old");
  std::filesystem::create_directory_symlink(outside.path(), shots);
  ASSERT_TRUE(m->Resume(ctx_, "root", std::nullopt));
  const transfer::FailedEvent failed = OnlyFailure(events_, "root");
  // The ranges under way when the pause came may have ended the first file.
  const bool first_done = !events_.Of("transfer.file_complete", "root").empty();
  EXPECT_EQ(failed.code, "file_error");
  EXPECT_EQ(failed.message, "Could not write the local file " + (shots / (first_done ? "b.bin" : "a.bin")).string() +
                                ": open Shots: symbolic link not followed out of the destination");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// A download stored without a root (every row of a release that kept none)
// still has its destination told from its path and name when it is taken
// over and resumed.
TEST_F(WorkerTest, AStoredDownloadWithoutARootStillDownloads) {
  const std::string data = Pattern(2500, 5);
  fake_.PutObject("bkt", "p/a.bin", data);
  const std::filesystem::path dst = dir_.path() / "dest" / "Shots" / "a.bin";
  ASSERT_TRUE(db_->UpsertTransfer(db::Transfer{.id = "old",
                                               .status = "active",
                                               .backend = "s3",
                                               .direction = "download",
                                               .endpoint = fake_.endpoint(),
                                               .bucket = "bkt",
                                               .prefix = "p/",
                                               .total_bytes = 2500,
                                               .chunk_size = 1000,
                                               .chunk_count = 3}));
  ASSERT_TRUE(db_->UpsertTransferFile(db::TransferFile{
      .transfer_id = "old", .src_path = dst.string(), .name = "a.bin", .size_bytes = 2500, .status = "pending"}));
  for (int64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(db_->UpsertChunk(db::Chunk{.transfer_id = "old",
                                           .chunk_index = i,
                                           .byte_offset = i * 1000,
                                           .byte_length = std::min<int64_t>(1000, 2500 - i * 1000),
                                           .status = "pending"}));
  }
  auto m = Make(1000);
  ASSERT_TRUE(m->Recover());
  ASSERT_TRUE(m->Resume(ctx_, "old", storage::Credentials{fake_.options().access_key, fake_.options().secret_key, ""}));
  ASSERT_TRUE(events_.WaitTerminal("old"));
  ASSERT_EQ(events_.Of("transfer.complete", "old").size(), 1u) << "failed instead";
  EXPECT_EQ(ReadAll(dst.string()), data);
}

// No name of a download lands in the program's own directory of its
// destination: with the home as the destination, the daemon's store there
// keeps its bytes, and the file fails naming it. The files before it are
// written.
TEST_F(WorkerTest, ANameInTheProgramsOwnDirectoryIsRefused) {
  fake_.PutObject("bkt", "p/a.bin", "plain");
  fake_.PutObject("bkt", "p/.tolvenar/transfers.db", Pattern(3000, 4));
  const std::filesystem::path home = dir_.path() / "home";
  const std::string store = std::string("SQLite format 3") + '\0' + "rows";
  const std::filesystem::path db = dir_.WriteFile("home/.tolvenar/transfers.db", store);
  auto m = Make(1000);
  ASSERT_TRUE(m->Start(
      ctx_, Request("own", "download",
                    {{(home / "a.bin").string(), 5, "a.bin"}, {db.string(), 3000, ".tolvenar/transfers.db"}})));
  const transfer::FailedEvent failed = OnlyFailure(events_, "own");
  EXPECT_EQ(failed.code, "file_error");
  EXPECT_EQ(failed.message, "Could not write the local file " + db.string() +
                                ": filename \".tolvenar/transfers.db\" lies in the program's own directory "
                                ".tolvenar of the destination");
  EXPECT_EQ(ReadAll(db.string()), store);
  EXPECT_EQ(ReadAll((home / "a.bin").string()), "plain");
}

// The checksum is of the file as it lies on disk once every chunk is
// written, not of the bytes as they arrived: a file changed underneath
// between the two shows in the checksum reported.
TEST_F(WorkerTest, DownloadChecksumIsReadBackFromTheWrittenFile) {
  const std::string content = Pattern(30 * 1024 + 1, 3);
  fake_.PutObject("bkt", "p/c.bin", content);
  const std::string dst = (dir_.path() / "c.bin").string();
  before_checksum_ = [](const std::string& path) { Overwrite(path, 12345, "corrupted"); };
  auto m = Make(1024);  // ranges on BLAKE3 chunk boundaries, so each could be hashed on its own
  ASSERT_TRUE(m->Start(ctx_, Request("rb", "download", {{dst, static_cast<int64_t>(content.size()), ""}})));
  ASSERT_TRUE(events_.WaitTerminal("rb"));
  auto files = events_.Of("transfer.file_complete", "rb");
  ASSERT_EQ(files.size(), 1u);
  const std::string on_disk = ReadAll(dst);
  ASSERT_NE(on_disk, content);
  EXPECT_EQ(Payload<transfer::CompletedFile>(files[0]).checksum, "blake3:" + Blake3Hex(on_disk));
  EXPECT_EQ(db_->GetTransferFiles("rb")->at(0).checksum, "blake3:" + Blake3Hex(on_disk));
}

// Every range of a download comes from the version of the object that
// answered first: an overwrite while ranges are in flight fails the file at
// once instead of stitching two versions together, and the version stays
// kept with the file for later runs.
TEST_F(WorkerTest, AnObjectOverwrittenDuringTheDownloadFailsIt) {
  const std::string v1 = Pattern(30 * 1000, 1), v2 = Pattern(30 * 1000, 2);
  fake_.PutObject("bkt", "p/ov.bin", v1);
  std::atomic<int> ranges{0};
  // Past the first ten ranges (the first ones in flight) some have been
  // answered, so the file is held to v1 when v2 replaces it.
  auto m = Make(1000, [&](const Context&) {
    if (++ranges == 15) fake_.PutObject("bkt", "p/ov.bin", v2);
  });
  const std::string dst = (dir_.path() / "ov.bin").string();
  ASSERT_TRUE(m->Start(ctx_, Request("ov", "download", {{dst, 30 * 1000, ""}})));
  ASSERT_TRUE(events_.WaitTerminal("ov"));
  auto failed = events_.Of("transfer.failed", "ov");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).code, "storage_error");
  EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).message,
            "The object p/ov.bin changed in the store during the download; start the download again");
  EXPECT_TRUE(events_.Of("transfer.error", "ov").empty());  // not retried
  EXPECT_TRUE(events_.Of("transfer.file_complete", "ov").empty());
  EXPECT_TRUE(events_.Of("transfer.complete", "ov").empty());
  auto file = db_->GetTransferFiles("ov")->at(0);
  EXPECT_NE(file.status, "complete");
  EXPECT_FALSE(file.object_etag.empty());
  int with_if_match = 0;
  for (const auto& r : fake_.Requests()) {
    if (r.op != "GetObject") continue;
    EXPECT_THAT(r.Header("If-Match"), ::testing::AnyOf(IsEmpty(), file.object_etag));
    with_if_match += !r.Header("If-Match").empty();
  }
  EXPECT_GT(with_if_match, 0);
}

// Chunks stored while the file was held to no version (a store that names
// none, or named none before this run) may be of any version: a resume
// fetches them again, so the file is the object's current version whole,
// never a mix of two.
TEST_F(WorkerTest, ChunksStoredWithoutAVersionAreFetchedAgainOnResume) {
  struct Case {
    std::string id;
    bool etag_on_resume;
  };
  for (const Case& c : {Case{"never-named", false}, Case{"named-on-resume", true}}) {
    SCOPED_TRACE(c.id);
    const std::string v1 = Pattern(30 * 1000, 1), v2 = Pattern(30 * 1000, 2);
    fake_.PutObject("bkt", "p/" + c.id, v1);
    fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kNoETag, "GetObject", 1 << 30));
    Gate store;  // holds the first ranges until the pause is asked for
    auto m = Make(1000, [&](const Context& ctx) { store.Wait(ctx); });
    const std::string dst = (dir_.path() / c.id).string();
    ASSERT_TRUE(m->Start(ctx_, Request(c.id, "download", {{dst, 30 * 1000, ""}})));
    ASSERT_TRUE(store.AwaitArrivals(10));
    ASSERT_TRUE(m->Pause(c.id));
    store.Open();
    ASSERT_TRUE(events_.WaitFor("transfer.paused", c.id));
    auto chunks = db_->ListChunks(c.id);
    ASSERT_TRUE(chunks);
    int done = 0;
    for (const db::Chunk& ch : *chunks) done += ch.status == "complete";
    ASSERT_GT(done, 0);
    ASSERT_EQ(db_->GetTransferFiles(c.id)->at(0).object_etag, "");

    fake_.PutObject("bkt", "p/" + c.id, v2);
    if (c.etag_on_resume) fake_.ClearFaults();
    fake_.ClearRequests();
    ASSERT_TRUE(m->Resume(ctx_, c.id, std::nullopt));
    ASSERT_TRUE(events_.WaitTerminal(c.id));
    m.reset();
    fake_.ClearFaults();
    ASSERT_EQ(events_.Of("transfer.complete", c.id).size(), 1u);
    EXPECT_TRUE(ReadAll(dst) == v2) << "the file mixes two versions";
    EXPECT_EQ(Payload<transfer::CompletedFile>(events_.Of("transfer.file_complete", c.id).at(0)).checksum,
              "blake3:" + Blake3Hex(v2));
    EXPECT_EQ(Count("GetObject"), 30);  // the whole file again
  }
}

// The object's size as the store names it (Content-Range, or a refused
// range past its end) must be the one the transfer holds: otherwise the file
// fails at once, its message naming both, instead of ending truncated or
// after minutes of retries.
TEST_F(WorkerTest, AnObjectOfAnotherSizeThanDeclaredFailsAtOnce) {
  struct Case {
    std::string name;
    size_t size;  // the object's
    int64_t declared;
  };
  const Case cases[] = {
      {"declared-smaller", 6000, 5001},
      {"declared-larger", 6000, 7000},
      {"empty", 0, 10},  // its one range is refused as past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.PutObject("bkt", "p/" + c.name, Pattern(c.size, 4));
    auto m = Make();
    const std::string dst = (dir_.path() / c.name).string();
    ASSERT_TRUE(m->Start(ctx_, Request(c.name, "download", {{dst, c.declared, ""}})));
    ASSERT_TRUE(events_.WaitTerminal(c.name));
    auto failed = events_.Of("transfer.failed", c.name);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).code, "storage_error");
    EXPECT_EQ(Payload<transfer::FailedEvent>(failed[0]).message,
              "The object p/" + c.name + " holds " + std::to_string(c.size) + " bytes, but the download expects " +
                  std::to_string(c.declared));
    EXPECT_TRUE(events_.Of("transfer.error", c.name).empty());
    EXPECT_TRUE(events_.Of("transfer.complete", c.name).empty());
  }
}

}  // namespace
}  // namespace tv::transfer
