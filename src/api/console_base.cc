/*
 * Turns a server address into a base URL and checks JSON request bodies against a list of
 * permitted member names. consoleBase has libcurl parse the text, tests and edits the parsed
 * handle, then writes it out again, so the result is curl's spelling of the URL. Both
 * validateDeclaredBody overloads run the same template, and nothing is kept between calls.
 */
#include "api/console_base.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/json.h"
#include "core/text.h"

namespace tv::api {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part the URL lacks makes curl_url_get return an error code, which counts as absent. The value
// is allocated by curl and has to be released on either outcome; curl_free accepts null.
bool HasPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(u, part, &value, 0);
  bool present = rc == CURLUE_OK && value != nullptr;
  curl_free(value);
  return present;
}

}  // namespace

Result<std::string> consoleBase(std::string_view server_url) {
  const std::string text(TrimSpace(server_url));
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail(Error("server URL is not a URL: out of memory"));
  // The flag lets curl parse schemes it has no support for, so an unknown one reaches the scheme
  // test below instead of failing here.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    // A text without an authority ("h.example", "mailto:x") is a URL of
    // another kind, refused for its scheme; one with an authority that
    // does not parse is no URL at all.
    if (text.find("://") == std::string::npos) return Fail(Error("server URL must use http or https"));
    return Fail(Errorf("server URL is not a URL: {}", curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  std::string lower_scheme;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
    lower_scheme = ToLowerASCII(scheme);
  }
  curl_free(scheme);
  if (lower_scheme != "http" && lower_scheme != "https") return Fail(Error("server URL must use http or https"));
  if (HasPart(u.get(), CURLUPART_USER) || HasPart(u.get(), CURLUPART_PASSWORD)) {
    return Fail(Error("server URL must not include credentials"));
  }
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) {
    curl_free(full);
    return Fail(Error("server URL is not a URL: cannot be written out"));
  }
  std::string out(full);
  curl_free(full);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// Only top-level names are compared; nested objects are not looked into. A body that passes is
// returned as its own text, not rewritten from the parsed document.
template <class Allowed>
Result<std::string> CheckDeclared(std::string_view kind, std::string_view name, std::string_view body,
                                  const Allowed& allowed) {
  if (body.empty()) return std::string("{}");
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return Fail(Errorf("{} {} requires a JSON object", kind, name));
  for (const auto& [key, value] : doc->items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return Fail(Errorf("{} {}: unsupported field: {}", kind, name, key));
    }
  }
  return std::string(body);
}

}  // namespace

Result<std::string> validateDeclaredBody(std::string_view kind, std::string_view name, std::string_view body,
                                         std::initializer_list<std::string_view> allowed) {
  return CheckDeclared(kind, name, body, allowed);
}

Result<std::string> validateDeclaredBody(std::string_view kind, std::string_view name, std::string_view body,
                                         const std::vector<std::string>& allowed) {
  return CheckDeclared(kind, name, body, allowed);
}

}  // namespace tv::api
