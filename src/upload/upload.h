// Foreground uploads of local files into an upload session's bucket.
//
// Run sends one file as one multipart upload of fixed 64 MiB parts, one
// part at a time, and returns the BLAKE3 checksum of every byte it read. A
// file that one upload in such parts cannot hold (above 625 GiB) is refused
// before any request is sent. It
// keeps no local state: an interrupted upload of the same key is continued
// when the store still lists it and every listed part is a whole 64 MiB
// part. A listed part is reused only when it matches the local bytes (its
// ETag, when that is a plain MD5, equals the MD5 of the local part);
// otherwise that part is sent again. A failed upload is aborted.
//
// RunMany uploads, one after another, the files that an upload claim names
// inside a folder that the user granted; a name that is unsafe, or that
// leads through a symbolic link out of the folder, is refused.
//
// Both run in the caller's thread and call their callbacks there.

#ifndef TOLVENAR_UPLOAD_UPLOAD_H_
#define TOLVENAR_UPLOAD_UPLOAD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::upload {

// Size of every part but the last: 64 MiB.
inline constexpr int64_t kPartSize = 64 << 20;

struct Options {
  // Credentials (with region and bucket), endpoint and key prefix are used.
  api::UploadSession session;
  std::string file_path;
  // The object's name under the session prefix; empty: the last element of file_path.
  std::string name;
  // When set, the file's size on disk must equal declared_size before anything is sent.
  bool check_declared_size = false;
  int64_t declared_size = 0;
  // Size of every part but the last (positive). An upload left by an earlier run is
  // continued only when its parts are of this size.
  int64_t part_size = kPartSize;
  // When set, only a regular file is read: the file is opened without waiting, so
  // that a FIFO in its place fails with "open file: %s is not a regular file"
  // instead of holding the upload until some writer comes.
  bool regular_only = false;
};

struct ManyOptions {
  // Transfer id, credentials, endpoint and prefix are used.
  api::UploadSession session;
  // The granted folder.
  std::string source_dir;
  // The claimed files: "/"-separated relative names and declared sizes.
  std::vector<api::FileEntry> files;
};

// Called after every part (reused parts included) with the bytes done so
// far, the file's size on disk and the average rate in bytes per second
// since the upload began (0 when no time has passed).
using ProgressFn = std::function<void(int64_t done, int64_t size, double rate)>;

// Called after every finished file of RunMany with its claimed name, the
// bytes sent, the checksum, the files finished so far and the number of
// files. An error stops RunMany and is returned unchanged.
using FileDoneFn =
    std::function<Status(const std::string& name, int64_t bytes, const std::string& checksum, int done, int total)>;

struct Uploaded {
  std::string checksum;  // "blake3:" + 64 lower-case hex digits
  int64_t bytes = 0;     // bytes read from the file
};

// Holds a file of `size` bytes to the object store's bounds on one upload in
// kPartSize parts (storage::CheckMultipartUpload, naming the file `name`):
// "refusing upload: <name> needs <n> parts of 64 MiB, ...", for a file above
// 625 GiB. For callers that ask the platform for something before Run.
Status CheckFileSize(std::string_view name, int64_t size);

// CheckFileSize for the declared size of every claimed file, in order.
// RunMany checks this before it sends anything, so that no file of a claim
// is sent when a later one cannot be.
Status CheckClaimedFiles(const std::vector<api::FileEntry>& files);

// Uploads one file (see the file comment). Failures: "open file: %w",
// "stat file: %w", the declared-size mismatch, the refusal of
// storage::CheckMultipartUpload for the size on disk in parts of
// options.part_size (naming the file by its path; before any request),
// "create multipart upload: %w",
// "read file: %w", "upload part %d: %w", "complete multipart upload: %w".
// Every failure after the multipart upload exists aborts it (with `ctx`).
Result<Uploaded> Run(const Context& ctx, const ProgressFn& progress, const Options& options);

struct ManyResult {
  // Every file finished, in claim order; also when `status` is an error.
  std::vector<api::CompletedFile> completed;
  Status status;
};

// Uploads every claimed file of the granted folder in order (see the file
// comment); only regular files are read. Refused before the first file:
// CheckClaimedFiles. Stops at the first failure: the
// scope's error when it has ended, "refusing upload: unsafe filename %q",
// the containment errors of ResolveWithin, "upload %s: %w", a sent size that
// differs from the claim, or the callback's error unchanged.
ManyResult RunMany(const Context& ctx, const FileDoneFn& on_file, const ManyOptions& options);

// The object key: the prefix without trailing "/" and the name without
// leading "/", joined by one "/" (the name alone when the prefix is empty).
std::string ObjectKey(std::string_view prefix, std::string_view name);

// The real path of `name` under the folder `dir`, with every symbolic link
// resolved, when it stays inside the (resolved) folder. Failures:
// "resolve source directory: %w", "resolve %s: %w" (a missing file too),
// "refusing upload: %q resolves to %q, outside the granted folder %q".
Result<std::string> ResolveWithin(const std::string& dir, const std::string& name);

}  // namespace tv::upload

#endif  // TOLVENAR_UPLOAD_UPLOAD_H_
