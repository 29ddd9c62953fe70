// The edge between the socket protocol and the transfer engine: the protocol's
// transfer records converted to the engine's types and back, the manager
// adapter that the IPC handler and the asset executor call, and the sink
// that turns the workers' events into protocol events.

#ifndef TOLVENAR_DAEMON_TRANSFER_EDGE_H_
#define TOLVENAR_DAEMON_TRANSFER_EDGE_H_

#include <memory>

#include "core/channel.h"
#include "core/error.h"
#include "ipc/messages.h"
#include "transfer/manager.h"
#include "transfer/types.h"

namespace tv::daemon {

// The engine's start request for a "transfer.start" record. Fails with
// "transfer <id>: unsupported direction "<direction>"" unless the direction
// is exactly "upload" or "download".
Result<transfer::StartRequest> StartRequestFromWire(ipc::TransferStartPayload payload);

ipc::TransferAcceptedPayload AcceptedToWire(const transfer::Accepted& accepted);
ipc::TransferSummary SummaryToWire(transfer::Summary summary);

// The protocol event of an engine event: "transfer.progress",
// "transfer.paused", "transfer.error", "transfer.file_complete",
// "transfer.complete" or "transfer.failed" with the same values.
ipc::Event EventToWire(transfer::Event event);

// A sink that offers every event, converted, to `queue` without waiting
// (dropped when the queue is full). `queue` must outlive the sink's users.
transfer::EventSink EventSinkInto(Channel<ipc::Event>* queue);

// The engine's form of a protocol completion callback (null for null).
transfer::CompletionCallback CompletionFromWire(ipc::TransferCompletionCallback callback);

// The adapter over `manager` (not owned; it must outlive the adapter), with
// all six functions bound: the requests are converted here, the answers
// returned unchanged otherwise.
std::shared_ptr<ipc::ManagerAdapter> NewManagerAdapter(transfer::Manager* manager);

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_TRANSFER_EDGE_H_
