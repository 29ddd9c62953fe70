// The bounds of what one transfer start may store.
//
// Every text of a start is kept for as long as the transfer is known: in its
// rows, in the worker, in each of its log records and events, and in every
// "transfer.list" answer. A start is therefore held to these bounds before
// anything of it is planned, stored or logged, and a refusal names the field
// and the bound, never the field's text.

#ifndef TOLVENAR_TRANSFER_START_FIELDS_H_
#define TOLVENAR_TRANSFER_START_FIELDS_H_

#include <cstddef>

#include "core/error.h"
#include "transfer/types.h"

namespace tv::transfer {

// A transfer id: the platform's are UUIDs (36 bytes); the bound leaves room
// for other forms and keeps the id small in each record that repeats it.
inline constexpr size_t kMaxTransferIDBytes = 256;
// A bucket name: the object store's own limit.
inline constexpr size_t kMaxBucketBytes = 63;
// An object key (the prefix followed by a file's name), and so the prefix
// alone: the object store's own limit.
inline constexpr size_t kMaxObjectKeyBytes = 1024;
// The endpoint URL.
inline constexpr size_t kMaxEndpointBytes = 2048;
// The region and the backend kind ("us-east-1", "s3").
inline constexpr size_t kMaxRegionBytes = 64;
inline constexpr size_t kMaxBackendBytes = 64;
// The local paths of one start together (each is also held to
// kMaxLocalPathBytes). The number of files needs no bound of its own: each
// takes at least one of the kMaxTransferChunks chunk rows. This one keeps
// what a start holds in memory, as its plan is built and stored, in
// proportion to those rows where the daemon forms the paths itself (a
// download's destination joined with each remote name): a million files
// with paths of 268 bytes on average.
inline constexpr size_t kMaxTransferPathBytes = size_t{256} << 20;  // 256 MiB

// Ok when every field of `req` is within the bounds above and every local
// path passes CheckLocalPath (no NUL byte, at most PATH_MAX - 1 bytes). The
// id is checked first; no refusal names the transfer, for example:
// "transfer_id has 17825792 bytes, more than the 256 of a transfer id",
// "files[2].path holds a NUL byte", "the object key of files[0] (prefix and
// name) has 2000 bytes, more than the 1024 of an object key".
Status CheckStartFields(const StartRequest& req);

}  // namespace tv::transfer

#endif  // TOLVENAR_TRANSFER_START_FIELDS_H_
