// What a local file or directory path handed in from outside may be.
//
// A path reaches the system calls as a C string, so a NUL byte inside it
// ends it there: "dir/precious.txt\0.part" would open "dir/precious.txt", a
// file nobody named. Nor can a path longer than the system's limit name
// anything. Every local path that a client hands the daemon is held to
// these two rules before anything is stored or opened for it.

#ifndef TOLVENAR_CORE_LOCAL_PATH_H_
#define TOLVENAR_CORE_LOCAL_PATH_H_

#include <limits.h>

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace tv {

// The longest local path, in bytes: the system's path limit (PATH_MAX,
// 4096 on Linux), which counts the terminating NUL.
inline constexpr size_t kMaxLocalPathBytes = PATH_MAX - 1;

// Ok when `path` can name a local file as it stands. Refused, worded after
// `field` (the request's name for the path): "<field> holds a NUL byte",
// "<field> has <n> bytes, more than the 4095 of a local path (PATH_MAX)".
// The path itself is never quoted: it may be anything.
Status CheckLocalPath(std::string_view field, std::string_view path);

}  // namespace tv

#endif  // TOLVENAR_CORE_LOCAL_PATH_H_
