// What the console pass-through calls share: the base URL they build their
// requests on, and the check of the JSON bodies they forward.

#ifndef TOLVENAR_API_CONSOLE_BASE_H_
#define TOLVENAR_API_CONSOLE_BASE_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tv::api {

// The console base URL of `server_url`: trimmed, parsed ("server URL is not
// a URL: <cause>"), http or https only ("server URL must use http or
// https"), without user information ("server URL must not include
// credentials"), query and fragment dropped and every trailing "/" removed.
// Request paths beginning "/api/" are appended to it.
Result<std::string> consoleBase(std::string_view server_url);

// `body` ("{}" when empty) when it is a JSON object whose members are all
// among `allowed`. Else "<kind> <name> requires a JSON object" (null
// included) or "<kind> <name>: unsupported field: <member>".
Result<std::string> validateDeclaredBody(std::string_view kind, std::string_view name, std::string_view body,
                                         std::initializer_list<std::string_view> allowed);
Result<std::string> validateDeclaredBody(std::string_view kind, std::string_view name, std::string_view body,
                                         const std::vector<std::string>& allowed);

}  // namespace tv::api

#endif  // TOLVENAR_API_CONSOLE_BASE_H_
