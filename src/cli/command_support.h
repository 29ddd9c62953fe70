// What the command front-ends share: flag parsing with their exit rules, the
// backend URL of the data commands, and the report of unusable credentials.

#ifndef TOLVENAR_CLI_COMMAND_SUPPORT_H_
#define TOLVENAR_CLI_COMMAND_SUPPORT_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "core/error.h"
#include "core/flags.h"

namespace tv::cli {

// Parses `args` with `flags` (which must be in kContinue mode). Returns the
// exit status when the command must end here: 0 after a help flag, 2 after
// a rejected flag (the parser has written its message and the usage to
// standard error); nullopt when parsing succeeded.
std::optional<int> parseCommandFlags(FlagSet& flags, const std::vector<std::string>& args);

// The backend URL when no `--server` is given to a data command (list,
// upload, download, metadata): the loaded record's URL when the load
// succeeded and it is non-empty, else TOLVENAR_SERVER when non-empty, else
// the built-in URL.
std::string defaultDataServer(const Result<auth::Credentials>& loaded);

// Reports a credentials record that cannot be used, on standard error: the
// re-authentication line when the chain holds a ReauthRequiredError, else
// "error: not logged in (<text>)" and the hint to sign in. Callers then exit 1.
void printAuthError(const Error& err);

// "error: <text>\n" on standard error; returns 1 for the caller's exit.
int failWith(const Error& err);

}  // namespace tv::cli

#endif  // TOLVENAR_CLI_COMMAND_SUPPORT_H_
