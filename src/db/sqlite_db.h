// The transfer store on an SQLite file: one connection in write-ahead-log
// mode with foreign keys on, shared by all threads under one lock.

#ifndef TOLVENAR_DB_SQLITE_DB_H_
#define TOLVENAR_DB_SQLITE_DB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "db/db.h"

struct sqlite3;

namespace tv::db {

// An error reported by SQLite; its text is SQLite's own message. `code` is
// the extended result code (e.g. SQLITE_CONSTRAINT_FOREIGNKEY).
class SqliteError : public ErrorNode {
 public:
  SqliteError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string text_;
};

// "database is closed": every operation after Close().
const Error& ErrClosed();

// The current wall-clock time in Unix milliseconds.
int64_t UnixMillisNow();

class SqliteDB final : public DB {
 public:
  // Opens (creating when absent, mode 0600, and its journals with it) the
  // store at `path`, brings its tables to the current layout and returns it.
  // A symbolic link at `path` or at its "-wal" or "-shm" journal is refused,
  // never followed; links among the directories above it are. `now` gives
  // the times written by UpsertTransfer and UpdateTransferStatus. SQLite's
  // errors are returned unchanged; a failed upgrade of an older layout fails
  // the open.
  static Result<std::unique_ptr<SqliteDB>> Open(const std::string& path, std::function<int64_t()> now = UnixMillisNow);

  ~SqliteDB() override;
  SqliteDB(const SqliteDB&) = delete;
  SqliteDB& operator=(const SqliteDB&) = delete;

  // Closes the connection; later operations fail with ErrClosed(). Closing
  // again does nothing.
  Status Close();

  Result<Chunk> GetChunk(std::string_view transfer_id, int64_t chunk_index) override;
  Result<Transfer> GetTransfer(std::string_view id) override;
  Result<std::vector<TransferFile>> GetTransferFiles(std::string_view transfer_id) override;
  Result<std::vector<TransferFile>> ListGroupFiles(std::string_view group) override;
  Status IncrementChunkAttempts(std::string_view transfer_id, int64_t chunk_index) override;
  Result<std::vector<Chunk>> ListChunks(std::string_view transfer_id) override;
  Result<std::vector<Chunk>> ListChunksByFile(std::string_view transfer_id, int64_t file_index) override;
  Result<std::vector<Transfer>> ListTransfers() override;
  Result<std::vector<UnfinishedTransfer>> ListUnfinishedTransfers() override;
  Result<std::vector<TransferProgress>> ListTransferProgress() override;
  Status MarkChunkComplete(std::string_view transfer_id, int64_t chunk_index, std::string_view etag) override;
  Status UpdateFileChecksum(std::string_view transfer_id, int64_t file_index, std::string_view checksum) override;
  Status UpdateFileStatus(std::string_view transfer_id, int64_t file_index, std::string_view status) override;
  Status UpdateFileUploadID(std::string_view transfer_id, int64_t file_index, std::string_view upload_id) override;
  Status UpdateFileObjectETag(std::string_view transfer_id, int64_t file_index, std::string_view etag) override;
  Status UpdateTransferStatus(std::string_view id, std::string_view status) override;
  Status UpdateTransferStatuses(const std::vector<std::string>& ids, std::string_view status) override;
  Status UpsertChunk(const Chunk& chunk) override;
  Status UpsertTransfer(const Transfer& transfer) override;
  Status UpsertTransferFile(const TransferFile& file) override;
  Status ReplacePlan(const Transfer& transfer, const std::vector<TransferFile>& files,
                     const std::vector<Chunk>& chunks) override;

 private:
  SqliteDB(sqlite3* conn, std::function<int64_t()> now) : conn_(conn), now_(std::move(now)) {}

  std::mutex mu_;  // serialises every use of conn_
  sqlite3* conn_;  // null once closed
  std::function<int64_t()> now_;
};

}  // namespace tv::db

#endif  // TOLVENAR_DB_SQLITE_DB_H_
