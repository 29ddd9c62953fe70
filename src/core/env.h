// The process environment.

#ifndef TOLVENAR_CORE_ENV_H_
#define TOLVENAR_CORE_ENV_H_

#include <string>
#include <string_view>

namespace tv {

// The built-in backend base URL (no trailing "/"): the last fallback of
// every server-URL resolution, after the `--server` flags, the URL stored
// with the sign-in record and TOLVENAR_SERVER. A build may set another one
// with -DTV_DEFAULT_SERVER_URL="...".
#ifdef TV_DEFAULT_SERVER_URL
inline constexpr std::string_view kDefaultServerURL = TV_DEFAULT_SERVER_URL;
#else
inline constexpr std::string_view kDefaultServerURL = "https://app.tolvenar.io";
#endif

// The value of the environment variable `name`, or `def` when it is unset or
// empty. No trimming.
std::string EnvOrDefault(const char* name, std::string_view def);

}  // namespace tv

#endif  // TOLVENAR_CORE_ENV_H_
