// Where the daemon's downloads put the files they receive: the local path of
// a remote file name below a destination directory, and the directory name a
// collection's title becomes when a collection tree is mirrored.
//
// A download writes only below its destination: every remote name is judged
// by safepath (Unsafe, the host system's rules) before it is joined, and the
// joined, cleaned path must still lie strictly inside the destination and
// out of the program's own directory there. (The worker then opens every
// directory and file beneath the destination's handle.) The
// functions are pure apart from reading the working directory, and may be
// called from any thread.

#ifndef TOLVENAR_DAEMON_ASSET_DOWNLOAD_H_
#define TOLVENAR_DAEMON_ASSET_DOWNLOAD_H_

#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "core/error.h"
#include "ipc/asset_requests.h"

namespace tv::daemon {

// The operating system whose file-name rules the downloads apply.
inline constexpr std::string_view kHostOS = "linux";

// The most collections one collection download knows of, walked or still
// to walk. Each costs at least two platform requests and a directory of its
// own; a tree of more is a platform that makes up a new child at every
// turn, and the walk ends with a failure instead of following it. Memory
// is bounded with it: every collection's directory is a local path, at
// most kMaxLocalPathBytes long.
inline constexpr size_t kMaxWalkCollections = 10000;

// `path` made absolute against the working directory and cleaned (no ".",
// "..", repeated or trailing "/"); fails when the working directory cannot
// be read.
Result<std::string> absoluteClean(std::string_view path);

// The local files of a download session under the absolute, clean
// directory `dest`, in session order, with the first refusal in order of
// the rules:
//   "filename <q> escapes dest_dir" (Unsafe, or the joined path leaves dest),
//   "filename <q> lies in the program's own directory .tolvenar of dest_dir"
//    (its first element is ".tolvenar" in any letter case: InProgramDir),
//   "filename <q> cannot be stored on this system: <reason>",
//   "filenames <q> and <q> resolve to the same destination on this system;
//    downloading both would silently overwrite one".
Result<std::vector<ipc::DownloadedFile>> downloadTargets(std::string_view dest,
                                                         const std::vector<api::FileEntry>& files);

// A collection title as a directory name that every supported system can
// hold: the characters " * / : < > ? \ | and NUL become "_" (bytes that are not
// UTF-8 become U+FFFD), white space is trimmed ("unnamed" when nothing is
// left), a name of only dots and spaces becomes as many "_" as it has bytes,
// trailing dots become "_", and a reserved device name gets a leading "_".
std::string sanitizeDirName(std::string_view title);

// True when `target` lies strictly inside `base`, both made absolute and
// clean; false when either cannot be made absolute.
bool underDir(std::string_view base, std::string_view target);

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_ASSET_DOWNLOAD_H_
