/*
 * Translates between the ipc payloads and the transfer engine's own types. Requests come in
 * through the adapter's functions, are converted where their types differ and go to the Manager,
 * whose answers are converted on the way back. Events travel separately: the sink converts each
 * one and offers it to a queue. The adapter and the sink keep plain pointers to the Manager and
 * the queue and own neither, so both must outlive them.
 */
#include "daemon/transfer_edge.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"

namespace tv::daemon {
namespace {

storage::Credentials CredentialsFromWire(ipc::Credentials c) {
  return {std::move(c.access_key), std::move(c.secret_key), std::move(c.session_token)};
}

// Taken by value to suit both callers: the event path moves its file in, while the completion
// callback passes constant files, which are copied.
ipc::FileCompletePayload CompletedFileToWire(transfer::CompletedFile f) {
  return {std::move(f.transfer_id), f.file_index, std::move(f.file_name), std::move(f.checksum), f.bytes};
}

}  // namespace

Result<transfer::StartRequest> StartRequestFromWire(ipc::TransferStartPayload p) {
  std::optional<transfer::Direction> direction = transfer::ParseDirection(p.direction);
  // Checked before anything is moved out of `p`, because the message still needs the id and the
  // direction text. No other field is checked here.
  if (!direction) return Fail(Errorf("transfer {}: unsupported direction {}", p.transfer_id, Quote(p.direction)));
  transfer::StartRequest req;
  req.transfer_id = std::move(p.transfer_id);
  req.direction = *direction;
  req.endpoint = std::move(p.endpoint);
  req.bucket = std::move(p.bucket);
  req.region = std::move(p.region);
  req.prefix = std::move(p.prefix);
  req.backend = std::move(p.backend);
  req.credentials = CredentialsFromWire(std::move(p.credentials));
  req.files.reserve(p.files.size());
  for (ipc::FileEntry& f : p.files) {
    // Matched by position: path, size, name, root must stay in the order of the engine's file
    // fields.
    req.files.push_back({std::move(f.path), f.size, std::move(f.name), std::move(f.root)});
  }
  req.chunk_size_mb = p.chunk_size_mb;
  req.on_complete = CompletionFromWire(std::move(p.on_complete));
  req.completion_kind = std::move(p.completion_kind);
  req.group = std::move(p.group);
  return req;
}

ipc::TransferAcceptedPayload AcceptedToWire(const transfer::Accepted& a) {
  return {a.transfer_id, a.total_bytes, a.chunk_count};
}

ipc::TransferSummary SummaryToWire(transfer::Summary s) {
  return {
      std::move(s.transfer_id), std::move(s.status), std::move(s.direction), s.bytes_done, s.bytes_total, s.chunk_count,
      std::move(s.src_paths)};
}

// The type held by the event picks the overload, and each overload pairs a wire name with its
// payload type. A new kind of event needs an overload here; one that no overload accepts stops the
// build.
ipc::Event EventToWire(transfer::Event event) {
  struct ToWire {
    ipc::Event operator()(transfer::ProgressEvent e) const {
      return {"transfer.progress",
              ipc::TransferProgressPayload{std::move(e.transfer_id), e.bytes_done, e.bytes_total, e.chunk_index,
                                           e.chunk_count, e.rate_bps, e.file_index, std::move(e.file_name)}};
    }
    ipc::Event operator()(transfer::PausedEvent e) const {
      return {"transfer.paused", ipc::TransferPausedPayload{std::move(e.transfer_id), e.bytes_done}};
    }
    ipc::Event operator()(transfer::ErrorEvent e) const {
      return {"transfer.error", ipc::TransferErrorPayload{std::move(e.transfer_id), std::move(e.code),
                                                          std::move(e.message), e.retrying, e.retry_in_ms}};
    }
    ipc::Event operator()(transfer::CompletedFile e) const {
      return {"transfer.file_complete", CompletedFileToWire(std::move(e))};
    }
    ipc::Event operator()(transfer::CompleteEvent e) const {
      return {"transfer.complete",
              ipc::TransferCompletePayload{std::move(e.transfer_id), e.duration_ms, e.bytes_total}};
    }
    ipc::Event operator()(transfer::FailedEvent e) const {
      return {"transfer.failed",
              ipc::TransferFailedPayload{std::move(e.transfer_id), std::move(e.code), std::move(e.message)}};
    }
  };
  return std::visit(ToWire{}, std::move(event));
}

transfer::EventSink EventSinkInto(Channel<ipc::Event>* queue) {
  // The result of TrySend is dropped, so an event the queue does not take is lost without a retry
  // or a word to the sender.
  return [queue](transfer::Event event) { (void)queue->TrySend(EventToWire(std::move(event))); };
}

transfer::CompletionCallback CompletionFromWire(ipc::TransferCompletionCallback callback) {
  // A wrapper around an empty callback would itself look set, so an absent callback has to stay
  // absent.
  if (!callback) return nullptr;
  return [callback = std::move(callback)](const std::vector<transfer::CompletedFile>& files) {
    std::vector<ipc::FileCompletePayload> wire;
    wire.reserve(files.size());
    for (const transfer::CompletedFile& f : files) wire.push_back(CompletedFileToWire(f));
    // The callback's own result goes back to the engine unchanged.
    return callback(wire);
  };
}

std::shared_ptr<ipc::ManagerAdapter> NewManagerAdapter(transfer::Manager* m) {
  auto adapter = std::make_shared<ipc::ManagerAdapter>();
  adapter->StartFn = [m](const Context& ctx, ipc::TransferStartPayload p) -> Result<ipc::TransferAcceptedPayload> {
    // A start payload with an unsupported direction returns here, before the Manager hears of the
    // transfer.
    TV_ASSIGN_OR_RETURN(transfer::StartRequest req, StartRequestFromWire(std::move(p)));
    TV_ASSIGN_OR_RETURN(transfer::Accepted accepted, m->Start(ctx, std::move(req)));
    return AcceptedToWire(accepted);
  };
  adapter->PauseFn = [m](const std::string& id) { return m->Pause(id); };
  adapter->ResumeFn = [m](const Context& ctx, const std::string& id, std::optional<ipc::Credentials> c) {
    // Absent credentials stay nullopt, which differs from credentials whose texts are empty;
    // Resume is handed that difference.
    std::optional<storage::Credentials> cred;
    if (c) cred = CredentialsFromWire(std::move(*c));
    return m->Resume(ctx, id, std::move(cred));
  };
  adapter->CancelFn = [m](const Context& ctx, const std::string& id) { return m->Cancel(ctx, id); };
  adapter->ListFn = [m]() -> Result<std::vector<ipc::TransferSummary>> {
    TV_ASSIGN_OR_RETURN(std::vector<transfer::Summary> list, m->List());
    std::vector<ipc::TransferSummary> out;
    out.reserve(list.size());
    for (transfer::Summary& s : list) out.push_back(SummaryToWire(std::move(s)));
    return out;
  };
  adapter->UptimeFn = [m] { return m->UptimeSeconds(); };
  return adapter;
}

}  // namespace tv::daemon
