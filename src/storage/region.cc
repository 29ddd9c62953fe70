/*
 * Looks up a region for clients that were given none. DefaultChainRegion tries the environment,
 * then passes the config file's text and the profile name to ConfigFileRegion, which scans it
 * once, line by line. Nothing here returns an error: whatever is missing ends as an empty string.
 */
#include "storage/region.h"

#include <filesystem>

#include "core/env.h"
#include "core/files.h"
#include "core/text.h"

namespace tv::storage {

namespace internal {

std::string ConfigFileRegion(std::string_view text, std::string_view profile) {
  bool in_profile = false;
  std::string region;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, lf));
    // On a last line without a newline lf is npos; removing all that is left then ends the loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      in_profile = false;
      if (line.back() != ']') continue;
      std::string_view name = TrimSpace(line.substr(1, line.size() - 2));
      if (name.starts_with("profile ") || name.starts_with("profile\t")) {
        // Both prefixes are 8 characters long. "[profile default]" leaves "default", the same name
        // as "[default]".
        name = TrimSpace(name.substr(8));
      } else if (name != "default") {
        continue;  // outside "[default]" only "[profile NAME]" names a profile
      }
      in_profile = name == profile;
      continue;
    }
    if (!in_profile) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (ToLowerASCII(TrimSpace(line.substr(0, eq))) != "region") continue;
    // A later key of the same profile wins, as with a repeated section.
    region = std::string(TrimSpace(line.substr(eq + 1)));
  }
  return region;
}

}  // namespace internal

std::string DefaultChainRegion() {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    std::string v(TrimSpace(EnvOrDefault(name, "")));
    if (!v.empty()) return v;
  }
  std::filesystem::path file = EnvOrDefault("AWS_CONFIG_FILE", "");
  if (file.empty()) {
    const std::string home = EnvOrDefault("HOME", "");
    // Without HOME there is no place to look for the default file.
    if (home.empty()) return "";
    file = std::filesystem::path(home) / ".aws" / "config";
  }
  auto text = ReadFile(file);
  if (!text) return "";
  return internal::ConfigFileRegion(*text, EnvOrDefault("AWS_PROFILE", "default"));
}

}  // namespace tv::storage
