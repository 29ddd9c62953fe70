// Rows of the transfer store and the store interface through which the
// transfer manager and its workers (src/transfer/) read and write them.
//
// Sizes and offsets are bytes, times Unix milliseconds of the wall clock.
// The store keeps every row it is given: nothing is ever deleted.

#ifndef TOLVENAR_DB_DB_H_
#define TOLVENAR_DB_DB_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tv::db {

// One row of `transfers`: a transfer as the manager planned it.
struct Transfer {
  std::string id = {};         // transfer id issued by the server
  std::string status = {};     // "queued", "active", "paused", "complete", "failed"
  std::string backend = {};    // storage backend kind ("s3")
  std::string direction = {};  // "upload" or "download"
  std::string endpoint = {};   // object-store endpoint URL
  std::string bucket = {};
  std::string region = {};           // may be empty
  std::string prefix = {};           // object-key prefix, joined to each name without separator
  int64_t total_bytes = 0;           // sum of the file sizes
  int64_t chunk_size = 0;            // planned chunk length
  int64_t chunk_count = 0;           // planned chunks over all files
  std::string completion_kind = {};  // completion step to run at the end; empty: none
  int64_t created_at = 0;            // Unix ms of the first write
  int64_t updated_at = 0;            // Unix ms of the last upsert or status change
  // The request that started the transfer together with others (the
  // transfers of one collection download): their downloads are one unit.
  // Empty: the transfer is a request of its own, as in every row of a
  // release that kept none.
  std::string request_group = {};

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// What a restart needs of a transfer row to take the transfer over.
struct UnfinishedTransfer {
  std::string id = {};
  std::string status = {};  // "active", "queued" or "paused"
  int64_t created_at = 0;

  friend bool operator==(const UnfinishedTransfer&, const UnfinishedTransfer&) = default;
};

// One row of `transfer_files`: a file of a transfer.
struct TransferFile {
  std::string transfer_id = {};
  int64_t file_index = 0;     // 0-based place in the start request
  std::string src_path = {};  // upload source or download destination
  std::string name = {};      // object name within the prefix; empty: base name of src_path
  int64_t size_bytes = 0;
  std::string upload_id = {};  // open multipart upload; empty until one is started
  std::string checksum = {};   // "blake3:<64 hex>" once the file has finished
  std::string status = {};     // "pending", "active", "complete"
  // Download only: the ETag of the object version the download is held to,
  // as the store sent it with the first range; empty until then.
  std::string object_etag = {};
  // Download only: the destination directory src_path lies beneath
  // (transfer::FileSpec::root); empty when the start named none, as in
  // every row of a release that kept none.
  std::string dest_root = {};

  friend bool operator==(const TransferFile&, const TransferFile&) = default;
};

// One row of `chunks`: a byte range of one file of a transfer.
struct Chunk {
  std::string transfer_id = {};
  int64_t chunk_index = 0;  // 0-based, counted over all files in file order
  int64_t file_index = 0;
  int64_t byte_offset = 0;  // within the file
  int64_t byte_length = 0;  // 0 only for the one chunk of an empty file
  std::string status = {};  // "pending", "complete", "failed"
  std::string etag = {};    // part entity tag of an upload; empty for downloads
  std::string md5 = {};     // reserved, always empty
  int64_t attempts = 0;     // failed attempts counted for the chunk

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// What the transfer listing shows of one transfer besides its row.
struct TransferProgress {
  std::string transfer_id = {};
  int64_t bytes_done = 0;                   // byte_length summed over its chunks with status "complete"
  std::vector<std::string> src_paths = {};  // src_path of each of its files, by file_index

  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

// "no rows in result set": GetTransfer (and GetChunk) of a key without a row.
const Error& ErrNoRows();

// The transfer store as the transfer manager and workers see it. Every
// operation but ReplacePlan and UpdateTransferStatuses is one statement that
// commits on its own; an update whose key matches no row succeeds and
// changes nothing.
// Implementations are safe to use from any number of threads at once.
class DB {
 public:
  virtual ~DB() = default;

  // The chunk row with that key; ErrNoRows() when there is none.
  virtual Result<Chunk> GetChunk(std::string_view transfer_id, int64_t chunk_index) = 0;
  // The transfer row with that id; ErrNoRows() when there is none.
  virtual Result<Transfer> GetTransfer(std::string_view id) = 0;
  // The file rows of a transfer by file_index (empty for an unknown id).
  virtual Result<std::vector<TransferFile>> GetTransferFiles(std::string_view transfer_id) = 0;
  // The file rows of every transfer whose request_group is `group` (not
  // empty), by transfer_id and file_index.
  virtual Result<std::vector<TransferFile>> ListGroupFiles(std::string_view group) = 0;
  // Counts one failed attempt and marks the chunk "failed".
  virtual Status IncrementChunkAttempts(std::string_view transfer_id, int64_t chunk_index) = 0;
  // The chunk rows of a transfer by chunk_index (empty for an unknown id).
  virtual Result<std::vector<Chunk>> ListChunks(std::string_view transfer_id) = 0;
  // The chunk rows of one file of a transfer by chunk_index.
  virtual Result<std::vector<Chunk>> ListChunksByFile(std::string_view transfer_id, int64_t file_index) = 0;
  // Every transfer row by created_at.
  virtual Result<std::vector<Transfer>> ListTransfers() = 0;
  // The rows a restart carries on, status "active", "queued" or "paused",
  // by created_at: only their id, status and created_at, since a large store
  // holds thousands of them and start-up reads every one.
  virtual Result<std::vector<UnfinishedTransfer>> ListUnfinishedTransfers() = 0;
  // The progress of every transfer that has file or chunk rows, by
  // transfer_id, read from one snapshot of the store with two queries (what
  // ListChunks and GetTransferFiles per transfer would give, without a query
  // per transfer). A transfer without such rows has no entry.
  virtual Result<std::vector<TransferProgress>> ListTransferProgress() = 0;
  // Marks the chunk "complete" with its etag; attempts stay as they are.
  virtual Status MarkChunkComplete(std::string_view transfer_id, int64_t chunk_index, std::string_view etag) = 0;
  virtual Status UpdateFileChecksum(std::string_view transfer_id, int64_t file_index, std::string_view checksum) = 0;
  virtual Status UpdateFileStatus(std::string_view transfer_id, int64_t file_index, std::string_view status) = 0;
  virtual Status UpdateFileUploadID(std::string_view transfer_id, int64_t file_index, std::string_view upload_id) = 0;
  virtual Status UpdateFileObjectETag(std::string_view transfer_id, int64_t file_index, std::string_view etag) = 0;
  // Sets the status and moves updated_at to now.
  virtual Status UpdateTransferStatus(std::string_view id, std::string_view status) = 0;
  // UpdateTransferStatus for every id in `ids`, all in one transaction (one
  // commit however many rows): on failure nothing changes. Ids without a row
  // are passed over.
  virtual Status UpdateTransferStatuses(const std::vector<std::string>& ids, std::string_view status) = 0;
  // Inserts the chunk or replaces every column but the key. The transfer row
  // must exist (foreign key).
  virtual Status UpsertChunk(const Chunk& chunk) = 0;
  // Inserts the transfer or replaces every column but id and created_at.
  // created_at is set to now when 0, updated_at always to now (on the stored
  // row; the argument is not changed).
  virtual Status UpsertTransfer(const Transfer& transfer) = 0;
  // Inserts the file or replaces every column but the key. The transfer row
  // must exist (foreign key).
  virtual Status UpsertTransferFile(const TransferFile& file) = 0;

  // Stores a transfer's whole plan in one transaction: the transfer row is
  // upserted as by UpsertTransfer, every file and chunk row the transfer
  // held before is removed, and `files` and `chunks` are inserted, so no row
  // of an earlier plan under the same id survives. On failure nothing
  // changes; the error names the row that failed ("upsert transfer: ...",
  // "upsert transfer_file <k>: ...", "upsert chunk <n>: ...").
  virtual Status ReplacePlan(const Transfer& transfer, const std::vector<TransferFile>& files,
                             const std::vector<Chunk>& chunks) = 0;
};

}  // namespace tv::db

#endif  // TOLVENAR_DB_DB_H_
