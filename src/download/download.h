// Foreground downloads of a download session's files.
//
// Run brings every file of a session into an output directory, one after
// another, without local state: a file whose size on disk equals its
// declared size is skipped, a shorter non-empty one is continued by
// appending the rest of the object (a ranged read that the store must
// answer from exactly that offset; when it answers with the whole object
// instead, the file is written again from the start), and anything else is
// written from the start. Files are written in place with mode 0644 and
// directories created with mode 0755. One line per file goes to the caller's
// output before the transfer and one after it.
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
  // (name and declared size; 0 or less: unknown) are used.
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
// filename %q", or "download %s: %w" (file name) around "create parent dir:
// %w", "s3 GetObject: %w", "open %s: %w" or "write %s: %w".
Outcome Run(const Context& ctx, const Options& options);

// Run into an output directory that lies at or below `root`, an absolute
// folder free of symbolic links: every directory and file below `root` is
// created and opened relative to its handle without following a symbolic
// link, so a link planted inside cannot lead a write outside it (such a link
// fails with "mkdir %s: %w" (ENOTDIR) for a directory, "open %s: %w"
// (ELOOP) for a file; anything else but a regular file in a file's place
// fails with "open %s: %w" too). An output directory outside `root`, or one
// whose path holds a NUL byte, is refused.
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
