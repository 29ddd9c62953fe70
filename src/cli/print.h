// Formatted lines of the command front-ends that never throw.
//
// fmt::print throws when its write fails, and a command's output may be gone
// at any moment: a terminal that closed, a remote session that dropped, a
// pipe whose reader left, a log on a full disk. A line that cannot be written
// must not end the command (with nothing to catch it, by an abort and a core
// file), least of all on standard error, where nothing could tell of it.
// Every formatted line of the front-ends goes through printTo instead, which
// leaves a failed write to the stream's error flag as std::fputs does:
// standard output's is checked once after every command (entry.h), and
// standard error's is the channel of last resort, of which only a help
// request checks it (helpShown, command_support.h).

#ifndef TOLVENAR_CLI_PRINT_H_
#define TOLVENAR_CLI_PRINT_H_

#include <cstdio>
#include <string>

#include <fmt/core.h>

namespace tv::cli {

// Writes `format` formatted with `args` to `out` through stdio. Never throws
// for the write: when it fails, std::ferror(out) tells so afterwards.
template <typename... T>
void printTo(std::FILE* out, fmt::format_string<T...> format, T&&... args) {
  const std::string text = fmt::vformat(format, fmt::make_format_args(args...));
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace tv::cli

#endif  // TOLVENAR_CLI_PRINT_H_
