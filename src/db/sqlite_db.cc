#include "db/sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <variant>

#include <sqlite3.h>

#include "core/files.h"

namespace tv::db {
namespace {

// Tables in creation order; the pragmas apply to the one connection (the WAL
// mode also stays recorded in the file). Reads go through a mapping of the
// file (up to 256 MiB of it) rather than copies into a page cache of the
// process's own: a start-up over a store of thousands of transfers reads
// every page of the transfers table, and each copy costs a fresh page.
// Writes still go through the journal as before.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
PRAGMA mmap_size=268435456;
CREATE TABLE IF NOT EXISTS transfers (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL DEFAULT 'queued',
  backend TEXT NOT NULL,
  direction TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  bucket TEXT NOT NULL DEFAULT '',
  region TEXT NOT NULL DEFAULT '',
  prefix TEXT NOT NULL DEFAULT '',
  total_bytes INTEGER NOT NULL DEFAULT 0,
  chunk_size INTEGER NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  completion_kind TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  request_group TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS chunks (
  transfer_id TEXT NOT NULL REFERENCES transfers(id),
  chunk_index INTEGER NOT NULL,
  file_index INTEGER NOT NULL DEFAULT 0,
  byte_offset INTEGER NOT NULL,
  byte_length INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  etag TEXT NOT NULL DEFAULT '',
  md5 TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (transfer_id, chunk_index)
);
CREATE TABLE IF NOT EXISTS transfer_files (
  transfer_id TEXT NOT NULL REFERENCES transfers(id),
  file_index INTEGER NOT NULL,
  src_path TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL,
  upload_id TEXT NOT NULL DEFAULT '',
  checksum TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  object_etag TEXT NOT NULL DEFAULT '',
  dest_root TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (transfer_id, file_index)
);
)sql";

// Created once the tables have their current layout, in stores of earlier
// releases too (which open a store that has them as before). ListTransfers
// reads the rows in created_at order: without that index every listing sorts
// the whole table. A download reads the files of its request's transfers
// (ListGroupFiles) by transfers_by_group. A worker reads each file's chunks (ListChunksByFile):
// without chunks_by_file every one of those reads visits every chunk row of
// the transfer, and a transfer's cost grows with the square of its files.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS transfers_created_at ON transfers(created_at)",
    "CREATE INDEX IF NOT EXISTS chunks_by_file ON chunks(transfer_id, file_index, chunk_index)",
    "CREATE INDEX IF NOT EXISTS transfers_by_group ON transfers(request_group)",
};

// The upgrades of older layouts, in order. Each runs only when the table's
// columns show that it is due: `present` must be a column and `absent` must
// not (either may be empty), so a failure is a real one.
struct Upgrade {
  const char* table;
  const char* present;
  const char* absent;
  const char* sql;
};
constexpr Upgrade kUpgrades[] = {
    {"transfers", "", "region", "ALTER TABLE transfers ADD COLUMN region TEXT NOT NULL DEFAULT ''"},
    {"transfers", "", "bucket", "ALTER TABLE transfers ADD COLUMN bucket TEXT NOT NULL DEFAULT ''"},
    {"chunks", "", "file_index", "ALTER TABLE chunks ADD COLUMN file_index INTEGER NOT NULL DEFAULT 0"},
    {"transfers", "src_path", "", "ALTER TABLE transfers DROP COLUMN src_path"},
    {"transfers", "upload_id", "", "ALTER TABLE transfers DROP COLUMN upload_id"},
    {"transfers", "sha256", "", "ALTER TABLE transfers DROP COLUMN sha256"},
    {"transfer_files", "sha256", "checksum", "ALTER TABLE transfer_files RENAME COLUMN sha256 TO checksum"},
    {"transfer_files", "", "name", "ALTER TABLE transfer_files ADD COLUMN name TEXT NOT NULL DEFAULT ''"},
    {"transfers", "", "completion_kind", "ALTER TABLE transfers ADD COLUMN completion_kind TEXT NOT NULL DEFAULT ''"},
    {"transfer_files", "", "object_etag", "ALTER TABLE transfer_files ADD COLUMN object_etag TEXT NOT NULL DEFAULT ''"},
    {"transfer_files", "", "dest_root", "ALTER TABLE transfer_files ADD COLUMN dest_root TEXT NOT NULL DEFAULT ''"},
    {"transfers", "", "request_group", "ALTER TABLE transfers ADD COLUMN request_group TEXT NOT NULL DEFAULT ''"},
};

constexpr const char* kTransferColumns =
    "id, status, backend, direction, endpoint, bucket, region, prefix, total_bytes, chunk_size, "
    "chunk_count, completion_kind, created_at, updated_at, request_group";
constexpr const char* kFileColumns =
    "transfer_id, file_index, src_path, name, size_bytes, upload_id, checksum, status, object_etag, dest_root";
constexpr const char* kChunkColumns =
    "transfer_id, chunk_index, file_index, byte_offset, byte_length, status, etag, md5, attempts";

using Arg = std::variant<int64_t, std::string_view>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

Error LastError(sqlite3* conn) {
  return Error::Make<SqliteError>(sqlite3_extended_errcode(conn), sqlite3_errmsg(conn));
}

// Prepares `sql` and binds `args` to its parameters in order.
Result<StmtPtr> Prepare(sqlite3* conn, std::string_view sql, std::initializer_list<Arg> args) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return Fail(LastError(conn));
  }
  StmtPtr stmt(raw, &sqlite3_finalize);
  int i = 1;
  for (const Arg& a : args) {
    int rc;
    if (const auto* n = std::get_if<int64_t>(&a)) {
      rc = sqlite3_bind_int64(raw, i, *n);
    } else {
      std::string_view s = std::get<std::string_view>(a);
      // A null pointer would bind SQL NULL; an empty text must stay ''.
      rc = sqlite3_bind_text64(raw, i, s.empty() ? "" : s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return Fail(LastError(conn));
    ++i;
  }
  return stmt;
}

Status Exec(sqlite3* conn, std::string_view sql, std::initializer_list<Arg> args) {
  TV_ASSIGN_OR_RETURN(StmtPtr stmt, Prepare(conn, sql, args));
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(LastError(conn));
  return Ok();
}

template <class Row, class Read>
Result<std::vector<Row>> Query(sqlite3* conn, std::string_view sql, std::initializer_list<Arg> args, Read read) {
  TV_ASSIGN_OR_RETURN(StmtPtr stmt, Prepare(conn, sql, args));
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) rows.push_back(read(stmt.get()));
  if (rc != SQLITE_DONE) return Fail(LastError(conn));
  return rows;
}

// Hands every row of `sql` to `each` in order.
template <class Each>
Status ForEachRow(sqlite3* conn, std::string_view sql, Each each) {
  TV_ASSIGN_OR_RETURN(StmtPtr stmt, Prepare(conn, sql, {}));
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) each(stmt.get());
  if (rc != SQLITE_DONE) return Fail(LastError(conn));
  return Ok();
}

// Runs `body` between `begin` and COMMIT; when the begin succeeded and the
// body or the commit fails, the transaction is rolled back.
template <class Body>
Status InTransaction(sqlite3* conn, std::string_view begin, std::string_view what, Body body) {
  if (auto st = Exec(conn, begin, {}); !st) return Fail(Wrap(st.error(), fmt::format("{}: begin", what)));
  Status st = body();
  if (st) st = Exec(conn, "COMMIT", {});
  if (!st) (void)Exec(conn, "ROLLBACK", {});
  return st;
}

std::string Text(sqlite3_stmt* s, int col) {
  const unsigned char* p = sqlite3_column_text(s, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, col)));
}

int64_t Int(sqlite3_stmt* s, int col) { return sqlite3_column_int64(s, col); }

Transfer ReadTransfer(sqlite3_stmt* s) {
  return Transfer{Text(s, 0), Text(s, 1), Text(s, 2), Text(s, 3),  Text(s, 4), Text(s, 5), Text(s, 6), Text(s, 7),
                  Int(s, 8),  Int(s, 9),  Int(s, 10), Text(s, 11), Int(s, 12), Int(s, 13), Text(s, 14)};
}

TransferFile ReadFile(sqlite3_stmt* s) {
  return TransferFile{Text(s, 0), Int(s, 1),  Text(s, 2), Text(s, 3), Int(s, 4),
                      Text(s, 5), Text(s, 6), Text(s, 7), Text(s, 8), Text(s, 9)};
}

Chunk ReadChunk(sqlite3_stmt* s) {
  return Chunk{Text(s, 0), Int(s, 1), Int(s, 2), Int(s, 3), Int(s, 4), Text(s, 5), Text(s, 6), Text(s, 7), Int(s, 8)};
}

Result<bool> HasColumn(sqlite3* conn, const char* table, const char* column) {
  TV_ASSIGN_OR_RETURN(auto names,
                      Query<std::string>(conn, "SELECT name FROM pragma_table_info(?)", {std::string_view(table)},
                                         [](sqlite3_stmt* s) { return Text(s, 0); }));
  for (const std::string& n : names) {
    if (n == column) return true;
  }
  return false;
}

Status UpgradeSchema(sqlite3* conn) {
  for (const Upgrade& u : kUpgrades) {
    bool due = true;
    if (*u.present) {
      TV_ASSIGN_OR_RETURN(bool has, HasColumn(conn, u.table, u.present));
      due = due && has;
    }
    if (*u.absent) {
      TV_ASSIGN_OR_RETURN(bool has, HasColumn(conn, u.table, u.absent));
      due = due && !has;
    }
    if (!due) continue;
    if (auto st = Exec(conn, u.sql, {}); !st) return Fail(Wrap(st.error(), "upgrade schema"));
  }
  return Ok();
}

Status ExecUpsertChunk(sqlite3* conn, const Chunk& c) {
  return Exec(
      conn,
      "INSERT INTO chunks (transfer_id, chunk_index, file_index, byte_offset, byte_length, status, etag, "
      "md5, attempts) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(transfer_id, chunk_index) DO UPDATE SET file_index=excluded.file_index, "
      "byte_offset=excluded.byte_offset, byte_length=excluded.byte_length, status=excluded.status, "
      "etag=excluded.etag, md5=excluded.md5, attempts=excluded.attempts",
      {c.transfer_id, c.chunk_index, c.file_index, c.byte_offset, c.byte_length, c.status, c.etag, c.md5, c.attempts});
}

Status ExecUpsertTransfer(sqlite3* conn, const Transfer& transfer, int64_t now) {
  Transfer t = transfer;
  if (t.created_at == 0) t.created_at = now;
  t.updated_at = now;
  return Exec(conn,
              "INSERT INTO transfers (id, status, backend, direction, endpoint, bucket, region, prefix, "
              "total_bytes, chunk_size, chunk_count, completion_kind, created_at, updated_at, request_group) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT(id) DO UPDATE SET status=excluded.status, backend=excluded.backend, "
              "direction=excluded.direction, endpoint=excluded.endpoint, bucket=excluded.bucket, "
              "region=excluded.region, prefix=excluded.prefix, total_bytes=excluded.total_bytes, "
              "chunk_size=excluded.chunk_size, chunk_count=excluded.chunk_count, "
              "completion_kind=excluded.completion_kind, updated_at=excluded.updated_at, "
              "request_group=excluded.request_group",
              {t.id, t.status, t.backend, t.direction, t.endpoint, t.bucket, t.region, t.prefix, t.total_bytes,
               t.chunk_size, t.chunk_count, t.completion_kind, t.created_at, t.updated_at, t.request_group});
}

Status ExecUpsertTransferFile(sqlite3* conn, const TransferFile& f) {
  return Exec(conn,
              "INSERT INTO transfer_files (transfer_id, file_index, src_path, name, size_bytes, upload_id, "
              "checksum, status, object_etag, dest_root) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT(transfer_id, file_index) DO UPDATE SET src_path=excluded.src_path, "
              "name=excluded.name, size_bytes=excluded.size_bytes, upload_id=excluded.upload_id, "
              "checksum=excluded.checksum, status=excluded.status, object_etag=excluded.object_etag, "
              "dest_root=excluded.dest_root",
              {f.transfer_id, f.file_index, f.src_path, f.name, f.size_bytes, f.upload_id, f.checksum, f.status,
               f.object_etag, f.dest_root});
}

// The store's file at `path`, named through its directory's real path, made
// ready for SQLite: a link at the file or at its "-wal" or "-shm" journal
// is refused rather than followed, and a new file is created 0600, so that
// the journals, which SQLite creates with the file's mode, are private too.
// SQLite then opens the file with SQLITE_OPEN_NOFOLLOW and its journals with
// O_NOFOLLOW, so a link that appears after these checks fails the open
// instead of redirecting it. That flag refuses a link anywhere in the path,
// hence the real path of the directory: links among the directories above
// the store are the user's own arrangement.
Result<std::string> PrepareStoreFile(const std::string& path) {
  const std::filesystem::path given(path);
  const std::filesystem::path dir = given.has_parent_path() ? given.parent_path() : std::filesystem::path(".");
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return Fail(Error::Make<PathError>("resolve", dir.string(), errno));
  const std::string file = (std::filesystem::path(real) / given.filename()).string();
  std::free(real);
  for (const std::string& name : {file, file + "-wal", file + "-shm"}) {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) continue;  // missing: SQLite creates it
    if (S_ISLNK(st.st_mode)) return Fail(Errorf("transfer store file {} is a symbolic link", name));
    if (!S_ISREG(st.st_mode)) return Fail(Errorf("transfer store file {} is not a regular file", name));
  }
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Make<PathError>("open", file, errno));
  struct stat st;
  const char* failed = nullptr;
  if (::fstat(fd, &st) != 0) {
    failed = "stat";
  } else if (st.st_size == 0 && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    failed = "chmod";  // an empty file is a new store, whatever the umask left of its mode
  }
  const int code = errno;
  ::close(fd);
  if (failed != nullptr) return Fail(Error::Make<PathError>(failed, file, code));
  return file;
}

}  // namespace

const Error& ErrNoRows() {
  static const Error err("no rows in result set");
  return err;
}

const Error& ErrClosed() {
  static const Error err("database is closed");
  return err;
}

int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::unique_ptr<SqliteDB>> SqliteDB::Open(const std::string& path, std::function<int64_t()> now) {
  TV_ASSIGN_OR_RETURN(const std::string file, PrepareStoreFile(path));
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(
      file.c_str(), &conn,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    Error err = conn ? LastError(conn) : Error::Make<SqliteError>(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(conn);
    return Fail(std::move(err));
  }
  // From here the handle owns the connection and closes it on every failure.
  std::unique_ptr<SqliteDB> db(new SqliteDB(conn, std::move(now)));
  sqlite3_extended_result_codes(conn, 1);
  sqlite3_busy_timeout(conn, 5000);
  if (sqlite3_exec(conn, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(LastError(conn));
  TV_RETURN_IF_ERROR(UpgradeSchema(conn));
  for (const char* index : kIndexes) TV_RETURN_IF_ERROR(Exec(conn, index, {}));
  return db;
}

SqliteDB::~SqliteDB() { (void)Close(); }

Status SqliteDB::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (conn_ == nullptr) return Ok();
  int rc = sqlite3_close_v2(conn_);
  conn_ = nullptr;
  if (rc != SQLITE_OK) return Fail(Error::Make<SqliteError>(rc, sqlite3_errstr(rc)));
  return Ok();
}

#define TV_DB_LOCK_OPEN()                \
  std::lock_guard<std::mutex> lock(mu_); \
  if (conn_ == nullptr) return Fail(ErrClosed())

Result<Chunk> SqliteDB::GetChunk(std::string_view transfer_id, int64_t chunk_index) {
  TV_DB_LOCK_OPEN();
  TV_ASSIGN_OR_RETURN(
      auto rows,
      Query<Chunk>(conn_, std::string("SELECT ") + kChunkColumns + " FROM chunks WHERE transfer_id=? AND chunk_index=?",
                   {transfer_id, chunk_index}, ReadChunk));
  if (rows.empty()) return Fail(ErrNoRows());
  return std::move(rows.front());
}

Result<Transfer> SqliteDB::GetTransfer(std::string_view id) {
  TV_DB_LOCK_OPEN();
  TV_ASSIGN_OR_RETURN(
      auto rows, Query<Transfer>(conn_, std::string("SELECT ") + kTransferColumns + " FROM transfers WHERE id=?", {id},
                                 ReadTransfer));
  if (rows.empty()) return Fail(ErrNoRows());
  return std::move(rows.front());
}

Result<std::vector<TransferFile>> SqliteDB::GetTransferFiles(std::string_view transfer_id) {
  TV_DB_LOCK_OPEN();
  return Query<TransferFile>(
      conn_, std::string("SELECT ") + kFileColumns + " FROM transfer_files WHERE transfer_id=? ORDER BY file_index",
      {transfer_id}, ReadFile);
}

Result<std::vector<TransferFile>> SqliteDB::ListGroupFiles(std::string_view group) {
  TV_DB_LOCK_OPEN();
  return Query<TransferFile>(conn_,
                             std::string("SELECT ") + kFileColumns +
                                 " FROM transfer_files WHERE transfer_id IN "
                                 "(SELECT id FROM transfers WHERE request_group=?) ORDER BY transfer_id, file_index",
                             {group}, ReadFile);
}

Status SqliteDB::IncrementChunkAttempts(std::string_view transfer_id, int64_t chunk_index) {
  TV_DB_LOCK_OPEN();
  return Exec(conn_, "UPDATE chunks SET attempts=attempts+1, status='failed' WHERE transfer_id=? AND chunk_index=?",
              {transfer_id, chunk_index});
}

Result<std::vector<Chunk>> SqliteDB::ListChunks(std::string_view transfer_id) {
  TV_DB_LOCK_OPEN();
  return Query<Chunk>(conn_,
                      std::string("SELECT ") + kChunkColumns + " FROM chunks WHERE transfer_id=? ORDER BY chunk_index",
                      {transfer_id}, ReadChunk);
}

Result<std::vector<Chunk>> SqliteDB::ListChunksByFile(std::string_view transfer_id, int64_t file_index) {
  TV_DB_LOCK_OPEN();
  return Query<Chunk>(
      conn_,
      std::string("SELECT ") + kChunkColumns + " FROM chunks WHERE transfer_id=? AND file_index=? ORDER BY chunk_index",
      {transfer_id, file_index}, ReadChunk);
}

Result<std::vector<Transfer>> SqliteDB::ListTransfers() {
  TV_DB_LOCK_OPEN();
  // The count first (read from the small created_at index), so that the rows
  // land in one allocation instead of a chain of ever larger copies.
  TV_ASSIGN_OR_RETURN(auto count, Query<int64_t>(conn_, "SELECT count(*) FROM transfers", {},
                                                 [](sqlite3_stmt* s) { return Int(s, 0); }));
  std::vector<Transfer> rows;
  rows.reserve(count.empty() ? 0 : static_cast<size_t>(count.front()));
  const std::string sql = std::string("SELECT ") + kTransferColumns + " FROM transfers ORDER BY created_at";
  TV_RETURN_IF_ERROR(ForEachRow(conn_, sql, [&](sqlite3_stmt* s) { rows.push_back(ReadTransfer(s)); }));
  return rows;
}

Result<std::vector<UnfinishedTransfer>> SqliteDB::ListUnfinishedTransfers() {
  TV_DB_LOCK_OPEN();
  // Room for every row up front (the count of all of them is read from the
  // small created_at index): growing the vector row by row would copy the
  // rows read so far each time it grows. Pages never written stay unmapped.
  TV_ASSIGN_OR_RETURN(auto count, Query<int64_t>(conn_, "SELECT count(*) FROM transfers", {},
                                                 [](sqlite3_stmt* s) { return Int(s, 0); }));
  std::vector<UnfinishedTransfer> rows;
  rows.reserve(count.empty() ? 0 : static_cast<size_t>(count.front()));
  // One pass over the table in its own order, then sorted here: through the
  // created_at index SQLite would look every row of the table up one by one.
  // The table's order is that of the inserts, so the rows mostly come
  // sorted already; the stable sort keeps rows of one created_at in table
  // order, as the index does.
  TV_RETURN_IF_ERROR(ForEachRow(conn_,
                                "SELECT id, status, created_at FROM transfers NOT INDEXED "
                                "WHERE status IN ('active','queued','paused')",
                                [&](sqlite3_stmt* s) {
                                  rows.push_back({Text(s, 0), Text(s, 1), Int(s, 2)});
                                }));
  const auto by_created = [](const UnfinishedTransfer& a, const UnfinishedTransfer& b) {
    return a.created_at < b.created_at;
  };
  if (!std::is_sorted(rows.begin(), rows.end(), by_created)) std::stable_sort(rows.begin(), rows.end(), by_created);
  return rows;
}

Result<std::vector<TransferProgress>> SqliteDB::ListTransferProgress() {
  TV_DB_LOCK_OPEN();
  std::vector<TransferProgress> out;
  Status st = InTransaction(conn_, "BEGIN", "list transfer progress", [&]() -> Status {
    TV_RETURN_IF_ERROR(ForEachRow(conn_,
                                  "SELECT transfer_id, src_path FROM transfer_files "
                                  "ORDER BY transfer_id, file_index",
                                  [&](sqlite3_stmt* s) {
                                    std::string id = Text(s, 0);
                                    if (out.empty() || out.back().transfer_id != id) {
                                      out.push_back(TransferProgress{std::move(id), 0, {}});
                                    }
                                    out.back().src_paths.push_back(Text(s, 1));
                                  }));
    // Both listings come in transfer_id order (SQLite's BINARY order is that
    // of std::string), so the sums are merged in one pass; transfers with
    // chunks but no files are gathered apart and merged in at the end.
    size_t k = 0;
    std::vector<TransferProgress> chunks_only;
    TV_RETURN_IF_ERROR(ForEachRow(conn_,
                                  "SELECT transfer_id, SUM(CASE WHEN status='complete' THEN byte_length "
                                  "ELSE 0 END) FROM chunks GROUP BY transfer_id ORDER BY transfer_id",
                                  [&](sqlite3_stmt* s) {
                                    std::string id = Text(s, 0);
                                    while (k < out.size() && out[k].transfer_id < id) ++k;
                                    if (k < out.size() && out[k].transfer_id == id) {
                                      out[k].bytes_done = Int(s, 1);
                                    } else {
                                      chunks_only.push_back(TransferProgress{std::move(id), Int(s, 1), {}});
                                    }
                                  }));
    if (!chunks_only.empty()) {
      const auto middle = static_cast<std::ptrdiff_t>(out.size());
      out.insert(out.end(), std::make_move_iterator(chunks_only.begin()), std::make_move_iterator(chunks_only.end()));
      std::inplace_merge(
          out.begin(), out.begin() + middle, out.end(),
          [](const TransferProgress& a, const TransferProgress& b) { return a.transfer_id < b.transfer_id; });
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Status SqliteDB::MarkChunkComplete(std::string_view transfer_id, int64_t chunk_index, std::string_view etag) {
  TV_DB_LOCK_OPEN();
  return Exec(conn_, "UPDATE chunks SET status='complete', etag=? WHERE transfer_id=? AND chunk_index=?",
              {etag, transfer_id, chunk_index});
}

Status SqliteDB::UpdateFileChecksum(std::string_view transfer_id, int64_t file_index, std::string_view checksum) {
  TV_DB_LOCK_OPEN();
  return Exec(conn_, "UPDATE transfer_files SET checksum=? WHERE transfer_id=? AND file_index=?",
              {checksum, transfer_id, file_index});
}

Status SqliteDB::UpdateFileStatus(std::string_view transfer_id, int64_t file_index, std::string_view status) {
  TV_DB_LOCK_OPEN();
  return Exec(conn_, "UPDATE transfer_files SET status=? WHERE transfer_id=? AND file_index=?",
              {status, transfer_id, file_index});
}

Status SqliteDB::UpdateFileUploadID(std::string_view transfer_id, int64_t file_index, std::string_view upload_id) {
  TV_DB_LOCK_OPEN();
  return Exec(conn_, "UPDATE transfer_files SET upload_id=? WHERE transfer_id=? AND file_index=?",
              {upload_id, transfer_id, file_index});
}

Status SqliteDB::UpdateFileObjectETag(std::string_view transfer_id, int64_t file_index, std::string_view etag) {
  TV_DB_LOCK_OPEN();
  return Exec(conn_, "UPDATE transfer_files SET object_etag=? WHERE transfer_id=? AND file_index=?",
              {etag, transfer_id, file_index});
}

Status SqliteDB::UpdateTransferStatus(std::string_view id, std::string_view status) {
  TV_DB_LOCK_OPEN();
  return Exec(conn_, "UPDATE transfers SET status=?, updated_at=? WHERE id=?", {status, now_(), id});
}

Status SqliteDB::UpdateTransferStatuses(const std::vector<std::string>& ids, std::string_view status) {
  TV_DB_LOCK_OPEN();
  if (ids.empty()) return Ok();
  // Up to kIdsPerStatement ids in each statement's IN list: a statement per
  // row would cost more than the row's own update.
  constexpr size_t kIdsPerStatement = 256;
  return InTransaction(conn_, "BEGIN IMMEDIATE", "update transfer statuses", [&]() -> Status {
    const int64_t now = now_();
    for (size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
      const size_t n = std::min(kIdsPerStatement, ids.size() - from);
      std::string sql = "UPDATE transfers SET status=?, updated_at=? WHERE id IN (?";
      for (size_t k = 1; k < n; ++k) sql += ",?";
      sql += ')';
      TV_ASSIGN_OR_RETURN(StmtPtr stmt, Prepare(conn_, sql, {status, now}));
      for (size_t k = 0; k < n; ++k) {
        const std::string& id = ids[from + k];
        if (sqlite3_bind_text64(stmt.get(), static_cast<int>(k + 3), id.data(), id.size(), SQLITE_STATIC,
                                SQLITE_UTF8) != SQLITE_OK) {
          return Fail(Wrap(LastError(conn_), fmt::format("update transfer {}", id)));
        }
      }
      if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        return Fail(Wrap(LastError(conn_), fmt::format("update {} transfers from {}", n, ids[from])));
      }
    }
    return Ok();
  });
}

Status SqliteDB::UpsertChunk(const Chunk& c) {
  TV_DB_LOCK_OPEN();
  return ExecUpsertChunk(conn_, c);
}

Status SqliteDB::UpsertTransfer(const Transfer& transfer) {
  TV_DB_LOCK_OPEN();
  return ExecUpsertTransfer(conn_, transfer, now_());
}

Status SqliteDB::UpsertTransferFile(const TransferFile& f) {
  TV_DB_LOCK_OPEN();
  return ExecUpsertTransferFile(conn_, f);
}

Status SqliteDB::ReplacePlan(const Transfer& transfer, const std::vector<TransferFile>& files,
                             const std::vector<Chunk>& chunks) {
  TV_DB_LOCK_OPEN();
  return InTransaction(conn_, "BEGIN IMMEDIATE", "replace plan", [&]() -> Status {
    if (auto st = ExecUpsertTransfer(conn_, transfer, now_()); !st) {
      return Fail(Wrap(st.error(), "upsert transfer"));
    }
    TV_RETURN_IF_ERROR(Exec(conn_, "DELETE FROM chunks WHERE transfer_id=?", {transfer.id}));
    TV_RETURN_IF_ERROR(Exec(conn_, "DELETE FROM transfer_files WHERE transfer_id=?", {transfer.id}));
    for (const TransferFile& f : files) {
      if (auto st = ExecUpsertTransferFile(conn_, f); !st) {
        return Fail(Wrap(st.error(), fmt::format("upsert transfer_file {}", f.file_index)));
      }
    }
    for (const Chunk& c : chunks) {
      if (auto st = ExecUpsertChunk(conn_, c); !st) {
        return Fail(Wrap(st.error(), fmt::format("upsert chunk {}", c.chunk_index)));
      }
    }
    return Ok();
  });
}

#undef TV_DB_LOCK_OPEN

}  // namespace tv::db
