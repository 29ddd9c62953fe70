// The bounds of what one transfer start may store.
//
// Every text of a start is kept for as long as the transfer is known: in its
// rows, in the worker, in each of its log records and events, and in every
// "transfer.list" answer, which has to fit one frame. A start is therefore
// held to these bounds before anything of it is planned, stored or logged,
// and a refusal names the field and the bound, never the field's text.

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
// The files of one start. More files than this are more than one
// transfer's worth: split them over several.
inline constexpr size_t kMaxTransferFiles = 10000;
// The local paths of one start together (each is also held to
// kMaxLocalPathBytes). What "transfer.list" shows of one transfer is mostly
// its paths; this keeps that within a frame however the paths are escaped.
inline constexpr size_t kMaxTransferPathBytes = size_t{4} << 20;  // 4 MiB

// Ok when every field of `req` is within the bounds above and every local
// path passes CheckLocalPath (no NUL byte, at most PATH_MAX - 1 bytes).
// Refused, for example: "transfer_id has 17825792 bytes, more than the 256
// of a transfer id", "transfer t1: files[2].path holds a NUL byte",
// "transfer t1: 10001 files, more than the 10000 of one transfer".
Status CheckStartFields(const StartRequest& req);

}  // namespace tv::transfer

#endif  // TOLVENAR_TRANSFER_START_FIELDS_H_
