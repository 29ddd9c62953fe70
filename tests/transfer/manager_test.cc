/*
 * Drives a Manager through its public calls and checks each outcome against what the call returns,
 * the rows in a SQLite store and the events posted to a log. The fixture supplies a temporary
 * directory, the store, a fake S3 server and a sleeper that makes retries immediate. Tests of
 * planning and refusal set max_concurrent to 0, so an accepted transfer stays queued and its rows
 * can be read undisturbed. Tests of running transfers hold part uploads at a Gate, act while the
 * state is known, then open it and wait on events. Restarts are played by building a second
 * manager, or one that calls Recover, over rows already stored.
 */
#include "transfer/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/log.h"
#include "db/sqlite_db.h"
#include "storage/multipart.h"
#include "support/fake_s3.h"
#include "support/temp_env.h"
#include "transfer/harness.h"
#include "transfer/start_fields.h"

namespace tv::transfer {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tv::testing::FakeS3;
using tv::testing::FakeS3Fault;
using tv::testing::TempDir;
using namespace tv::transfer::testing;

constexpr int64_t kMiB = 1024 * 1024;

// Managers are local to the test bodies, so they are destroyed before the fixture's members. That
// order matters: a manager holds a bare pointer to the store, and its event sink and sleeper point
// back into events_ and sleeper_.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    // Upload names this bucket in the requests it builds, so it has to exist before a transfer
    // runs.
    fake_.CreateBucket("bkt");
    auto db = db::SqliteDB::Open((dir_.path() / "transfers.db").string());
    // A non-fatal check, because gtest's ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }

  // Replaces whatever sleep the caller put in the options, so retries are recorded in sleeper_ and
  // take no time. Tests that need another store or event sink call NewManager themselves and have
  // to set the sleeper again.
  std::unique_ptr<Manager> Make(ManagerOptions opts = {}, BackendFactory factory = S3Factory()) {
    opts.worker.sleep = sleeper_.AsSleeper();
    return NewManager(db_.get(), std::move(factory), events_.queue(), opts);
  }

  // A manager whose every storage call first waits at `gate`.
  std::unique_ptr<Manager> MakeGated(Gate& gate, ManagerOptions opts = {}) {
    // HookedBackend runs its hook ahead of UploadPart and DownloadPart only, so starting or
    // completing an upload is not held. The gate is captured by reference and must outlive the
    // manager, which is why tests declare it first.
    return Make(opts, S3Factory([&gate](auto inner) {
                  return std::make_shared<HookedBackend>(inner, [&gate](const Context& c) { gate.Wait(c); });
                }));
  }

  // Builds an upload whose prefix is the id and a slash, so transfers in one bucket do not share
  // keys. Tests of downloads take the same request and change its direction. The chunk size is
  // left unset, which selects the manager's default.
  transfer::StartRequest Upload(const std::string& id, std::vector<transfer::FileSpec> files) {
    transfer::StartRequest req;
    req.transfer_id = id;
    req.direction = Direction::kUpload;
    req.endpoint = fake_.endpoint();
    req.bucket = "bkt";
    req.prefix = id + "/";
    req.backend = "s3";
    req.credentials = {fake_.options().access_key, fake_.options().secret_key, ""};
    req.files = std::move(files);
    return req;
  }

  // Writes the file and leaves the spec's name empty, so the object key ends in the path's base
  // name: File("run", 3000) in transfer "run" is stored as "run/run". The content is
  // Pattern(size), which tests compare with the stored object.
  transfer::FileSpec File(const std::string& name, size_t size) {
    auto path = dir_.WriteFile(name, Pattern(size));
    return transfer::FileSpec{path.string(), static_cast<int64_t>(size), ""};
  }

  tv::testing::AnyPartSize any_part_size_;  // the plans below cut small parts
  // Declared before db_, whose file lies in it. Members are destroyed in reverse order, so the
  // store is closed while the directory object is still alive.
  TempDir dir_;
  FakeS3 fake_;
  std::unique_ptr<db::SqliteDB> db_;
  EventLog events_;
  RecordingSleeper sleeper_;
  Context ctx_;
};

// Chunks are cut file by file and never span two files, while the chunk index runs on across the
// whole transfer.
TEST_F(ManagerTest, PlansChunksOverAllFiles) {
  struct Case {
    int64_t chunk_size_mb;
    std::vector<int64_t> sizes;
    // The count reported by Start. It can differ from the number of rows: a transfer without files
    // reports 1 and stores none.
    int64_t chunk_count;
    // (file, offset, length) of every chunk, in chunk-index order.
    std::vector<std::tuple<int64_t, int64_t, int64_t>> chunks;
  };
  // In the first case a size of 0 selects the default of 64 MiB, so 100 MiB becomes 64 and 36, and
  // the empty file still gets one chunk of length 0. In the second, 20 MiB at 8 MiB leaves a last
  // chunk of 4 MiB. In the third, two small files give two chunks although together they barely
  // pass one.
  const std::vector<Case> cases = {
      {0, {100 * kMiB, 0}, 3, {{0, 0, 64 * kMiB}, {0, 64 * kMiB, 36 * kMiB}, {1, 0, 0}}},
      {8, {20 * kMiB}, 3, {{0, 0, 8 * kMiB}, {0, 8 * kMiB, 8 * kMiB}, {0, 16 * kMiB, 4 * kMiB}}},
      {1, {kMiB, 1}, 2, {{0, 0, kMiB}, {1, 0, 1}}},
      {0, {}, 1, {}},
  };
  ManagerOptions opts;
  opts.max_concurrent = 0;  // plan only: nothing runs
  auto m = Make(opts);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    auto req = Upload("plan-" + std::to_string(n++), {});
    // The path does not exist: an upload is planned from the size in the request, without opening
    // the file.
    for (int64_t size : c.sizes) req.files.push_back({"/nonexistent/f", size, ""});
    req.chunk_size_mb = c.chunk_size_mb;
    auto accepted = m->Start(ctx_, req);
    ASSERT_TRUE(accepted) << accepted.error().Message();
    int64_t total = 0;
    for (int64_t s : c.sizes) total += s;
    EXPECT_EQ(accepted->total_bytes, total);
    EXPECT_EQ(accepted->chunk_count, c.chunk_count);
    auto rows = db_->ListChunks(req.transfer_id);
    ASSERT_TRUE(rows);
    std::vector<std::tuple<int64_t, int64_t, int64_t>> got;
    for (size_t i = 0; i < rows->size(); ++i) {
      const db::Chunk& ch = (*rows)[i];
      // Rows come back in index order with no gap. In the first case file 1 starts at index 2, not
      // at 0 again.
      EXPECT_EQ(ch.chunk_index, static_cast<int64_t>(i));
      EXPECT_EQ(ch.status, "pending");
      got.emplace_back(ch.file_index, ch.byte_offset, ch.byte_length);
    }
    EXPECT_EQ(got, c.chunks);
    auto t = db_->GetTransfer(req.transfer_id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, "queued");
    // The row holds the chunk length in bytes, with the default already filled in, so 8 is stored
    // as 8388608 and 0 as 67108864.
    EXPECT_EQ(t->chunk_size, c.chunk_size_mb ? c.chunk_size_mb * kMiB : 64 * kMiB);
  }
}

TEST_F(ManagerTest, RefusesBadStartsAndWritesNothing) {
  ManagerOptions opts;
  opts.max_concurrent = 0;
  auto m = Make(opts);
  // With no slots this transfer stays queued, and that is enough for a second start of its id to
  // be refused as already running.
  ASSERT_TRUE(m->Start(ctx_, Upload("dup", {{"/x", 1, ""}})));

  struct Case {
    std::string id;
    std::function<void(transfer::StartRequest&)> edit;
    std::string text;
  };
  // The two callback cases set one of the pair and leave the other out. In the last case 2^50 MiB
  // would be 2^70 bytes, which does not fit in int64_t, so the value has to be refused before it
  // is turned into bytes.
  const std::vector<Case> cases = {
      {"dup", [](auto&) {}, "transfer dup already running"},
      {"cb", [](auto& r) { r.on_complete = [](const auto&) { return Ok(); }; },
       "transfer cb must set OnComplete and CompletionKind together"},
      {"kind", [](auto& r) { r.completion_kind = "console_upload"; },
       "transfer kind must set OnComplete and CompletionKind together"},
      {"neg", [](auto& r) { r.files[0].size = -1; }, "file 0 has negative size"},
      {"huge", [](auto& r) { r.chunk_size_mb = int64_t{1} << 50; }, "is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto req = Upload(c.id, {{"/x", 1, ""}});
    c.edit(req);
    auto r = m->Start(ctx_, req);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.text));
    // "dup" has a row from the accepted start above, so only the other ids can be checked for
    // leaving none.
    if (c.id != "dup") {
      EXPECT_FALSE(db_->GetTransfer(c.id));
    }
  }
}

// The limits cover object size, parts per upload, part length and chunks per transfer. The part
// limits apply to uploads alone, while the object and chunk limits hold for downloads too.
TEST_F(ManagerTest, StartsBeyondTheStoresBoundsAreRefusedBeforeAnythingIsStored) {
  constexpr int64_t kTiB = kMiB * 1024 * 1024;
  struct Case {
    std::string id;
    Direction direction;
    int64_t chunk_size_mb;
    std::vector<int64_t> sizes;
    // Pieces that must all occur in the one message. The advised chunk size has to suit every
    // file: in "large-and-small" file 0 is the one named, yet the advice is 11 because file 1
    // needs it.
    std::vector<std::string> texts;
  };
  // For "parts", 10001 MiB over 10000 parts would need 2 MiB, raised to the smallest part of 5.
  // For "large-and-small", 102400 MiB over 10000 is 10.24, so 11. For "default-parts", 625 GiB is
  // exactly 10000 parts of 64 MiB and one byte more makes 10001. For "many", 5 TiB is 81920 chunks
  // of 64 MiB: twelve files make 983040, and the thirteenth, file 12, reaches 1064960 and passes
  // 1000000.
  const std::vector<Case> cases = {
      // One file of 2^50 bytes in chunks of 1 MiB: 2^30 chunk rows if it were planned.
      {"petabyte",
       Direction::kUpload,
       1,
       {int64_t{1} << 50},
       {"file 0 (/data/f0)", "more than the 5497558138880 bytes (5 TiB) of one object"}},
      {"big-object",
       Direction::kDownload,
       0,
       {1, 5 * kTiB + 1},
       {"file 1 (/data/f1)", "more than the 5497558138880 bytes (5 TiB) of one object"}},
      {"parts",
       Direction::kUpload,
       1,
       {10001 * kMiB},
       {"file 0 (/data/f0) needs 10001 parts of 1 MiB, more than the 10000 parts of one upload; "
        "use a chunk_size_mb of at least 5"}},
      // A store completes no upload whose parts but the last are below its smallest.
      {"small-parts",
       Direction::kUpload,
       2,
       {7 * kMiB},
       {"transfer small-parts: file 0 (/data/f0) would be sent in 4 parts of 2 MiB, below the 5 MiB that the object "
        "store takes for every part but the last; use a chunk_size_mb of at least 5"}},
      {"large-and-small",
       Direction::kUpload,
       4,
       {6 * kMiB, 100 * 1024 * kMiB},
       {"file 0 (/data/f0) would be sent in 2 parts of 4 MiB", "use a chunk_size_mb of at least 11"}},
      // Nor a part above its largest; a download may take ranges of any length.
      {"large-parts",
       Direction::kUpload,
       6 * 1024,
       {kMiB, 6 * 1024 * kMiB},
       {"file 1 (/data/f1) would be sent in parts of 6144 MiB, above the 5 GiB that the object store takes for one "
        "part; use a chunk_size_mb of at most 5120"}},
      // The default chunk length takes uploads up to 625 GiB.
      {"default-parts",
       Direction::kUpload,
       0,
       {625 * 1024 * kMiB + 1},
       {"needs 10001 parts of 64 MiB", "use a chunk_size_mb of at least 65"}},
      {"rows",
       Direction::kDownload,
       1,
       {kMiB, 5 * kTiB},
       {"file 1 (/data/f1) takes the transfer past the 1000000 chunks of one transfer at 1 MiB a chunk",
        "use a larger chunk_size_mb"}},
      // Thirteen of the largest objects at the default chunk length.
      {"many",
       Direction::kDownload,
       0,
       std::vector<int64_t>(13, 5 * kTiB),
       {"file 12 (/data/f12) takes the transfer past the 1000000 chunks"}},
  };
  // The fixture lets plans cut small parts. Here the store's own smallest part has to be in force,
  // or the cases with 2 and 4 MiB parts would be accepted.
  tv::testing::ScopedEnv store_default(storage::kMinPartSizeEnv, std::nullopt);
  ManagerOptions opts;
  opts.max_concurrent = 0;
  auto m = Make(opts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto req = Upload(c.id, {});
    req.direction = c.direction;
    req.chunk_size_mb = c.chunk_size_mb;
    // Each size is above zero, so a download is planned from it and no object is looked up.
    for (size_t k = 0; k < c.sizes.size(); ++k) req.files.push_back({"/data/f" + std::to_string(k), c.sizes[k], ""});
    auto r = m->Start(ctx_, req);
    ASSERT_FALSE(r);
    for (const std::string& text : c.texts) EXPECT_THAT(r.error().Message(), HasSubstr(text));
    EXPECT_FALSE(db_->GetTransfer(c.id));
    // The refused id is free again: asked for at once, not waited for.
    EXPECT_EQ(m->Cancel(ctx_, c.id).error().Message(), "transfer " + c.id + " not found");
  }

  // At the bounds themselves a start is taken; so is an upload of one part
  // below the smallest.
  auto parts = Upload("at-parts", {{"/data/p", 10000 * 5 * kMiB, ""}});
  // 50000 MiB at 5 MiB a part meets both limits exactly: the smallest part and 10000 parts.
  parts.chunk_size_mb = 5;
  auto accepted = m->Start(ctx_, parts);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->chunk_count, 10000);
  auto one_part = Upload("one-part", {{"/data/o", 2 * kMiB, ""}, {"/data/e", 0, ""}});
  // The 2 MiB file is a single part and so also the last one, which may be short. The empty file
  // adds the second chunk.
  one_part.chunk_size_mb = 2;
  accepted = m->Start(ctx_, one_part);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->chunk_count, 2);
  auto largest = Upload("at-size", {{"/data/s", 5 * kTiB, ""}});
  largest.direction = Direction::kDownload;
  // 1048576 MiB is 1 TiB, so the largest object becomes five ranges. An upload could not use this
  // length, as a part may not pass 5 GiB.
  largest.chunk_size_mb = 1024 * 1024;
  accepted = m->Start(ctx_, largest);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->chunk_count, 5);
}

// Each case breaks one field and expects the exact text. The case name doubles as the transfer id,
// which is why it appears in most of the messages.
TEST_F(ManagerTest, FieldsBeyondTheirBoundsAreRefusedAtOnceNamingFieldAndBound) {
  using Edit = std::function<void(transfer::StartRequest&)>;
  // The length of 23 is passed explicitly because a plain C string would end at the NUL: 13 bytes
  // before it, the NUL itself and 9 after it.
  const std::string nul_path = dir_.path().string() + std::string("/precious.txt\0.download", 23);
  const std::string longest_path = "/" + std::string(4094, 'p');  // PATH_MAX less its NUL
  struct Case {
    std::string name;
    Edit edit;
    std::string text;  // the whole refusal
  };
  const std::vector<Case> cases = {
      {"id", [](auto& r) { r.transfer_id = std::string(17 << 20, 'i'); },
       "transfer_id has 17825792 bytes, more than the 256 of a transfer id"},
      {"bucket", [](auto& r) { r.bucket = std::string(64, 'b'); },
       "transfer bucket: bucket has 64 bytes, more than the 63 of a bucket name"},
      {"prefix", [](auto& r) { r.prefix = std::string(1025, 'x'); },
       "transfer prefix: prefix has 1025 bytes, more than the 1024 of an object key"},
      {"endpoint", [](auto& r) { r.endpoint = std::string(2049, 'e'); },
       "transfer endpoint: endpoint has 2049 bytes, more than the 2048 of an endpoint"},
      {"region", [](auto& r) { r.region = std::string(65, 'r'); },
       "transfer region: region has 65 bytes, more than the 64 of a region"},
      {"backend", [](auto& r) { r.backend = std::string(65, 'k'); },
       "transfer backend: backend has 65 bytes, more than the 64 of a backend kind"},
      {"nul-upload",
       [&](auto& r) {
         // Appended behind a valid file, so the message has to give the index of the offending
         // one.
         r.files.push_back({nul_path, 1, "x"});
       },
       "transfer nul-upload: files[1].path holds a NUL byte"},
      {"nul-download",
       [&](auto& r) {
         r.direction = Direction::kDownload;
         r.files[0].path = nul_path;
       },
       "transfer nul-download: files[0].path holds a NUL byte"},
      {"long-path", [&](auto& r) { r.files[0].path = longest_path + "p"; },
       "transfer long-path: files[0].path has 4096 bytes, more than the 4095 of a local path (PATH_MAX)"},
      {"paths",
       [&](auto& r) {
         // 65552 paths of 4095 bytes make 268435440, just within the 268435456 allowed. The next
         // one brings the sum to 268439535, so the refusal names index 65552.
         r.files.assign(65553, {longest_path, 1, "n"});
       },
       "transfer paths: the paths up to files[65552].path have 268439535 bytes, more than the 268435456 of one "
       "transfer"},
      {"key",
       [](auto& r) {
         // Prefix and name are each within their own bounds. Only the key joined from them, 1000 +
         // 25 bytes, is one too long.
         r.prefix = std::string(1000, 'x');
         r.files[0].name = std::string(25, 'n');
       },
       "transfer key: the object key of files[0] (prefix and name) has 1025 bytes, more than the 1024 of an "
       "object key"},
      {"base-name",
       [](auto& r) {
         // With an empty name the key uses the 25 bytes after the last slash, so the same limit
         // has to be applied to the base name.
         r.prefix = std::string(1000, 'x');
         r.files[0] = {"/d/" + std::string(25, 'n'), 1, ""};
       },
       "transfer base-name: the object key of files[0] (prefix and the path's base name) has 1025 bytes, more than "
       "the 1024 of an object key"},
  };
  ManagerOptions opts;
  opts.max_concurrent = 0;
  // Counts the backends built, so that a refusal that first went to the storage would show.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto m = Make(opts, S3Factory(nullptr, calls));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Upload(c.name, {{"/d/f", 1, ""}});
    c.edit(req);
    auto r = m->Start(ctx_, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.text);
    // The whole listing is checked because the "id" case replaces the id, so a row looked up under
    // c.name would prove nothing there.
    auto listed = m->List();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
  }
  EXPECT_EQ(*calls, 0);  // no download was sized

  // Every bound itself is taken.
  auto at = Upload(std::string(256, 'i'), {});
  at.bucket = std::string(63, 'b');
  at.prefix = std::string(1000, 'x');
  at.region = std::string(64, 'r');
  at.backend = "s3";
  // The number of files is bounded only by the chunks of one transfer.
  for (int k = 0; k < 12000; ++k) at.files.push_back({"/d/" + std::to_string(k), 1, std::string(24, 'n')});
  at.files[0] = {longest_path, 1, "n"};
  // The base name of 24 bytes completes a key of exactly 1024 with the prefix of 1000, as the
  // given names do for the other files.
  at.files[1] = {"/d/" + std::string(24, 'n'), 1, ""};
  // The bounds are checked directly, without storing a plan. 12000 files of one chunk each are
  // more than the 10000 parts of one upload, but that limit counts within a file, not over the
  // transfer.
  EXPECT_TRUE(CheckStart(at, kDefaultChunkSize));
  at.files.resize(2);  // stored, as many files take seconds here
  auto accepted = m->Start(ctx_, at);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->chunk_count, 2);
}

// A backend whose objects all have one size.
class SizedBackend : public HookedBackend {
 public:
  // HookedBackend calls its hook without testing it, so an empty function is passed rather than
  // none.
  SizedBackend(std::shared_ptr<storage::Backend> inner, int64_t size)
      : HookedBackend(std::move(inner), [](const Context&) {}), size_(size) {}
  // Answers without asking the wrapped backend, so the object need not exist and no huge one has
  // to be stored.
  Result<int64_t> GetObjectSize(const Context&, std::string_view, std::string_view) override { return size_; }

 private:
  const int64_t size_;
};

// The size of 0 in the request passes the first check, and the real size is known only after the
// lookup. The bounds therefore have to be applied to the looked-up size as well, before the plan
// is written.
TEST_F(ManagerTest, ADownloadSizedByTheStoreIsHeldToTheSameBounds) {
  ManagerOptions opts;
  opts.max_concurrent = 0;
  auto m = Make(
      opts, S3Factory([](auto inner) { return std::make_shared<SizedBackend>(inner, storage::kMaxObjectSize + 1); }));
  auto req = Upload("sized", {{"/tmp/x/local", 0, "huge.bin"}});
  req.direction = Direction::kDownload;
  auto r = m->Start(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("file 0 (/tmp/x/local) has 5497558138881 bytes, more than the"));
  EXPECT_FALSE(db_->GetTransfer("sized"));
}

TEST_F(ManagerTest, AStartThatThrowsIsAnErrorAndFreesItsId) {
  ManagerOptions opts;
  opts.max_concurrent = 0;
  std::atomic<bool> fail{true};
  auto m = Make(
      opts,
      [&, s3 = S3Factory()](const Context& c, std::string_view kind, std::string_view endpoint, std::string_view region,
                            const storage::Credentials& cred) -> Result<std::shared_ptr<storage::Backend>> {
        // The exchange makes only the first build throw. The second start goes through to the fake
        // server.
        if (fail.exchange(false)) throw std::bad_alloc();
        return s3(c, kind, endpoint, region, cred);
      });
  fake_.PutObject("bkt", "thrown/obj", Pattern(5));
  // A download of size 0 needs its size from the store, so the backend is built, and throws,
  // inside the call to Start.
  auto req = Upload("thrown", {{"/tmp/x/obj", 0, ""}});
  req.direction = Direction::kDownload;
  auto r = m->Start(ctx_, req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("transfer thrown: start failed: std::bad_alloc"));
  EXPECT_FALSE(db_->GetTransfer("thrown"));
  // Nothing waits for the id any more, and it can be started again.
  EXPECT_EQ(m->Cancel(ctx_, "thrown").error().Message(), "transfer thrown not found");
  auto again = m->Start(ctx_, req);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->total_bytes, 5);
}

// A stored id may be started again by a manager that does not hold it. The new plan must replace
// the old rows entirely: the old one has two files and five chunks, so leftovers would show in the
// counts.
TEST_F(ManagerTest, StartAfterRestartReplacesTheWholeStoredPlan) {
  ManagerOptions opts;
  opts.max_concurrent = 0;
  {
    // The inner scope destroys this manager before the next is made. Within one manager the second
    // start would be refused as already running.
    auto m = Make(opts);
    auto req = Upload("again", {{"/a", 3 * kMiB, ""}, {"/b", 2 * kMiB, ""}});
    req.chunk_size_mb = 1;
    ASSERT_TRUE(m->Start(ctx_, req));
    // Written by hand, since nothing runs here. An upload id that survived the replacement would
    // tie the new file to an upload begun for another one.
    ASSERT_TRUE(db_->UpdateFileUploadID("again", 0, "old-upload"));
  }
  auto m = Make(opts);  // a new daemon run
  auto req = Upload("again", {{"/c", 10, ""}});
  auto accepted = m->Start(ctx_, req);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->chunk_count, 1);
  auto files = db_->GetTransferFiles("again");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].src_path, "/c");
  EXPECT_EQ((*files)[0].upload_id, "");
  auto chunks = db_->ListChunks("again");
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].byte_length, 10);
}

// Calls the store directly, without a manager. A plan has to be replaced in one transaction, or a
// failure half way would leave a transfer row that disagrees with its files and chunks.
TEST_F(ManagerTest, AFailedPlanReplacementChangesNothing) {
  db::Transfer t{"tx", "queued", "s3", "upload", "e", "b", "", "", 1, 1, 1, "", 0, 0};
  ASSERT_TRUE(
      db_->ReplacePlan(t, {{"tx", 0, "/old", "", 1, "", "", "pending"}}, {{"tx", 0, 0, 0, 1, "complete", "", "", 0}}));
  // Transfer, file and chunk each get a value that differs from the stored one, so the three reads
  // at the end show whether any of them was changed.
  t.status = "paused";
  // The second chunk names a transfer without a row: the foreign key refuses it.
  Status st = db_->ReplacePlan(t, {{"tx", 0, "/new", "", 2, "", "", "pending"}},
                               {{"tx", 0, 0, 0, 1, "pending", "", "", 0}, {"other", 1, 0, 1, 1, "pending", "", "", 0}});
  ASSERT_FALSE(st);
  // The failure comes at the second chunk, so the parts of the new plan ahead of it have to be
  // undone.
  EXPECT_THAT(st.error().Message(), HasSubstr("upsert chunk 1: "));
  EXPECT_EQ(db_->GetTransfer("tx")->status, "queued");
  EXPECT_EQ(db_->GetTransferFiles("tx")->at(0).src_path, "/old");
  EXPECT_EQ(db_->ListChunks("tx")->at(0).status, "complete");
}

// Keeps the lines logged while it is installed as the default logger's sink.
class LineSink : public log::Sink {
 public:
  // Splits the text at newlines and keeps the newline with each line. A tail without a newline is
  // dropped. There is no lock around lines.
  void Write(std::string_view text) override {
    for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
      lines.emplace_back(text.substr(0, end + 1));
    }
  }
  std::vector<std::string> lines;
};

// A download with size 0 is looked up under the prefix plus the name, or plus the path's base name
// when the name is empty. A size that is given is kept as it is: "z" is not in the bucket and is
// still accepted.
TEST_F(ManagerTest, DownloadSizesAreLookedUpUnderPrefixAndName) {
  fake_.PutObject("bkt", "dl/named.bin", Pattern(300));
  fake_.PutObject("bkt", "dl/base.bin", Pattern(7));
  ManagerOptions opts;
  opts.max_concurrent = 0;
  auto m = Make(opts);
  auto req = Upload("dl", {{"/tmp/x/local", 0, "named.bin"}, {"/tmp/x/base.bin", 0, ""}, {"/tmp/y", 5, "z"}});
  req.direction = Direction::kDownload;
  req.prefix = "dl/";
  auto accepted = m->Start(ctx_, req);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  // 300 and 7 from the lookups plus the 5 given in the request.
  EXPECT_EQ(accepted->total_bytes, 312);
  auto files = db_->GetTransferFiles("dl");
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)[0].size_bytes, 300);
  EXPECT_EQ((*files)[1].size_bytes, 7);

  // The refusal is the lookup's own text; the log names the transfer.
  auto missing = Upload("dl2", {{"/tmp/x/none", 0, ""}});
  missing.direction = Direction::kDownload;
  auto sink = std::make_shared<LineSink>();
  auto previous = log::Default();
  log::SetDefault(log::NewTextLogger(sink, log::Level::kInfo));
  auto r = m->Start(ctx_, missing);
  // Put back before the first assertion that can leave the test, so the sink is not left installed
  // for later tests.
  log::SetDefault(previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "get object size dl2/none: HeadObject: HTTP 404 Not Found (request id fake-request-id)");
  EXPECT_FALSE(db_->GetTransfer("dl2"));
  EXPECT_THAT(sink->lines, Contains(AllOf(HasSubstr("transfer start refused"), HasSubstr("transfer_id=dl2"),
                                          HasSubstr("get object size dl2/none"))));
}

// Uses the default options, which run four transfers at once. Each file of 100 bytes is one part,
// so arrivals at the gate count running transfers.
TEST_F(ManagerTest, FifthTransferWaitsInTheQueueForAFreeSlot) {
  Gate gate;
  auto m = MakeGated(gate);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(m->Start(ctx_, Upload("q" + std::to_string(i), {File("q" + std::to_string(i), 100)})));
  }
  ASSERT_TRUE(gate.AwaitArrivals(4));
  // A fifth run would have reached the gate by now as the four did.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gate.waiting(), 4);
  EXPECT_EQ(db_->GetTransfer("q4")->status, "queued");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(db_->GetTransfer("q" + std::to_string(i))->status, "active");
  }

  // The gate stays open from here on, so the fifth transfer passes it without stopping once a slot
  // is free.
  gate.Open();
  for (int i = 0; i < 5; ++i) {
    std::string id = "q" + std::to_string(i);
    ASSERT_TRUE(events_.WaitTerminal(id)) << id;
    EXPECT_EQ(events_.Of("transfer.complete", id).size(), 1u) << id;
  }
}

// A run that gets no thread, whether it starts at once, from the queue or on
// a resume, fails its transfer with an event, and the queue goes on.
TEST_F(ManagerTest, ARunThatGetsNoThreadFailsItsTransfer) {
  std::atomic<bool> refuse{true};
  Gate gate;
  ManagerOptions o;
  o.max_concurrent = 1;
  // Stands in for the manager's way of starting threads. The flag is atomic because queued runs
  // are started later, when another run ends, and not from the test's own thread.
  o.spawn = [&](std::function<void()> body) -> Result<std::thread> {
    if (refuse) return Fail(Error("start thread: Resource temporarily unavailable"));
    return TrySpawn(std::move(body));
  };
  auto m = MakeGated(gate, o);
  // The wait accepts either terminal event, so the count of "transfer.failed" is what proves the
  // failure. A fatal assertion in here leaves only the lambda, not the test.
  auto expect_failed = [&](const std::string& id) {
    ASSERT_TRUE(events_.WaitTerminal(id)) << id;
    auto failed = events_.Of("transfer.failed", id);
    ASSERT_EQ(failed.size(), 1u) << id;
    EXPECT_EQ(Payload<FailedEvent>(failed[0]).code, "server_error");
    EXPECT_EQ(Payload<FailedEvent>(failed[0]).message, "An unexpected error occurred.");
    EXPECT_EQ(db_->GetTransfer(id)->status, "failed");
  };

  auto accepted = m->Start(ctx_, Upload("now", {File("now", 100)}));
  // Start still succeeds when no thread is to be had: the transfer was accepted and stored, and
  // the failure arrives as an event.
  ASSERT_TRUE(accepted) << accepted.error().Message();
  expect_failed("now");

  // The slot is free: the next start runs; two more wait behind it and
  // get no thread when it ends.
  refuse = false;
  ASSERT_TRUE(m->Start(ctx_, Upload("runs", {File("runs", 100)})));
  // The run must have its thread before refuse is set again, or it would fail like the first one.
  ASSERT_TRUE(gate.AwaitArrivals(1));
  ASSERT_TRUE(m->Start(ctx_, Upload("queued1", {File("queued1", 100)})));
  ASSERT_TRUE(m->Start(ctx_, Upload("queued2", {File("queued2", 100)})));
  // Set before the gate opens, because the end of "runs" is what sets off the queued starts.
  // "queued1" failing must in turn let "queued2" be tried, or the second wait below would time
  // out.
  refuse = true;
  gate.Open();
  ASSERT_TRUE(events_.WaitTerminal("runs"));
  EXPECT_EQ(events_.Of("transfer.complete", "runs").size(), 1u);
  expect_failed("queued1");
  expect_failed("queued2");

  // A failed transfer resumes from its stored chunks once threads are had.
  refuse = false;
  ASSERT_TRUE(m->Resume(ctx_, "now", std::nullopt));
  ASSERT_TRUE(events_.WaitFor("transfer.complete", "now"));
}

// One slot keeps "run" at the gate with "queued" and "gone" behind it, so each call meets a known
// state.
TEST_F(ManagerTest, PauseResumeAndCancelInEachState) {
  Gate gate;
  ManagerOptions opts;
  opts.max_concurrent = 1;
  // In bytes, unlike chunk_size_mb. The files of 3000, 2000 and 10 bytes become three, two and one
  // parts.
  opts.default_chunk_size = 1000;
  // One part in flight at a time: the running transfer has parts left to
  // hand out when its pause comes, however far its run got meanwhile.
  opts.worker.parallel_chunks = 1;
  auto m = MakeGated(gate, opts);
  auto run_file = File("run", 3000);
  ASSERT_TRUE(m->Start(ctx_, Upload("run", {run_file})));
  ASSERT_TRUE(m->Start(ctx_, Upload("queued", {File("queued", 2000)})));
  ASSERT_TRUE(m->Start(ctx_, Upload("gone", {File("gone", 10)})));

  // Unknown ids.
  EXPECT_THAT(m->Pause("nope").error().Message(), "transfer nope not found");
  EXPECT_THAT(m->Cancel(ctx_, "nope").error().Message(), "transfer nope not found");
  // Resume also looks for the id in the store, as it can revive a transfer the manager does not
  // hold, so its message carries the store's error.
  EXPECT_THAT(m->Resume(ctx_, "nope", std::nullopt).error().Message(),
              HasSubstr("transfer nope not found: no rows in result set"));

  // A queued transfer cancelled: its worker posts "cancelled" and it leaves the queue.
  ASSERT_TRUE(m->Cancel(ctx_, "gone"));
  // Read without waiting: the event has been posted by the time Cancel returns.
  ASSERT_EQ(events_.Of("transfer.failed", "gone").size(), 1u);
  EXPECT_EQ(Payload<transfer::FailedEvent>(events_.Of("transfer.failed", "gone")[0]).code, "cancelled");
  EXPECT_EQ(db_->GetTransfer("gone")->status, "failed");

  // A queued transfer paused: the request waits for its first chunk dispatch.
  ASSERT_TRUE(m->Pause("queued"));
  // The running one paused: its parts in flight finish, then it pauses.
  ASSERT_TRUE(m->Pause("run"));
  // Opened only after both pauses are in place. Earlier, "run" could finish before its pause was
  // seen.
  gate.Open();
  ASSERT_TRUE(events_.WaitFor("transfer.paused", "run"));
  EXPECT_TRUE(WaitStatus(*db_, "run", "paused"));
  ASSERT_TRUE(events_.WaitFor("transfer.paused", "queued"));
  EXPECT_TRUE(WaitStatus(*db_, "queued", "paused"));
  // The pause took effect before the first chunk was handed out, so nothing had been sent.
  EXPECT_EQ(Payload<transfer::PausedEvent>(events_.Of("transfer.paused", "queued")[0]).bytes_done, 0);

  // Resumed, both complete; "gone" never ran.
  ASSERT_TRUE(m->Resume(ctx_, "run", std::nullopt));
  // With one slot this resume may have to wait in the queue until "run" is done.
  ASSERT_TRUE(m->Resume(ctx_, "queued", std::nullopt));
  ASSERT_TRUE(events_.WaitFor("transfer.complete", "run"));
  ASSERT_TRUE(events_.WaitFor("transfer.complete", "queued"));
  EXPECT_EQ(fake_.Object("bkt", "run/run"), Pattern(3000));
  EXPECT_FALSE(fake_.Object("bkt", "gone/gone"));

  // A complete transfer cancelled: "failed" is stored and posted, nothing is aborted.
  ASSERT_TRUE(m->Cancel(ctx_, "run"));
  EXPECT_TRUE(WaitStatus(*db_, "run", "failed"));
  EXPECT_EQ(events_.Of("transfer.failed", "run").size(), 1u);
  EXPECT_EQ(fake_.Object("bkt", "run/run"), Pattern(3000));
}

// When a final status cannot be written, the row keeps "active". The listing must then follow what
// the events announced rather than the row.
TEST_F(ManagerTest, TheListingAgreesWithTheEventsWhenTheStoreRefusesTheStatus) {
  // The store takes "active" but no longer the statuses that end a run.
  StatusRefusingDB full(*db_, {"failed", "paused"});
  Gate gate;
  // Off for the first two transfers, so they run straight into their faults. Only the third is
  // held.
  std::atomic<bool> hold{false};
  ManagerOptions opts;
  opts.worker.sleep = sleeper_.AsSleeper();
  auto held = S3Factory([&](auto inner) {
    return std::make_shared<HookedBackend>(inner, [&](const Context& c) {
      if (hold) gate.Wait(c);
    });
  });
  // Built directly because Make always passes db_. The test still reads db_ itself, which shows
  // what reached the real store behind the wrapper.
  auto m = NewManager(&full, held, events_.queue(), opts);
  fake_.AddFault(FakeS3Fault::Refuse("UploadPart", 404, "NoSuchBucket", "The specified bucket does not exist."));
  ASSERT_TRUE(m->Start(ctx_, Upload("fails", {File("fails", 10)})));
  ASSERT_TRUE(events_.WaitFor("transfer.failed", "fails"));
  // Added only after "fails" has ended, so that the first transfer cannot use up the fault meant
  // for this one.
  fake_.AddFault(FakeS3Fault::ExpiredToken("UploadPart"));
  ASSERT_TRUE(m->Start(ctx_, Upload("expires", {File("expires", 10)})));
  ASSERT_TRUE(events_.WaitFor("transfer.error", "expires"));
  // Cancelled while its part is held: the run ends on the cancelled scope
  // and stores nothing more.
  hold = true;
  ASSERT_TRUE(m->Start(ctx_, Upload("cancelled", {File("cancelled", 10)})));
  ASSERT_TRUE(gate.AwaitArrivals(1));
  ASSERT_TRUE(m->Cancel(ctx_, "cancelled"));
  // The gate is never opened: the cancelled scope alone must release the held part.
  ASSERT_TRUE(gate.AwaitEmpty());

  struct Want {
    std::string id, event, stored, listed;
  };
  // An expired credential is reported as "transfer.error" and leaves the transfer paused, so it
  // can be resumed. The other two end as failed. "active" is the last status the store accepted
  // for each.
  const Want wants[] = {
      {"fails", "transfer.failed", "active", "failed"},
      {"expires", "transfer.error", "active", "paused"},
      {"cancelled", "transfer.failed", "active", "failed"},
  };
  auto listed = m->List();
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 3u);
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    EXPECT_EQ(events_.Of(w.event, w.id).size(), 1u);
    EXPECT_EQ(db_->GetTransfer(w.id)->status, w.stored);  // the write was refused
    auto s = std::find_if(listed->begin(), listed->end(), [&](const Summary& x) { return x.transfer_id == w.id; });
    ASSERT_NE(s, listed->end());
    EXPECT_EQ(s->status, w.listed);
  }
}

// Credentials passed to a running transfer must not start a second run or send its part again. The
// counters for parts and for backends built would show either.
TEST_F(ManagerTest, ResumeOfARunningTransferOnlyHandsOverCredentials) {
  Gate gate;
  std::atomic<int> starts{0};
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto m = Make({}, S3Factory(
                        [&](auto inner) {
                          return std::make_shared<HookedBackend>(inner, [&](const Context& c) {
                            ++starts;
                            gate.Wait(c);
                          });
                        },
                        calls));
  ASSERT_TRUE(m->Start(ctx_, Upload("one", {File("one", 10)})));
  ASSERT_TRUE(gate.AwaitArrivals(1));
  ASSERT_TRUE(m->Resume(ctx_, "one", storage::Credentials{"AK2", "SK2", ""}));
  // Without credentials the call has nothing to hand over, and must still succeed and start
  // nothing.
  ASSERT_TRUE(m->Resume(ctx_, "one", std::nullopt));
  gate.Open();
  ASSERT_TRUE(events_.WaitFor("transfer.complete", "one"));
  // Done before the counts are read, so a second run started by mistake would have ended and been
  // counted.
  m.reset();                    // waits for every run
  EXPECT_EQ(starts.load(), 1);  // one run, one part
  EXPECT_EQ(events_.Of("transfer.complete", "one").size(), 1u);
  // The one backend built at the start served the whole run, so handing over credentials did not
  // build another.
  EXPECT_EQ(calls->load(), 1);
}

// A resume sent on a run's failure, while that run is still ending, starts
// the transfer again, as the resume of a failed transfer does.
TEST_F(ManagerTest, AResumeSentOnARunsFailureStartsItAgain) {
  // The sink has to exist before the manager does, so it reaches it through this pointer. The
  // pointer is set before Start, hence before an event can arrive.
  Manager* manager = nullptr;
  std::atomic<bool> resumed{false};
  Status resume = Ok();
  EventSink log = events_.queue();
  EventSink sink = [&](Event ev) {
    // On the worker's thread, right after the failure is made known.
    const bool failed = EventLog::Type(ev) == "transfer.failed";
    // The type is read above because the event is moved from here. Logging first also puts the
    // failure in the log ahead of anything the resume causes.
    log(std::move(ev));
    // Only the first failure is answered, or a transfer that kept failing would be resumed without
    // end. Resume runs inside the sink, so the manager must not post events while holding a lock
    // that Resume takes.
    if (failed && !resumed.exchange(true)) resume = manager->Resume(ctx_, "again", std::nullopt);
  };
  ManagerOptions opts;
  opts.worker.sleep = sleeper_.AsSleeper();
  auto m = NewManager(db_.get(), S3Factory(), sink, opts);
  manager = m.get();
  // Refuses one upload. The resumed run finds no fault left and completes.
  fake_.AddFault(FakeS3Fault::Refuse("UploadPart", 404, "NoSuchBucket", "The specified bucket does not exist."));
  ASSERT_TRUE(m->Start(ctx_, Upload("again", {File("again", 10)})));
  ASSERT_TRUE(events_.WaitFor("transfer.complete", "again"));
  EXPECT_TRUE(resume) << resume.error().Message();
  EXPECT_EQ(events_.Of("transfer.failed", "again").size(), 1u);
  EXPECT_EQ(db_->GetTransfer("again")->status, "complete");
}

// A resume that reaches a running transfer starts it again should that run
// end paused; a pause asked for after the resume overrules it, and the
// transfer stays paused.
TEST_F(ManagerTest, APauseAfterAResumeOfTheRunningTransferStaysPaused) {
  Gate gate;
  ManagerOptions opts;
  opts.max_concurrent = 1;
  opts.default_chunk_size = 1000;
  auto m = MakeGated(gate, opts);
  ASSERT_TRUE(m->Start(ctx_, Upload("held", {File("held", 30000)})));
  // 30000 bytes make 30 parts. With ten of them held, 20 are still to be handed out, so the pause
  // has something to stop.
  ASSERT_TRUE(gate.AwaitArrivals(10));
  ASSERT_TRUE(m->Start(ctx_, Upload("next", {File("next", 100)})));  // queued behind it
  ASSERT_TRUE(m->Resume(ctx_, "held", std::nullopt));
  // The order of these two calls is the point: the resume asks for another run should this one end
  // paused, and the later pause has to withdraw that.
  ASSERT_TRUE(m->Pause("held"));
  gate.Open();
  ASSERT_TRUE(events_.WaitFor("transfer.paused", "held"));
  // "next" takes the slot the pause freed. A transfer started once it is
  // done runs after anything the paused run left in the queue.
  ASSERT_TRUE(events_.WaitFor("transfer.complete", "next"));
  ASSERT_TRUE(m->Start(ctx_, Upload("last", {File("last", 100)})));
  ASSERT_TRUE(events_.WaitFor("transfer.complete", "last"));
  EXPECT_TRUE(events_.Of("transfer.complete", "held").empty());
  EXPECT_EQ(db_->GetTransfer("held")->status, "paused");
  // A single event shows that the transfer was not started again and then paused a second time.
  EXPECT_EQ(events_.Of("transfer.paused", "held").size(), 1u);
}

TEST_F(ManagerTest, RecoverTakesOverUnfinishedTransfersAsPaused) {
  const std::vector<std::pair<std::string, std::string>> stored = {{"t-active", "active"},
                                                                   {"t-queued", "queued"},
                                                                   {"t-paused", "paused"},
                                                                   {"t-complete", "complete"},
                                                                   {"t-failed", "failed"}};
  auto file = File("rec", 1500);
  for (const auto& [id, status] : stored) {
    // 1500 bytes at 1000 a chunk make chunks of 1000 and 500. The first is stored as complete,
    // which gives the 1000 bytes done expected below.
    db::Transfer t{id, status, "s3", "upload", fake_.endpoint(), "bkt", "", "rec/" + id + "/", 1500, 1000, 2, "", 0, 0};
    ASSERT_TRUE(
        db_->ReplacePlan(t, {{id, 0, file.path, "", 1500, "", "", "pending"}},
                         {{id, 0, 0, 0, 1000, "complete", "", "", 0}, {id, 1, 0, 1000, 500, "pending", "", "", 0}}));
  }
  auto m = Make();
  ASSERT_TRUE(m->Recover());
  for (const auto& [id, status] : stored) {
    std::string want = status == "complete" || status == "failed" ? status : "paused";
    EXPECT_EQ(db_->GetTransfer(id)->status, want) << id;
    // Pause succeeds only for transfers the manager has taken over. The complete and failed ones
    // keep their rows but are not registered.
    EXPECT_EQ(static_cast<bool>(m->Pause(id)), want == "paused") << id;
  }
  auto list = m->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 5u);
  // All five rows hold the same sizes and path, so the first entry can be checked whatever the
  // order of the listing.
  EXPECT_EQ((*list)[0].bytes_done, 1000);
  EXPECT_EQ((*list)[0].bytes_total, 1500);
  EXPECT_THAT((*list)[0].src_paths, ElementsAre(file.path));
  EXPECT_TRUE(events_.All().empty());  // nothing started

  // Without credentials the storage refuses: a credential pause, not a failure.
  ASSERT_TRUE(m->Resume(ctx_, "t-active", std::nullopt));
  ASSERT_TRUE(events_.WaitFor("transfer.error", "t-active"));
  EXPECT_EQ(Payload<transfer::ErrorEvent>(events_.Of("transfer.error", "t-active")[0]).code, "credential_expired");
  EXPECT_TRUE(WaitStatus(*db_, "t-active", "paused"));
}

TEST_F(ManagerTest, RecoverSurvivesARowThatRefusesItsReset) {
  auto file = File("rec", 10);
  for (const char* id : {"t-1", "t-bad", "t-2", "t-3"}) {
    db::Transfer t{id, "active", "s3", "upload", fake_.endpoint(), "bkt", "", "rec/", 10, 10, 1, "", 0, 0};
    ASSERT_TRUE(db_->ReplacePlan(t, {{id, 0, file.path, "", 10, "", "", "pending"}},
                                 {{id, 0, 0, 0, 10, "pending", "", "", 0}}));
  }
  // A second connection to the same file, used to add a trigger from outside the store's own
  // interface.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "transfers.db").c_str(), &raw), SQLITE_OK);
  // Aborts each update of the one row and lets the others pass, so a statement that touches all
  // four fails while single updates of the rest succeed.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse BEFORE UPDATE ON transfers WHEN NEW.id='t-bad' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  auto sink = std::make_shared<LineSink>();
  auto previous = log::Default();
  log::SetDefault(log::NewTextLogger(sink, log::Level::kInfo));
  auto m = Make();
  Status recovered = m->Recover();
  log::SetDefault(previous);
  // One stubborn row is logged as a warning and must not make the whole recovery fail.
  ASSERT_TRUE(recovered);

  // The one-transaction reset failed as a whole; row by row only t-bad stays.
  EXPECT_EQ(db_->GetTransfer("t-1")->status, "paused");
  EXPECT_EQ(db_->GetTransfer("t-2")->status, "paused");
  EXPECT_EQ(db_->GetTransfer("t-bad")->status, "active");
  int warned = 0, registered = 0;
  for (const std::string& line : sink->lines) {
    warned += line.find("recover: failed to reset status") != std::string::npos &&
              line.find("transfer_id=t-bad") != std::string::npos;
    registered += line.find("recover: transfer registered as paused") != std::string::npos;
  }
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(registered, 3);
  EXPECT_THAT(m->Pause("t-bad").error().Message(), HasSubstr("transfer t-bad not found"));

  // Recovered transfers are registered before their workers exist: a start
  // is refused, a cancel reaches a worker built for it, a second Recover
  // takes nothing over twice.
  auto again = m->Start(ctx_, Upload("t-1", {file}));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr("transfer t-1 already running"));
  ASSERT_TRUE(m->Cancel(ctx_, "t-2"));
  ASSERT_TRUE(events_.WaitFor("transfer.failed", "t-2"));
  EXPECT_TRUE(WaitStatus(*db_, "t-2", "failed"));
  ASSERT_TRUE(m->Recover());
  // Its row now says "failed", so the second Recover does not count it as unfinished and leaves it
  // alone.
  EXPECT_EQ(db_->GetTransfer("t-2")->status, "failed");
  EXPECT_TRUE(m->Pause("t-3"));
}

// Recover registers the ids only. The rows are read when a call first needs the worker, so changes
// made in between must be seen.
TEST_F(ManagerTest, ARecoveredTransferIsReadFromTheStoreOnFirstUse) {
  auto file = File("rec", 10);
  for (const char* id : {"t-kept", "t-gone"}) {
    db::Transfer t{id, "active", "s3", "upload", fake_.endpoint(), "bkt", "", "rec/", 10, 10, 1, "", 0, 0};
    ASSERT_TRUE(db_->ReplacePlan(t, {{id, 0, file.path, "", 10, "", "", "pending"}},
                                 {{id, 0, 0, 0, 10, "pending", "", "", 0}}));
  }
  auto m = Make();
  ASSERT_TRUE(m->Recover());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "transfers.db").c_str(), &raw), SQLITE_OK);
  // Chunks and files go before the transfer they refer to, so the deletes also work where foreign
  // keys are enforced. The other row gets a new prefix, which will show in the object key.
  ASSERT_EQ(sqlite3_exec(raw,
                         "DELETE FROM chunks WHERE transfer_id='t-gone'; "
                         "DELETE FROM transfer_files WHERE transfer_id='t-gone'; "
                         "DELETE FROM transfers WHERE id='t-gone'; "
                         "UPDATE transfers SET prefix='moved/' WHERE id='t-kept'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  // A row gone since the recovery is an error, not a transfer of nothing.
  auto gone = m->Pause("t-gone");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), HasSubstr("transfer t-gone: read stored row"));
  // The worker is built from the row as it is now.
  ASSERT_TRUE(
      m->Resume(ctx_, "t-kept", storage::Credentials{fake_.options().access_key, fake_.options().secret_key, ""}));
  ASSERT_TRUE(events_.WaitFor("transfer.complete", "t-kept"));
  // At the time of the recovery the prefix was still "rec/", so a plan read then would have stored
  // "rec/rec".
  EXPECT_EQ(fake_.Object("bkt", "moved/rec"), Pattern(10));
}

TEST_F(ManagerTest, UptimeCountsWholeSeconds) {
  // Milliseconds since the epoch: created 0.9 s into a second.
  auto now = std::make_shared<std::atomic<int64_t>>(1'000'900);
  ManagerOptions opts;
  // The clock shares ownership of the counter, so the test can move the time while the manager
  // holds the function.
  opts.wall_clock = [now] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now->load())); };
  auto m = Make(opts);
  EXPECT_EQ(m->UptimeSeconds(), 0);
  // The count steps when the clock's second changes, not a whole second
  // after creation.
  for (auto [ms, want] : {std::pair<int64_t, int64_t>{1'000'999, 0}, {1'001'000, 1}, {1'004'500, 4}}) {
    now->store(ms);
    EXPECT_EQ(m->UptimeSeconds(), want) << ms;
  }
}

}  // namespace
}  // namespace tv::transfer
