// The transfer engine's own vocabulary: what a start asks for, what the
// manager answers and lists, the events the workers post, and the directions
// and statuses of transfers, files and chunks.
//
// The engine speaks only these types. Their names as text ("upload",
// "paused", ...) are used at two edges only: the transfer store, whose rows
// keep them (the *Name and Parse* functions here), and the socket protocol,
// whose records the daemon converts to and from these types.

#ifndef TOLVENAR_TRANSFER_TYPES_H_
#define TOLVENAR_TRANSFER_TYPES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "storage/backend.h"

namespace tv::transfer {

enum class Direction { kUpload, kDownload };

// A transfer's stored status.
enum class TransferStatus { kQueued, kActive, kPaused, kComplete, kFailed };

// A file's stored status.
enum class FileStatus { kPending, kActive, kComplete };

// A chunk's stored status.
enum class ChunkStatus { kPending, kComplete, kFailed };

// "upload", "download".
std::string_view DirectionName(Direction d);
// "queued", "active", "paused", "complete", "failed".
std::string_view StatusName(TransferStatus s);
// "pending", "active", "complete".
std::string_view StatusName(FileStatus s);
// "pending", "complete", "failed".
std::string_view StatusName(ChunkStatus s);

// The value whose name is exactly `text`; nothing for any other text.
std::optional<Direction> ParseDirection(std::string_view text);
std::optional<TransferStatus> ParseTransferStatus(std::string_view text);

// One finished file of a transfer: what its "file complete" event reports
// and one element of what a completion callback gets.
struct CompletedFile {
  std::string transfer_id;
  int64_t file_index = 0;
  std::string file_name;
  std::string checksum;
  int64_t bytes = 0;
};

// Called once every file of a transfer is complete, before the transfer is
// marked complete; a failure fails the transfer (with the code and message of
// a CodedError in its chain, when there is one).
using CompletionCallback = std::function<Status(const std::vector<CompletedFile>&)>;

// One local file of a start.
struct FileSpec {
  std::string path;
  int64_t size = 0;
  std::string name;  // object name under the prefix, when it differs from the base name of `path`
  // A download's destination: the directory the caller chose, which `path`
  // lies beneath. Only the root is opened by its path; every directory below
  // it, and the file, is reached beneath its handle. Empty: the destination
  // is told from `path` and `name` (Worker).
  std::string root = {};
};

// What Manager::Start admits. `on_complete` and `completion_kind` are set
// together or not at all.
struct StartRequest {
  std::string transfer_id;
  Direction direction = Direction::kUpload;
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string prefix;
  std::string backend;  // backend kind for the factory ("s3")
  storage::Credentials credentials;
  std::vector<FileSpec> files;
  int64_t chunk_size_mb = 0;  // 0: the manager's default
  CompletionCallback on_complete;
  std::string completion_kind;
  // The request this transfer is one of, when it started several (a
  // collection download): the downloads of one group never write two of
  // their files to one file at a destination (Worker). Empty: the transfer
  // is a group of its own.
  std::string group = {};
};

// The answer of an admitted start.
struct Accepted {
  std::string transfer_id;
  int64_t total_bytes = 0;
  int64_t chunk_count = 0;
};

// One stored transfer as Manager::List shows it. Status and direction are
// shown as stored, but for a status that the transfer's worker made known
// and the store refused (Manager::List).
struct Summary {
  std::string transfer_id;
  std::string status;
  std::string direction;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  int64_t chunk_count = 0;
  std::vector<std::string> src_paths;
};

// Events. Each names its transfer; the workers post them without waiting.

struct ProgressEvent {
  std::string transfer_id;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  int64_t chunk_index = 0;
  int64_t chunk_count = 0;
  double rate_bps = 0;
  int64_t file_index = 0;
  std::string file_name;
};

struct PausedEvent {
  std::string transfer_id;
  int64_t bytes_done = 0;
};

// A failure that did not end the transfer (yet).
struct ErrorEvent {
  std::string transfer_id;
  std::string code;
  std::string message;
  bool retrying = false;
  int64_t retry_in_ms = 0;
};

// A finished file (CompletedFile) is an event of its own too.

struct CompleteEvent {
  std::string transfer_id;
  int64_t duration_ms = 0;
  int64_t bytes_total = 0;
};

struct FailedEvent {
  std::string transfer_id;
  std::string code;
  std::string message;
};

using Event = std::variant<ProgressEvent, PausedEvent, ErrorEvent, CompletedFile, CompleteEvent, FailedEvent>;

// Where the engine posts its events. Must never block: a sink that cannot
// take an event drops it.
using EventSink = std::function<void(Event)>;

// A sink that offers each event to `queue` without waiting (dropped when it
// is full). `queue` must outlive the sink's users.
inline EventSink QueueSink(Channel<Event>* queue) {
  return [queue](Event e) { (void)queue->TrySend(std::move(e)); };
}

}  // namespace tv::transfer

#endif  // TOLVENAR_TRANSFER_TYPES_H_
