/*
 * Asks the kernel through uname and gethostname for the platform string and the fallback name; a
 * failed call yields a fixed text, so neither function reports an error.
 */
#include "api/endpoint_identity.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <climits>

namespace tv::api {
namespace {

std::string ArchName(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "386";
  // Covers the 32-bit spellings by prefix: "armv6l" and "armv7l" both become "arm".
  if (machine.starts_with("armv")) return "arm";
  return std::string(machine);
}

}  // namespace

std::string EndpointPlatform() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux/unknown";
  std::string os(u.sysname);
  for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return os + "/" + ArchName(u.machine);
}

std::string EndpointName(std::string_view requested) {
  if (!requested.empty()) return std::string(requested);
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host) != 0) return "tolvenar-agent";
  // POSIX leaves open whether a truncated name is terminated, so the last byte is set before the
  // array is read as a C string.
  host[HOST_NAME_MAX] = '\0';
  if (host[0] == '\0') return "tolvenar-agent";
  return host;
}

}  // namespace tv::api
