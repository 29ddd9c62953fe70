/*
 * Exercises the SQLite store that keeps transfers, their files and their chunks. Most tests write
 * rows through the store under a clock they set by hand and read them back, checking order,
 * timestamps and what an update leaves alone. Some open a second, raw SQLite connection on the
 * same file to plant a trigger, drop an index, build an old layout or inspect the result. The rest
 * cover opening and closing, file permissions, links, threads and the upgrade of older files.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sqlite_db.h"
#include "support/temp_env.h"

namespace tv::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A store on a file in a fresh directory, with a clock the test moves.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = OpenStore(); }

  // Also used to open the same file again, so it must be called only when the previous store is
  // closed or about to be replaced. The clock reads now_ through this fixture, so a returned store
  // must not outlive it. Returns null after a failed open, with the failure already recorded.
  std::unique_ptr<SqliteDB> OpenStore() {
    auto db = SqliteDB::Open(path(), [this] { return now_.load(); });
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  std::string path() const { return (dir_.path() / "transfers.db").string(); }

  // Leaves created_at at 0, which makes the store fill in the clock's time on insert. The sizes
  // agree with each other: 30 bytes in chunks of 10 make 3 chunks.
  static Transfer MakeTransfer(std::string id) {
    return Transfer{.id = std::move(id),
                    .status = "queued",
                    .backend = "s3",
                    .direction = "upload",
                    .endpoint = "https://s3.example.test",
                    .bucket = "bkt",
                    .region = "eu-west-1",
                    .prefix = "p/",
                    .total_bytes = 30,
                    .chunk_size = 10,
                    .chunk_count = 3,
                    .completion_kind = "console_upload"};
  }
  // Chunks lie end to end by index across the whole transfer, whatever their file: index 2 starts
  // at byte 20 and is 10 long.
  static Chunk MakeChunk(std::string id, int64_t index, int64_t file) {
    return Chunk{.transfer_id = std::move(id),
                 .chunk_index = index,
                 .file_index = file,
                 .byte_offset = index * 10,
                 .byte_length = 10,
                 .status = "pending"};
  }

  // Members are destroyed in reverse order, so the store closes first, then the clock it reads
  // goes, and the directory with the file goes last.
  testing::TempDir dir_;
  // Atomic because the store may ask for the time on any thread that calls it, as in the
  // concurrent test.
  std::atomic<int64_t> now_{1000};
  std::unique_ptr<SqliteDB> db_;
};

TEST_F(StoreTest, UpsertTransferKeepsCreatedAtAndMovesUpdatedAt) {
  Transfer t = MakeTransfer("t1");
  ASSERT_TRUE(db_->UpsertTransfer(t));
  EXPECT_EQ(t.created_at, 0) << "the caller's record must not change";

  // Moves the clock between the two writes so that the creation and update times can be told
  // apart.
  now_ = 2000;
  t.status = "active";
  t.bucket = "other";
  // An empty value must overwrite the stored "console_upload" like any other and not be taken as
  // "unchanged".
  t.completion_kind = "";
  ASSERT_TRUE(db_->UpsertTransfer(t));

  auto got = db_->GetTransfer("t1");
  ASSERT_TRUE(got) << got.error().Message();
  // The second upsert still carries created_at 0. The stored 1000 from the first insert has to
  // survive it, while updated_at takes the new 2000.
  Transfer want = t;
  want.created_at = 1000;
  want.updated_at = 2000;
  EXPECT_EQ(*got, want);

  // A given created_at is written on insert.
  Transfer t2 = MakeTransfer("t2");
  t2.created_at = 500;
  ASSERT_TRUE(db_->UpsertTransfer(t2));
  EXPECT_EQ(db_->GetTransfer("t2")->created_at, 500);
}

TEST_F(StoreTest, ListTransfersByCreationTime) {
  // Written in neither ascending nor descending order, so that insertion order cannot pass for the
  // expected one.
  for (auto [id, created] : {std::pair{"late", 300}, {"early", 100}, {"mid", 200}}) {
    Transfer t = MakeTransfer(id);
    t.created_at = created;
    ASSERT_TRUE(db_->UpsertTransfer(t));
  }
  auto list = db_->ListTransfers();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const Transfer& t : *list) ids.push_back(t.id);
  EXPECT_THAT(ids, ElementsAre("early", "mid", "late"));
}

TEST_F(StoreTest, ListUnfinishedTransfersTakesTheRowsARestartCarriesOn) {
  int created = 0;
  // Every status gets a row whose id is the status itself. Only queued, active and paused come
  // back; "pending" is left out although it is not an end state by name.
  for (const char* status : {"complete", "paused", "failed", "active", "cancelled", "queued", "pending"}) {
    Transfer t = MakeTransfer(status);
    t.status = status;
    // The times run from 99 for "complete" down to 93 for "pending". That gives paused 98, active
    // 96 and queued 94, so the oldest-first result is the reverse of the order written.
    t.created_at = 100 - ++created;  // later rows are older
    ASSERT_TRUE(db_->UpsertTransfer(t));
  }
  auto list = db_->ListUnfinishedTransfers();
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre(UnfinishedTransfer{"queued", "queued", 94}, UnfinishedTransfer{"active", "active", 96},
                                 UnfinishedTransfer{"paused", "paused", 98}));
}

TEST_F(StoreTest, ListUnfinishedTransfersKeepsRowsOfOneTimeInTheOrderWritten) {
  // Out of order in the table, with two pairs of equal times.
  const std::pair<const char*, int64_t> rows[] = {{"late", 300},  {"tie-1", 200}, {"early", 100},
                                                  {"tie-2", 200}, {"tie-3", 200}, {"same-a", 100}};
  for (const auto& [id, created] : rows) {
    Transfer t = MakeTransfer(id);
    t.status = "active";
    t.created_at = created;
    ASSERT_TRUE(db_->UpsertTransfer(t));
  }
  auto list = db_->ListUnfinishedTransfers();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const UnfinishedTransfer& t : *list) ids.push_back(t.id);
  // The time decides first and the order of writing breaks ties: early and same-a share 100, the
  // three ties share 200, and late comes last with 300.
  EXPECT_THAT(ids, ElementsAre("early", "same-a", "tie-1", "tie-2", "tie-3", "late"));
}

TEST_F(StoreTest, UpdateTransferStatusStampsTime) {
  ASSERT_TRUE(db_->UpsertTransfer(MakeTransfer("t1")));
  now_ = 5000;
  ASSERT_TRUE(db_->UpdateTransferStatus("t1", "paused"));
  auto got = db_->GetTransfer("t1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "paused");
  // The clock moved from 1000 to 5000 between insert and update, and only updated_at may follow
  // it.
  EXPECT_EQ(got->updated_at, 5000);
  EXPECT_EQ(got->created_at, 1000);
}

TEST_F(StoreTest, UpdateTransferStatusesIsOneTransaction) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(db_->UpsertTransfer(MakeTransfer(id)));
  now_ = 5000;
  // An id without a row is skipped: "nope" neither fails the call nor stops "c" after it from
  // being updated.
  ASSERT_TRUE(db_->UpdateTransferStatuses({"a", "nope", "c"}, "paused"));
  // An empty list is valid and must match no row; were it taken as "no filter", all three would
  // turn to "failed".
  ASSERT_TRUE(db_->UpdateTransferStatuses({}, "failed"));
  for (auto [id, status, updated] : {std::tuple{"a", "paused", 5000}, {"b", "queued", 1000}, {"c", "paused", 5000}}) {
    auto got = db_->GetTransfer(id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->status, status) << id;
    EXPECT_EQ(got->updated_at, updated) << id;
  }

  // A row that refuses the update undoes the rows before it.
  sqlite3* raw = nullptr;
  // The trigger is stored in the database file, so the store's own connection obeys it too,
  // although it is created through this one.
  ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse_b BEFORE UPDATE ON transfers WHEN NEW.id='b' "
                         "BEGIN SELECT RAISE(ABORT, 'b is refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  now_ = 6000;
  // "a" comes before the refused "b", so its change would remain if each row were committed by
  // itself.
  auto st = db_->UpdateTransferStatuses({"a", "b", "c"}, "failed");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("b is refused"));
  for (const char* id : {"a", "b", "c"}) EXPECT_NE(db_->GetTransfer(id)->status, "failed") << id;
  // The timestamp is undone with the status: 5000 from the earlier update, not the 6000 of the
  // failed one.
  EXPECT_EQ(db_->GetTransfer("a")->updated_at, 5000);
  // The store stays usable: the transaction was rolled back.
  EXPECT_TRUE(db_->UpdateTransferStatuses({"a"}, "failed"));
  EXPECT_EQ(db_->GetTransfer("a")->status, "failed");
}

TEST_F(StoreTest, UpdateTransferStatusesTakesThousandsOfIds) {
  std::vector<std::string> ids;
  // 1000 ids is one more than the 999 bound parameters that older SQLite builds allow in a
  // statement by default.
  for (int i = 0; i < 1000; ++i) {
    ids.push_back("t-" + std::to_string(i));
    if (i % 3 != 0) {  // every third has no row
      ASSERT_TRUE(db_->UpsertTransfer(MakeTransfer(ids.back())));
    }
  }
  ASSERT_TRUE(db_->UpsertTransfer(MakeTransfer("left-alone")));
  ASSERT_TRUE(db_->UpdateTransferStatuses(ids, "paused"));
  auto all = db_->ListTransfers();
  ASSERT_TRUE(all);
  // From 0 to 999 there are 334 multiples of 3, which get no row. That leaves 666 rows, and
  // "left-alone" makes 667.
  ASSERT_EQ(all->size(), 667u);
  for (const Transfer& t : *all) EXPECT_EQ(t.status, t.id == "left-alone" ? "queued" : "paused") << t.id;
}

TEST_F(StoreTest, ListTransferProgressMatchesThePerTransferReads) {
  // "b": two files, chunks partly complete; "a": a file without chunk rows;
  // "c": chunks without file rows; "d": neither.
  for (const char* id : {"b", "a", "c", "d"}) ASSERT_TRUE(db_->UpsertTransfer(MakeTransfer(id)));
  ASSERT_TRUE(db_->UpsertTransferFile({"b", 1, "/b1", "", 20, "", "", "pending"}));
  ASSERT_TRUE(db_->UpsertTransferFile({"b", 0, "/b0", "", 10, "", "", "pending"}));
  ASSERT_TRUE(db_->UpsertTransferFile({"a", 0, "/a0", "", 0, "", "", "pending"}));
  // Chunk 0 belongs to file 0, chunks 1 and 2 to file 1.
  for (int64_t i = 0; i < 3; ++i) ASSERT_TRUE(db_->UpsertChunk(MakeChunk("b", i, i == 0 ? 0 : 1)));
  ASSERT_TRUE(db_->MarkChunkComplete("b", 0, "e0"));
  ASSERT_TRUE(db_->MarkChunkComplete("b", 2, "e2"));
  // This chunk has been tried but is not complete, so its 10 bytes must not count as done.
  ASSERT_TRUE(db_->IncrementChunkAttempts("b", 1));
  ASSERT_TRUE(db_->UpsertChunk(MakeChunk("c", 0, 0)));
  ASSERT_TRUE(db_->MarkChunkComplete("c", 0, "e"));

  auto got = db_->ListTransferProgress();
  ASSERT_TRUE(got) << got.error().Message();
  // Transfer "b" has chunks 0 and 2 complete, so 20 bytes. A plain join of files and chunks by
  // transfer would count them once for each of its two files and give 40. Paths come in file order
  // although file 1 was written first, and "d", with neither files nor chunks, is not listed.
  EXPECT_THAT(*got, ElementsAre(TransferProgress{"a", 0, {"/a0"}}, TransferProgress{"b", 20, {"/b0", "/b1"}},
                                TransferProgress{"c", 10, {}}));
}

// Reading a single row that does not exist is an error, ErrNoRows for a transfer, while reading a
// list of them succeeds and is empty.
TEST_F(StoreTest, MissingRowsAndKeys) {
  auto t = db_->GetTransfer("nope");
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), ErrNoRows()));
  EXPECT_FALSE(db_->GetChunk("nope", 0));

  auto files = db_->GetTransferFiles("nope");
  ASSERT_TRUE(files);
  EXPECT_THAT(*files, IsEmpty());
  auto chunks = db_->ListChunks("nope");
  ASSERT_TRUE(chunks);
  EXPECT_THAT(*chunks, IsEmpty());

  // Updates of keys without a row succeed and change nothing.
  EXPECT_TRUE(db_->UpdateTransferStatus("nope", "paused"));
  EXPECT_TRUE(db_->MarkChunkComplete("nope", 3, "etag"));
  EXPECT_TRUE(db_->IncrementChunkAttempts("nope", 3));
  EXPECT_TRUE(db_->UpdateFileStatus("nope", 0, "active"));
  EXPECT_THAT(*db_->ListTransfers(), IsEmpty());
}

// SQLite ignores foreign keys unless a connection turns them on, so this also guards that setting.
// A transfer must therefore be written before its files and chunks.
TEST_F(StoreTest, ForeignKeysRefuseOrphanRows) {
  auto chunk = db_->UpsertChunk(MakeChunk("ghost", 0, 0));
  ASSERT_FALSE(chunk);
  const auto* e = As<SqliteError>(chunk.error());
  ASSERT_NE(e, nullptr);
  // This is an extended result code; the plain SQLITE_CONSTRAINT would not tell a missing parent
  // from other violations.
  EXPECT_EQ(e->code(), SQLITE_CONSTRAINT_FOREIGNKEY);

  auto file = db_->UpsertTransferFile(TransferFile{.transfer_id = "ghost", .src_path = "/x"});
  ASSERT_FALSE(file);
  ASSERT_NE(As<SqliteError>(file.error()), nullptr);
  EXPECT_EQ(As<SqliteError>(file.error())->code(), SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST_F(StoreTest, FilesUpsertAndUpdates) {
  ASSERT_TRUE(db_->UpsertTransfer(MakeTransfer("t1")));
  TransferFile f1{.transfer_id = "t1", .file_index = 1, .src_path = "/b", .size_bytes = 20, .status = "pending"};
  TransferFile f0{
      .transfer_id = "t1", .file_index = 0, .src_path = "/a", .name = "a.bin", .size_bytes = 10, .status = "pending"};
  // File 1 goes in before file 0 so that the read at the end has to sort by index.
  ASSERT_TRUE(db_->UpsertTransferFile(f1));
  ASSERT_TRUE(db_->UpsertTransferFile(f0));

  // Each of these updates sets one column of file 0. The comparison with want0 shows that they
  // leave the other columns alone and do not touch one another's.
  ASSERT_TRUE(db_->UpdateFileUploadID("t1", 0, "up-1"));
  ASSERT_TRUE(db_->UpdateFileStatus("t1", 0, "active"));
  ASSERT_TRUE(db_->UpdateFileChecksum("t1", 0, "blake3:00ff"));
  ASSERT_TRUE(db_->UpdateFileObjectETag("t1", 0, "\"v1\""));

  // Re-planning file 1 replaces every column but the key.
  TransferFile f1b{.transfer_id = "t1",
                   .file_index = 1,
                   .src_path = "/c",
                   .name = "c",
                   .size_bytes = 7,
                   .upload_id = "u",
                   .checksum = "k",
                   .status = "complete",
                   .object_etag = "\"v2\"",
                   .dest_root = "/dl"};
  ASSERT_TRUE(db_->UpsertTransferFile(f1b));

  auto files = db_->GetTransferFiles("t1");
  ASSERT_TRUE(files);
  TransferFile want0 = f0;
  want0.upload_id = "up-1";
  want0.status = "active";
  want0.checksum = "blake3:00ff";
  want0.object_etag = "\"v1\"";
  // File 1 equals f1b in full, so nothing of its first version, such as the size of 20, is left.
  EXPECT_THAT(*files, ElementsAre(want0, f1b));
}

// The files of one request's transfers are read together, and only theirs.
TEST_F(StoreTest, ListGroupFilesReadsTheFilesOfOneRequest) {
  // Id, request group and number of files. "b" is written before "a", and the files of each go in
  // from the highest index down, so the sorted result cannot come from insertion order.
  const std::tuple<const char*, const char*, int> rows[] = {
      {"b", "walk", 2}, {"a", "walk", 1}, {"c", "other", 1}, {"d", "", 1}};
  for (const auto& [id, group, files] : rows) {
    Transfer t = MakeTransfer(id);
    t.request_group = group;
    std::vector<TransferFile> fs;
    for (int k = files - 1; k >= 0; --k) {
      fs.push_back(
          TransferFile{.transfer_id = id, .file_index = k, .src_path = std::string("/dl/") + id, .size_bytes = 1});
    }
    // An empty chunk list is a valid plan, and ReplacePlan writes both the transfer row and its
    // files, so no upsert is needed first.
    ASSERT_TRUE(db_->ReplacePlan(t, fs, {}));
    EXPECT_EQ(db_->GetTransfer(id)->request_group, group);
  }
  auto got = db_->ListGroupFiles("walk");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::pair<std::string, int64_t>> keys;
  for (const TransferFile& f : *got) keys.emplace_back(f.transfer_id, f.file_index);
  // Sorted by transfer id, then by file index. "c" belongs to another group and "d" to none, so
  // neither appears.
  EXPECT_THAT(keys, ElementsAre(std::pair<std::string, int64_t>{"a", 0}, std::pair<std::string, int64_t>{"b", 0},
                                std::pair<std::string, int64_t>{"b", 1}));
  EXPECT_THAT(*db_->ListGroupFiles("none"), IsEmpty());
}

// Follows chunk 1 of "t1" through a failed attempt, completion and a new plan. The chunk of "t2"
// shares index 0 with one of "t1" and must not show up in the lists read for "t1".
TEST_F(StoreTest, ChunkLifecycle) {
  ASSERT_TRUE(db_->UpsertTransfer(MakeTransfer("t1")));
  ASSERT_TRUE(db_->UpsertTransfer(MakeTransfer("t2")));
  ASSERT_TRUE(db_->UpsertChunk(MakeChunk("t1", 2, 1)));
  ASSERT_TRUE(db_->UpsertChunk(MakeChunk("t1", 0, 0)));
  ASSERT_TRUE(db_->UpsertChunk(MakeChunk("t1", 1, 0)));
  ASSERT_TRUE(db_->UpsertChunk(MakeChunk("t2", 0, 0)));

  // Counting an attempt also marks the chunk as failed; a later success has to set the status
  // again.
  ASSERT_TRUE(db_->IncrementChunkAttempts("t1", 1));
  auto c = db_->GetChunk("t1", 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, "failed");
  EXPECT_EQ(c->attempts, 1);

  ASSERT_TRUE(db_->MarkChunkComplete("t1", 1, "\"etag-1\""));
  c = db_->GetChunk("t1", 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, "complete");
  EXPECT_EQ(c->etag, "\"etag-1\"");
  // Completing a chunk keeps the count of earlier attempts; only a new plan sets it back.
  EXPECT_EQ(c->attempts, 1);

  auto all = db_->ListChunks("t1");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Chunks 0 and 2 must be exactly as written, which shows that the updates reached chunk 1 alone.
  // They were inserted as 2, 0, 1, so the list is sorted.
  EXPECT_EQ((*all)[0], MakeChunk("t1", 0, 0));
  EXPECT_EQ((*all)[2], MakeChunk("t1", 2, 1));

  auto file0 = db_->ListChunksByFile("t1", 0);
  ASSERT_TRUE(file0);
  ASSERT_EQ(file0->size(), 2u);
  EXPECT_EQ((*file0)[0].chunk_index, 0);
  EXPECT_EQ((*file0)[1].chunk_index, 1);

  // Re-planning a chunk replaces every column but the key.
  Chunk again{.transfer_id = "t1",
              .chunk_index = 1,
              .file_index = 1,
              .byte_offset = 0,
              .byte_length = 0,
              .status = "pending",
              .etag = "",
              .md5 = "",
              .attempts = 0};
  // The new plan also moves the chunk from file 0 to file 1 and clears its etag and attempts, so
  // no progress from the old plan is kept.
  ASSERT_TRUE(db_->UpsertChunk(again));
  EXPECT_EQ(*db_->GetChunk("t1", 1), again);
}

TEST_F(StoreTest, ValuesAreBoundNotSpliced) {
  // Pasted into a statement, this id would end the string literal and drop the table. As a bound
  // value it is only an odd key.
  const std::string id = "x'); DROP TABLE transfers; --";
  Transfer t = MakeTransfer(id);
  t.prefix = "it's \"quoted\"";
  ASSERT_TRUE(db_->UpsertTransfer(t));
  auto got = db_->GetTransfer(id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->prefix, t.prefix);
}

TEST_F(StoreTest, ReopenKeepsRowsAndUsesWal) {
  ASSERT_TRUE(db_->UpsertTransfer(MakeTransfer("t1")));
  ASSERT_TRUE(db_->UpsertChunk(MakeChunk("t1", 0, 0)));
  // Closed explicitly so that the rows read below come from the file and not from the old
  // connection.
  ASSERT_TRUE(db_->Close());
  db_ = OpenStore();
  ASSERT_NE(db_, nullptr);
  EXPECT_TRUE(db_->GetTransfer("t1"));
  EXPECT_EQ(db_->ListChunks("t1")->size(), 1u);

  // WAL mode is recorded in the database file, so any other connection sees it. Most other
  // settings belong to one connection and could not be checked this way.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // The text belongs to the statement and is valid only until sqlite3_finalize, so it is compared
  // before that.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  sqlite3_finalize(s);
  sqlite3_close(raw);
}

TEST_F(StoreTest, CallsAfterCloseFail) {
  ASSERT_TRUE(db_->UpsertTransfer(MakeTransfer("t1")));
  ASSERT_TRUE(db_->Close());
  EXPECT_TRUE(db_->Close()) << "closing twice is harmless";

  auto t = db_->GetTransfer("t1");
  ASSERT_FALSE(t);
  // A call on a closed store has an error of its own, distinct from ErrNoRows, so a caller cannot
  // mistake it for a missing transfer.
  EXPECT_TRUE(Is(t.error(), ErrClosed()));
  auto list = db_->ListTransfers();
  ASSERT_FALSE(list);
  EXPECT_TRUE(Is(list.error(), ErrClosed()));
  auto up = db_->MarkChunkComplete("t1", 0, "e");
  ASSERT_FALSE(up);
  EXPECT_TRUE(Is(up.error(), ErrClosed()));
}

TEST_F(StoreTest, OpenFailures) {
  // The file is long enough to hold a database header but does not have one, so SQLite reports
  // SQLITE_NOTADB. The store must not replace such a file with a new one and call that success.
  std::filesystem::path junk = dir_.WriteFile("junk.db", std::string(4096, 'x'));
  auto db = SqliteDB::Open(junk.string());
  ASSERT_FALSE(db);
  ASSERT_NE(As<SqliteError>(db.error()), nullptr);
  EXPECT_EQ(As<SqliteError>(db.error())->code(), SQLITE_NOTADB);

  // Parent directories that do not exist are not created; the open fails.
  EXPECT_FALSE(SqliteDB::Open((dir_.path() / "missing" / "dir" / "transfers.db").string()));
}

// Uses lstat so that a link would show its own mode and not its target's. The mask drops the file
// type and keeps the permission bits together with setuid, setgid and sticky.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(StoreTest, NewStoreAndItsJournalsArePrivate) {
  // A write makes sure that the -wal and -shm files exist. The store stays open during the check,
  // since SQLite normally removes both when the last connection closes.
  ASSERT_TRUE(db_->UpsertTransfer(MakeTransfer("t1")));
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(ModeOf(path() + suffix), 0600u) << suffix;
  }
}

TEST(StoreFileTest, LinkAtTheStoreOrAJournalIsRefusedAndLeftAlone) {
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE("link at transfers.db" + suffix);
    tv::testing::TempDir dir;
    // The temporary directory may itself be reached through a link. The error message names the
    // resolved path, so the expected one is built from that.
    const std::filesystem::path real = std::filesystem::canonical(dir.path());
    const std::filesystem::path target = real / "victim";
    const std::filesystem::path link = real / ("transfers.db" + suffix);
    // The link dangles: "victim" does not exist. An open that followed the link would create it,
    // which the check after the failed open would notice.
    std::filesystem::create_symlink(target, link);
    auto db = SqliteDB::Open((dir.path() / "transfers.db").string());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), "transfer store file " + link.string() + " is a symbolic link");
    EXPECT_FALSE(std::filesystem::exists(target));
    // The refusal must leave the link in place and not clear it away to make room for a new store.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
}

// Only a link at the store file or its journals is refused. A linked directory on the way there is
// allowed, and the file ends up in the real directory.
TEST(StoreFileTest, LinkedDirectoryAboveTheStoreIsFollowed) {
  tv::testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  auto db = SqliteDB::Open((dir.path() / "alias" / "transfers.db").string());
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "real" / "transfers.db"));
}

TEST_F(StoreTest, ConcurrentWritersShareTheConnection) {
  ASSERT_TRUE(db_->UpsertTransfer(MakeTransfer("t1")));
  constexpr int kThreads = 8, kPerThread = 10;
  // All 80 chunks are written beforehand, so the threads only update and read. They belong to file
  // 0, so each list read covers rows that other threads are changing.
  for (int i = 0; i < kThreads * kPerThread; ++i) ASSERT_TRUE(db_->UpsertChunk(MakeChunk("t1", i, 0)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread t owns indexes t*10 to t*10+9, for example 30 to 39 for thread 3. No chunk has
        // two writers, so each must end with exactly one attempt.
        int index = t * kPerThread + i;
        // The order matters for the final state: the attempt marks the chunk failed, then
        // completion sets it to complete.
        if (!db_->IncrementChunkAttempts("t1", index) || !db_->MarkChunkComplete("t1", index, "e") ||
            !db_->ListChunksByFile("t1", 0)) {
          ++failures;
        }
      }
    });
  }
  // The counter and the rows are checked only after every thread has ended; until then results
  // could still change.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = db_->ListChunks("t1");
  ASSERT_TRUE(all);
  for (const Chunk& c : *all) {
    EXPECT_EQ(c.status, "complete");
    EXPECT_EQ(c.attempts, 1);
  }
}

// How the store plans the read of one file's chunks, one line per step.
std::string ChunksOfAFilePlan(const std::string& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // A failed prepare leaves stmt null and is only recorded, so the loop below tests for null.
  // Finalizing a null statement does nothing.
  EXPECT_EQ(sqlite3_prepare_v2(raw,
                               "EXPLAIN QUERY PLAN SELECT * FROM chunks WHERE transfer_id=? AND file_index=? "
                               "ORDER BY chunk_index",
                               -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  std::string plan;
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of the step; the ones before
    // it are numbers.
    plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    plan += "\n";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return plan;
}

// A file's chunks are found through an index on the transfer and the file,
// already in their order, in a new store and in one that an earlier release
// made without that index: the read then costs the same however many other
// files the transfer has.
TEST_F(StoreTest, AFilesChunksAreReadThroughAnIndex) {
  // The store from SetUp has created the file with the current layout. It is closed so that the
  // raw connection can change the schema without another one open.
  db_.reset();
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "store of an earlier release" : "new store");
    if (earlier) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
      // Works on the file left by the first pass. The drop fails if there is no index of this
      // name, so it also proves that a new store has it; opening the store again must put it back.
      ASSERT_EQ(sqlite3_exec(raw, "DROP INDEX chunks_by_file", nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(raw);
      sqlite3_close(raw);
    }
    db_ = OpenStore();
    ASSERT_TRUE(db_);
    const std::string plan = ChunksOfAFilePlan(path());
    // Both columns have to be part of the index search. An index on transfer_id alone would read
    // the chunks of every file in the transfer and filter them.
    EXPECT_THAT(plan, ::testing::ContainsRegex(
                          "SEARCH chunks USING (COVERING )?INDEX [a-z_0-9]+ \\(transfer_id=\\? AND file_index=\\?\\)"));
    // SQLite names a temporary B-tree in the plan when it has to sort; an index that continues
    // with chunk_index already delivers that order.
    EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));  // no sort either
    // Closes the store before the next pass opens a raw connection to drop the index.
    db_.reset();
  }
}

// A store written by an older release: transfers still carries src_path,
// upload_id and sha256 and lacks region, bucket and completion_kind; chunks
// lacks file_index; transfer_files has sha256 in place of checksum and
// neither name, object_etag nor dest_root; transfers lacks request_group.
TEST(StoreUpgradeTest, OpensOlderLayout) {
  testing::TempDir dir;
  std::string path = (dir.path() / "transfers.db").string();
  {
    // The old file is built with plain SQLite, because the store itself can only create the
    // current layout.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    const char* old = R"sql(
      CREATE TABLE transfers (id TEXT PRIMARY KEY, status TEXT NOT NULL DEFAULT 'queued',
        backend TEXT NOT NULL, direction TEXT NOT NULL, endpoint TEXT NOT NULL,
        prefix TEXT NOT NULL DEFAULT '', src_path TEXT NOT NULL,
        upload_id TEXT NOT NULL DEFAULT '', sha256 TEXT NOT NULL DEFAULT '',
        total_bytes INTEGER NOT NULL DEFAULT 0, chunk_size INTEGER NOT NULL DEFAULT 0,
        chunk_count INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      CREATE TABLE chunks (transfer_id TEXT NOT NULL REFERENCES transfers(id), chunk_index INTEGER NOT NULL,
        byte_offset INTEGER NOT NULL, byte_length INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'pending',
        etag TEXT NOT NULL DEFAULT '', md5 TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 0,
        PRIMARY KEY (transfer_id, chunk_index));
      CREATE TABLE transfer_files (transfer_id TEXT NOT NULL REFERENCES transfers(id),
        file_index INTEGER NOT NULL, src_path TEXT NOT NULL, size_bytes INTEGER NOT NULL,
        upload_id TEXT NOT NULL DEFAULT '', sha256 TEXT NOT NULL DEFAULT '',
        status TEXT NOT NULL DEFAULT 'pending', PRIMARY KEY (transfer_id, file_index));
      INSERT INTO transfers VALUES ('old', 'paused', 's3', 'upload', 'https://e', 'pre/', '/src', 'u1',
        'abc', 5, 5, 1, 100, 200);
      INSERT INTO chunks VALUES ('old', 0, 0, 5, 'complete', 'etag', '', 2);
      INSERT INTO transfer_files VALUES ('old', 0, '/src', 5, 'u1', 'blake3:aa', 'complete');
    )sql";
    ASSERT_EQ(sqlite3_exec(raw, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }

  // The second pass also meets the rows that the first one added, so the writes below must work as
  // inserts and as updates.
  for (int open = 0; open < 2; ++open) {  // the second open finds nothing to upgrade
    auto db = SqliteDB::Open(path);
    ASSERT_TRUE(db) << db.error().Message();
    auto t = (*db)->GetTransfer("old");
    ASSERT_TRUE(t) << t.error().Message();
    // Columns that the old layout lacked come back empty. The times stay 100 and 200, so the
    // upgrade does not count as an update of the row.
    EXPECT_EQ(*t, (Transfer{.id = "old",
                            .status = "paused",
                            .backend = "s3",
                            .direction = "upload",
                            .endpoint = "https://e",
                            .bucket = "",
                            .region = "",
                            .prefix = "pre/",
                            .total_bytes = 5,
                            .chunk_size = 5,
                            .chunk_count = 1,
                            .completion_kind = "",
                            .created_at = 100,
                            .updated_at = 200}));
    auto chunks = (*db)->ListChunks("old");
    ASSERT_TRUE(chunks);
    // file_index did not exist before and becomes 0, which matches the only file of this transfer.
    // Status, etag and the 2 attempts are kept, so finished work is not repeated.
    EXPECT_THAT(*chunks, ElementsAre(Chunk{.transfer_id = "old",
                                           .chunk_index = 0,
                                           .file_index = 0,
                                           .byte_offset = 0,
                                           .byte_length = 5,
                                           .status = "complete",
                                           .etag = "etag",
                                           .md5 = "",
                                           .attempts = 2}));
    auto files = (*db)->GetTransferFiles("old");
    ASSERT_TRUE(files);
    // The old sha256 value "blake3:aa" is carried over into checksum, and upload_id stays, as it
    // is still a column of this table.
    EXPECT_THAT(*files, ElementsAre(TransferFile{.transfer_id = "old",
                                                 .file_index = 0,
                                                 .src_path = "/src",
                                                 .name = "",
                                                 .size_bytes = 5,
                                                 .upload_id = "u1",
                                                 .checksum = "blake3:aa",
                                                 .status = "complete",
                                                 .object_etag = "",
                                                 .dest_root = ""}));

    // The upgraded layout takes new rows (the dropped NOT NULL columns are gone).
    Transfer fresh{.id = "new",
                   .status = "queued",
                   .backend = "s3",
                   .direction = "download",
                   .endpoint = "https://e",
                   .completion_kind = "console_upload"};
    // In the old layout src_path was NOT NULL without a default. An insert that does not supply it
    // would be refused if the column were still there.
    ASSERT_TRUE((*db)->UpsertTransfer(fresh));
    ASSERT_TRUE((*db)->UpsertTransferFile(
        TransferFile{.transfer_id = "new", .src_path = "/dl/t/n", .name = "n", .dest_root = "/dl"}));
    EXPECT_EQ((*db)->GetTransfer("new")->completion_kind, "console_upload");
    // Writes to a column that the upgrade added, and to a file row that names no index and so is
    // file 0.
    ASSERT_TRUE((*db)->UpdateFileObjectETag("new", 0, "\"v1\""));
    EXPECT_EQ((*db)->GetTransferFiles("new")->at(0).object_etag, "\"v1\"");
    EXPECT_EQ((*db)->GetTransferFiles("new")->at(0).dest_root, "/dl");

    // The old row is a request of its own; a new one keeps its group.
    EXPECT_EQ((*db)->GetTransfer("old")->request_group, "");
    // Differs from "new" only in its id and group, so the group read below must find this one file
    // and not the other.
    Transfer grouped = fresh;
    grouped.id = "grouped";
    grouped.request_group = "walk";
    ASSERT_TRUE((*db)->UpsertTransfer(grouped));
    ASSERT_TRUE((*db)->UpsertTransferFile(TransferFile{.transfer_id = "grouped", .src_path = "/dl/g", .name = "g"}));
    EXPECT_EQ((*db)->GetTransfer("grouped")->request_group, "walk");
    auto group = (*db)->ListGroupFiles("walk");
    ASSERT_TRUE(group) << group.error().Message();
    ASSERT_EQ(group->size(), 1u);
    EXPECT_EQ(group->at(0).src_path, "/dl/g");
  }
}

}  // namespace
}  // namespace tv::db
