// The signature of a command front-end that the top-level dispatch calls,
// and the front-ends of the command table.

#ifndef TOLVENAR_CLI_FRONTENDS_H_
#define TOLVENAR_CLI_FRONTENDS_H_

#include <string>
#include <vector>

namespace tv::cli {

// Runs one command with the words that follow the command word and returns
// the process's exit status (0 on success and on explicit help). Front-ends
// print their own diagnostics.
using FrontEnd = int (*)(const std::vector<std::string>& args);

// `auth login | logout | status | commands` (auth_command.cc).
int runAuthCommand(const std::vector<std::string>& args);
// `list --projects | --collections | --assets` (list_command.cc).
int runListCommand(const std::vector<std::string>& args);
// `upload` (upload_command.cc).
int runUploadCommand(const std::vector<std::string>& args);
// `download` (download_command.cc).
int runDownloadCommand(const std::vector<std::string>& args);
// `agent` (agent_command.cc).
int runAgentCommand(const std::vector<std::string>& args);
// `metadata get | set | commands` (metadata_command.cc).
int runMetadataCommand(const std::vector<std::string>& args);

}  // namespace tv::cli

#endif  // TOLVENAR_CLI_FRONTENDS_H_
