// Runs a program as a child process and collects what it wrote.

#ifndef TOLVENAR_TESTS_SUPPORT_RUN_PROCESS_H_
#define TOLVENAR_TESTS_SUPPORT_RUN_PROCESS_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tv::testing {

struct RunOptions {
  // Changes to the inherited environment: a value sets the variable,
  // std::nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Written to the child's standard input, which is then closed.
  std::string stdin_text;
  // After this long the child's process group is killed (SIGKILL).
  std::chrono::milliseconds timeout{std::chrono::seconds(90)};
};

struct RunResult {
  std::string out;         // standard output
  std::string err;         // standard error
  int exit_code = -1;      // the exit status, or -1 when a signal ended the child
  int term_signal = 0;     // the signal that ended the child, or 0
  bool timed_out = false;  // the child was killed at the timeout
};

// Runs argv[0] with `argv` as its argument vector, in a process group of its
// own, and waits for it to end. argv[0] is a path when it holds a slash, else
// a program looked up on PATH (the child's PATH when `options` sets one).
// Errors only when the child could not be started; a program missing from
// PATH is "<name> not found: scripts/deps.sh installs it".
Result<RunResult> RunProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_RUN_PROCESS_H_
