/*
 * Reads settings from the environment and settles which server URL to use. ChooseServerURL and
 * ServerEndpoint both go through NormalizeServerURL, so a path beginning with "/" joins without a
 * doubled slash.
 */
#include "core/env.h"

#include <cstdlib>

namespace tv {

std::string EnvOrDefault(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

std::string NormalizeServerURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string ChooseServerURL(std::initializer_list<std::string_view> choices) {
  for (std::string_view c : choices) {
    // Emptiness is tested after normalising, so a choice of just "/" is skipped too.
    if (std::string url = NormalizeServerURL(c); !url.empty()) return url;
  }
  return NormalizeServerURL(kDefaultServerURL);
}

std::string ServerEndpoint(std::string_view base, std::string_view path) {
  return NormalizeServerURL(base) + std::string(path);
}

}  // namespace tv
