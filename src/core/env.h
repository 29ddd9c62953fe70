// The process environment.

#ifndef TOLVENAR_CORE_ENV_H_
#define TOLVENAR_CORE_ENV_H_

#include <initializer_list>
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

// A backend base URL in the one form that requests are built from and that
// comparisons see: `url` with every trailing "/" removed, so that
// "https://h/", "https://h//" and "https://h" name the same server.
std::string NormalizeServerURL(std::string_view url);

// The first of `choices` (highest priority first) that is not empty once
// normalised, normalised; kDefaultServerURL when none is. Every entry point
// resolves its backend URL with it, in its own order of choices.
std::string ChooseServerURL(std::initializer_list<std::string_view> choices);

// The endpoint `path` (beginning with "/", e.g. "/o/token/") of the backend
// at `base`: NormalizeServerURL(base) + path.
std::string ServerEndpoint(std::string_view base, std::string_view path);

// The value of the environment variable `name`, or `def` when it is unset or
// empty. No trimming.
std::string EnvOrDefault(const char* name, std::string_view def);

}  // namespace tv

#endif  // TOLVENAR_CORE_ENV_H_
