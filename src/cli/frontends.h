// The signature of a command front-end that the top-level dispatch calls.

#ifndef TOLVENAR_CLI_FRONTENDS_H_
#define TOLVENAR_CLI_FRONTENDS_H_

#include <string>
#include <vector>

namespace tv::cli {

// Runs one command with the words that follow the command word and returns
// the process's exit status (0 on success and on explicit help). Front-ends
// print their own diagnostics.
using FrontEnd = int (*)(const std::vector<std::string>& args);

}  // namespace tv::cli

#endif  // TOLVENAR_CLI_FRONTENDS_H_
