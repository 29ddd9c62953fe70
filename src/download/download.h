// Foreground downloads of a download session's files.
//
// Run brings every file of a session into an output directory, one after
// another. Every file is written from one version of its object: each range
// is read with If-Match on the version's ETag, and the object's size that
// the answer names must be the declared size (a HeadObject tells it where
// the size is unknown). The version a file's bytes come from, with the state
// the file was left in, is recorded in the user's own records
// (core/version_record.h) once a transfer into it ends, so that a later
// run continues only a file of the version the store still holds that
// nothing else wrote since; where the records cannot be used, every file is
// taken as one without a record. A run holds the locks of a file's record
// while it examines and writes the file, and a file whose lock another run
// holds (this downloader's, a managed transfer of the daemon's, a collection
// sync's) fails at once, also where the other run names it in another letter
// case that the destination folds (core/version_record.h). A file a managed
// transfer left has a mark for its record, which names no version: it is
// taken as a file without a record.
//   - a regular file of the declared size is skipped when its record names
//     the object's current version (a HeadObject tells it), or, having none
//     or another, when its BLAKE3 checksum is the one the session's entry
//     carries ("blake3:" and 64 hex digits); a skipped file is only read,
//     never opened for writing, so a write-protected one is skipped too;
//   - a shorter non-empty one is continued by appending the rest of the
//     object when its record names the current version (a ranged read that
//     the store must answer from exactly that offset; when it answers with
//     another part of the object instead, the file is written again from
//     the start);
//   - anything else, a file without a record included (one an earlier
//     release or a crash left), is written from the start; a read from the
//     start also takes a 200 answer with the whole object, as a store or
//     proxy that ignores Range sends, held to the same size and version.
// A store whose object has another size than the declared one fails the
// file, and so does a change of the object while it is read. Where the
// session's entry carries a checksum of the form above, the finished file is
// checked against it and, on a mismatch, written once more from the start
// before the file fails with "checksum mismatch". Files are written in place
// with mode 0644 and directories created with mode 0755, only beneath the
// output directory: every directory of a file's name, and the file, are
// opened beneath the output directory's handle without following a link
// out of it (core/confined), at each file again, and a symbolic link in a
// file's place is refused, never written through. A file written gets, when
// the run may set it, a modification time one nanosecond before the one its
// last write gave it, which no later write leaves in place. One line per file
// goes to the caller's output before the transfer and one after it, the
// file's name in them as Shown() writes it.
//
// OpenSessionFile opens one file of a session as a stream for a caller that
// checks and stores the bytes itself.

#ifndef TOLVENAR_DOWNLOAD_DOWNLOAD_H_
#define TOLVENAR_DOWNLOAD_DOWNLOAD_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/records.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::download {

struct Options {
  // Credentials (with region and bucket), endpoint, prefix and the files
  // (name, declared size (0 or less: unknown) and checksum) are used.
  api::DownloadSession session;
  std::string output_dir;
  // Receives the lines of every file (the command prints them on standard
  // output); null: none are written.
  std::FILE* out = nullptr;
};

struct Outcome {
  // Bytes written by this call, of the files that finished.
  int64_t bytes = 0;
  Status status;
};

// Downloads every file of the session (see the file comment). Stops at the
// first failure: "create output dir: %w", "refusing download: unsafe
// filename %q", "refusing download: filename %q lies in the program's own
// directory .tolvenar" (its first element is ".tolvenar" in any letter
// case), or "download %s: %w" (file name, as Shown() writes it) around
// "create parent dir: %w", "another download is writing %s; run this
// download again once that one has ended" (local path, as Shown() writes it), "s3 HeadObject: %w", "s3 GetObject: %w" (each with the
// store's answer, the operation named once), "open %s: %w" (the walk's
// refusals of core/confined among them), "write %s: %w", "checksum %s: %w",
// "checksum mismatch: got %s want %s", or a storage::ObjectMismatchError
// (another size; a change during the read).
// A file to be written that the output directory takes for an earlier file
// of the run (names it folds, two links of one file) is not touched, and the
// run goes on; it then fails with the first such, "download %s: filenames %q
// and %q are one file at the destination; downloading both would overwrite
// one" (core/fold_guard), with the bytes of the files after it counted. A
// file found complete and skipped overwrites nothing and is not so refused
// (a folder whose identical files a deduplicating tool made links of one
// file runs again as before).
Outcome Run(const Context& ctx, const Options& options);

// Run into an output directory that lies at or below `root`, an absolute
// folder free of symbolic links: the output directory too is created and
// opened beneath the handle of `root` (core/confined), so a link planted
// anywhere below `root` cannot lead a write outside it. An output directory
// outside `root`, or one whose path holds a NUL byte, is refused.
Outcome RunWithin(const Context& ctx, const Options& options, const std::string& root);

// The object's bytes in order. Read and Close may be called from one thread
// at a time; the destructor closes.
class ObjectStream {
 public:
  virtual ~ObjectStream() = default;
  // Up to buf.size() bytes; 0 at the end of the object. A failure of the
  // transfer is returned once the bytes before it have been read.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Stops the transfer; later reads fail.
  virtual void Close() = 0;
};

// Opens the object of `name` in the session (key: the prefix without its
// trailing "/", "/", the name; the name alone for an empty prefix). The name
// is not judged and nothing is written to disk. Failure: "s3 GetObject: %w".
Result<std::unique_ptr<ObjectStream>> OpenSessionFile(const Context& ctx, const std::string& name,
                                                      const api::DownloadSession& session);

// "%d B" below 1024, else "%.1f %cB" with K, M, G, T, P or E.
std::string HumanSize(int64_t bytes);

}  // namespace tv::download

#endif  // TOLVENAR_DOWNLOAD_DOWNLOAD_H_
