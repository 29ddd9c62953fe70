// Fitting the transfer list into one reply.
//
// The daemon forgets no transfer, and what a summary shows of a transfer is
// mostly the local paths of its files: after enough use the whole list no
// longer fits one frame. The list is then answered with every transfer, its
// status and counts, and `src_paths` only where they fit.

#ifndef TOLVENAR_IPC_TRANSFER_LIST_H_
#define TOLVENAR_IPC_TRANSFER_LIST_H_

#include <cstddef>

#include "core/error.h"
#include "ipc/messages.h"

namespace tv::ipc {

// Leaves `src_paths` out of summaries of `list` (in creation order, as the
// manager lists them) until the list's JSON text takes at most `room`
// bytes, and returns how many summaries lost their paths. Every summary
// stays, in its place. The paths are kept by priority, each transfer's
// while they fit what is left: first the unfinished transfers ("queued",
// "active", "paused"), which the console shows and acts on, newest first;
// then the finished ones, newest first. A summary whose paths cannot be
// written as JSON (text that is not UTF-8) is given without them. Sizes are
// measured one summary at a time, and paths that cannot fit what is left
// are not written at all. Fails when even the summaries without their
// paths take more than `room` ("the list of <n> transfers takes <m> bytes
// without their paths, more than the <room> that a reply has room for"),
// or when a summary cannot be written without them.
Result<size_t> FitTransferList(TransferListResponsePayload& list, size_t room);

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_TRANSFER_LIST_H_
