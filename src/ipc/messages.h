// Messages of the local socket protocol that the transfer engine and the
// collection sync share with the server: the envelope, the transfer request
// and event records, the in-process Event, the transfer-manager interface
// and its adapter. Header-only, and free of server code, so that the engine
// can use it without linking the server.

#ifndef TOLVENAR_IPC_MESSAGES_H_
#define TOLVENAR_IPC_MESSAGES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace tv::ipc {

// The IPC protocol version sent in "daemon.pong".
inline constexpr const char* kProtocolVersion = "0.1.0";

// The message carried by every frame. `payload` is kept as raw JSON text: it
// is not decoded when the envelope is read (empty when the key is absent).
struct Envelope {
  std::string id;
  std::string type;
  int64_t ts = 0;  // Unix milliseconds
  json::Raw payload;
};
TV_JSON_RECORD(Envelope, TV_FIELD(id), TV_FIELD(type), TV_FIELD(ts), TV_FIELD(payload));

// The envelope as JSON. Fails only when a string is not valid UTF-8.
inline Result<std::string> EncodeEnvelope(const Envelope& env) { return json::Encode(env); }

// Reads one envelope; the error is the JSON reader's. Of the payload only
// its extent is found: whatever it holds (a number out of range, a lone
// surrogate escape, bytes that are not UTF-8, deep nesting) is kept as its
// text, compacted, for the request type's own decoding to judge. Refused: a
// text that is not a JSON object of members, and an id, type or ts of the
// wrong JSON type.
inline Result<Envelope> DecodeEnvelope(std::string_view text) { return json::DecodeShallow<Envelope>(text); }

// A reply to request `id`: the payload is encoded first, and only when that
// succeeds is the time taken. An unencodable payload is an error.
template <class T>
Result<Envelope> MakeReply(std::string id, std::string type, const T& payload) {
  TV_ASSIGN_OR_RETURN(json::Raw raw, json::EncodeRaw(payload));
  return Envelope{std::move(id), std::move(type), UnixMillisNow(), std::move(raw)};
}

// An event message: as MakeReply, under a fresh random UUID.
template <class T>
Result<Envelope> MakeEnvelope(std::string type, const T& payload) {
  TV_ASSIGN_OR_RETURN(json::Raw raw, json::EncodeRaw(payload));
  return Envelope{NewUUID(), std::move(type), UnixMillisNow(), std::move(raw)};
}

// Object-store credentials of a transfer.
struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;
};
TV_JSON_RECORD(Credentials, TV_FIELD(access_key), TV_FIELD(secret_key), TV_FIELD_OMITEMPTY(session_token));

// One local file of a transfer. root never goes on the wire: only the
// daemon's own downloads set it (transfer::FileSpec::root).
struct FileEntry {
  std::string path;
  int64_t size = 0;
  std::string name;       // object name under the prefix, when it differs
  std::string root = {};  // a download's destination directory, which path lies beneath
};
TV_JSON_RECORD(FileEntry, TV_FIELD(path), TV_FIELD(size), TV_FIELD_OMITEMPTY(name));

// "transfer.file_complete"; also one element of what a completion callback gets.
struct FileCompletePayload {
  std::string transfer_id;
  int64_t file_index = 0;
  std::string file_name;
  std::string checksum;
  int64_t bytes = 0;
};
TV_JSON_RECORD(FileCompletePayload, TV_FIELD(transfer_id), TV_FIELD(file_index), TV_FIELD(file_name),
               TV_FIELD(checksum), TV_FIELD(bytes));

// Called once every file of a transfer is complete, before the transfer is
// marked complete; a failure fails the transfer (with the code and message of
// a CodedError in its chain, when there is one).
using TransferCompletionCallback = std::function<Status(const std::vector<FileCompletePayload>&)>;

// What starts a managed transfer ("transfer.start", and the argument of
// ManagerIface::Start). on_complete and completion_kind never go on the wire:
// only the daemon's own callers set them, together or not at all.
struct TransferStartPayload {
  std::string transfer_id;
  std::string direction;  // "upload" or "download"
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string prefix;
  std::string backend;  // "s3"
  Credentials credentials;
  std::vector<FileEntry> files;
  int64_t chunk_size_mb = 0;  // 0: the manager's default
  TransferCompletionCallback on_complete;
  std::string completion_kind;
  // Never on the wire: the daemon's own request that started this transfer
  // with others (transfer::StartRequest::group); empty for every other.
  std::string group = {};
};
TV_JSON_RECORD(TransferStartPayload, TV_FIELD(transfer_id), TV_FIELD(direction), TV_FIELD(endpoint), TV_FIELD(bucket),
               TV_FIELD_OMITEMPTY(region), TV_FIELD(prefix), TV_FIELD(backend), TV_FIELD(credentials), TV_FIELD(files),
               TV_FIELD_OMITEMPTY(chunk_size_mb));

// "transfer.accepted": the result of a start.
struct TransferAcceptedPayload {
  std::string transfer_id;
  int64_t total_bytes = 0;
  int64_t chunk_count = 0;
};
TV_JSON_RECORD(TransferAcceptedPayload, TV_FIELD(transfer_id), TV_FIELD(total_bytes), TV_FIELD(chunk_count));

// "transfer.pause".
struct TransferPausePayload {
  std::string transfer_id;
};
TV_JSON_RECORD(TransferPausePayload, TV_FIELD(transfer_id));

// "transfer.cancel".
struct TransferCancelPayload {
  std::string transfer_id;
};
TV_JSON_RECORD(TransferCancelPayload, TV_FIELD(transfer_id));

// "transfer.resume", optionally with new object-store credentials.
struct TransferResumePayload {
  std::string transfer_id;
  std::optional<Credentials> credentials;
};
TV_JSON_RECORD(TransferResumePayload, TV_FIELD(transfer_id), TV_FIELD_OMITEMPTY(credentials));

// "transfer.cancel_response".
struct TransferCancelResponsePayload {
  std::string transfer_id;
};
TV_JSON_RECORD(TransferCancelResponsePayload, TV_FIELD(transfer_id));

// One row of the transfer list.
struct TransferSummary {
  std::string transfer_id;
  std::string status;  // "queued", "active", "paused", "complete", "failed"
  std::string direction;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  int64_t chunk_count = 0;
  std::vector<std::string> src_paths;
};
TV_JSON_RECORD(TransferSummary, TV_FIELD(transfer_id), TV_FIELD(status), TV_FIELD_OMITEMPTY(direction),
               TV_FIELD(bytes_done), TV_FIELD(bytes_total), TV_FIELD(chunk_count), TV_FIELD_OMITEMPTY(src_paths));

// "transfer.list_response"; `transfers` is written as [] when empty.
struct TransferListResponsePayload {
  std::vector<TransferSummary> transfers;
};
TV_JSON_RECORD(TransferListResponsePayload, TV_FIELD(transfers));

// Transfer events.

struct TransferProgressPayload {
  std::string transfer_id;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  int64_t chunk_index = 0;
  int64_t chunk_count = 0;
  double rate_bps = 0;
  int64_t file_index = 0;
  std::string file_name;
};
TV_JSON_RECORD(TransferProgressPayload, TV_FIELD(transfer_id), TV_FIELD(bytes_done), TV_FIELD(bytes_total),
               TV_FIELD(chunk_index), TV_FIELD(chunk_count), TV_FIELD(rate_bps), TV_FIELD(file_index),
               TV_FIELD(file_name));

struct TransferPausedPayload {
  std::string transfer_id;
  int64_t bytes_done = 0;
};
TV_JSON_RECORD(TransferPausedPayload, TV_FIELD(transfer_id), TV_FIELD(bytes_done));

struct TransferErrorPayload {
  std::string transfer_id;
  std::string code;
  std::string message;
  bool retrying = false;
  int64_t retry_in_ms = 0;
};
TV_JSON_RECORD(TransferErrorPayload, TV_FIELD(transfer_id), TV_FIELD(code), TV_FIELD(message), TV_FIELD(retrying),
               TV_FIELD(retry_in_ms));

struct TransferCompletePayload {
  std::string transfer_id;
  int64_t duration_ms = 0;
  int64_t bytes_total = 0;
};
TV_JSON_RECORD(TransferCompletePayload, TV_FIELD(transfer_id), TV_FIELD(duration_ms), TV_FIELD(bytes_total));

struct TransferFailedPayload {
  std::string transfer_id;
  std::string code;
  std::string message;
};
TV_JSON_RECORD(TransferFailedPayload, TV_FIELD(transfer_id), TV_FIELD(code), TV_FIELD(message));

// Asset events: the first terminal event of a transfer that was registered
// as an asset transfer goes out as one of these instead.

struct AssetUploadCompletePayload {
  std::string transfer_id;
  std::string asset_id;
  std::string content_id;
  int64_t duration_ms = 0;
  int64_t bytes_total = 0;
};
TV_JSON_RECORD(AssetUploadCompletePayload, TV_FIELD(transfer_id), TV_FIELD(asset_id), TV_FIELD(content_id),
               TV_FIELD(duration_ms), TV_FIELD(bytes_total));

struct AssetUploadFailedPayload {
  std::string transfer_id;
  std::string asset_id;
  std::string content_id;
  std::string code;
  std::string message;
};
TV_JSON_RECORD(AssetUploadFailedPayload, TV_FIELD(transfer_id), TV_FIELD(asset_id), TV_FIELD(content_id),
               TV_FIELD(code), TV_FIELD(message));

struct AssetDownloadCompletePayload {
  std::string transfer_id;
  std::string asset_id;
  std::string content_id;
  std::string dest_dir;
  int64_t duration_ms = 0;
  int64_t bytes_total = 0;
};
TV_JSON_RECORD(AssetDownloadCompletePayload, TV_FIELD(transfer_id), TV_FIELD(asset_id), TV_FIELD(content_id),
               TV_FIELD(dest_dir), TV_FIELD(duration_ms), TV_FIELD(bytes_total));

struct AssetDownloadFailedPayload {
  std::string transfer_id;
  std::string asset_id;
  std::string content_id;
  std::string code;
  std::string message;
};
TV_JSON_RECORD(AssetDownloadFailedPayload, TV_FIELD(transfer_id), TV_FIELD(asset_id), TV_FIELD(content_id),
               TV_FIELD(code), TV_FIELD(message));

// Collection-sync events.

struct CollectionSyncProgressPayload {
  std::string sync_id;
  int64_t files_done = 0;
  int64_t files_total = 0;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  std::string entry_id;
  std::string path;
};
TV_JSON_RECORD(CollectionSyncProgressPayload, TV_FIELD(sync_id), TV_FIELD(files_done), TV_FIELD(files_total),
               TV_FIELD(bytes_done), TV_FIELD(bytes_total), TV_FIELD(entry_id), TV_FIELD(path));

struct CollectionSyncCompletePayload {
  std::string sync_id;
  int64_t downloaded = 0;
  int64_t relocated = 0;
  int64_t failed = 0;
  int64_t skipped_external = 0;
  int64_t skipped_unverified = 0;
  int64_t conflicts = 0;
  int64_t pruned = 0;
  int64_t bytes_downloaded = 0;
  int64_t elapsed_ms = 0;
};
TV_JSON_RECORD(CollectionSyncCompletePayload, TV_FIELD(sync_id), TV_FIELD(downloaded), TV_FIELD(relocated),
               TV_FIELD(failed), TV_FIELD(skipped_external), TV_FIELD(skipped_unverified), TV_FIELD(conflicts),
               TV_FIELD(pruned), TV_FIELD(bytes_downloaded), TV_FIELD(elapsed_ms));

// The payload record of an event.
using EventPayload =
    std::variant<TransferProgressPayload, TransferPausedPayload, TransferErrorPayload, FileCompletePayload,
                 TransferCompletePayload, TransferFailedPayload, AssetUploadCompletePayload, AssetUploadFailedPayload,
                 AssetDownloadCompletePayload, AssetDownloadFailedPayload, CollectionSyncProgressPayload,
                 CollectionSyncCompletePayload>;

// An in-process notification: posted by the transfer engine ("transfer.*")
// and the collection sync ("collection.sync_*"), fanned out to every client.
struct Event {
  std::string type;
  EventPayload payload;
};

// The event as a message under a fresh UUID; fails when its payload cannot be
// encoded.
inline Result<Envelope> MakeEventEnvelope(const Event& ev) {
  return std::visit([&](const auto& p) { return MakeEnvelope(ev.type, p); }, ev.payload);
}

// What the server needs of the transfer manager. Callable from several tasks
// at once; the manager serialises.
class ManagerIface {
 public:
  virtual ~ManagerIface() = default;
  // The scope bounds only the work done before the call returns.
  virtual Status Cancel(const Context& ctx, const std::string& transfer_id) = 0;
  virtual Result<std::vector<TransferSummary>> List() = 0;
  virtual Status Pause(const std::string& transfer_id) = 0;
  // `credentials`, when given, replace the transfer's object-store credentials.
  virtual Status Resume(const Context& ctx, const std::string& transfer_id, std::optional<Credentials> credentials) = 0;
  virtual Result<TransferAcceptedPayload> Start(const Context& ctx, TransferStartPayload payload) = 0;
  // Whole seconds since the manager was created.
  virtual int64_t UptimeSeconds() = 0;
};

// ManagerIface over six function values, which the entry point binds to the
// real manager. Each operation calls its function and returns its result
// unchanged; every function must be set.
class ManagerAdapter final : public ManagerIface {
 public:
  std::function<Result<TransferAcceptedPayload>(const Context&, TransferStartPayload)> StartFn;
  std::function<Status(const std::string&)> PauseFn;
  std::function<Status(const Context&, const std::string&, std::optional<Credentials>)> ResumeFn;
  std::function<Status(const Context&, const std::string&)> CancelFn;
  std::function<Result<std::vector<TransferSummary>>()> ListFn;
  std::function<int64_t()> UptimeFn;

  Status Cancel(const Context& ctx, const std::string& transfer_id) override { return CancelFn(ctx, transfer_id); }
  Result<std::vector<TransferSummary>> List() override { return ListFn(); }
  Status Pause(const std::string& transfer_id) override { return PauseFn(transfer_id); }
  Status Resume(const Context& ctx, const std::string& transfer_id, std::optional<Credentials> credentials) override {
    return ResumeFn(ctx, transfer_id, std::move(credentials));
  }
  Result<TransferAcceptedPayload> Start(const Context& ctx, TransferStartPayload payload) override {
    return StartFn(ctx, std::move(payload));
  }
  int64_t UptimeSeconds() override { return UptimeFn(); }
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_MESSAGES_H_
