/*
 * Builds the default socket path afresh at each call from the real user id, the file system and
 * the environment.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/env.h"
#include "daemon/daemon.h"

namespace tv::daemon {

std::string defaultSocketPath() {
  constexpr const char* kSocketName = "tolvenar-transfer.sock";
  std::string dir = "/run/user/" + std::to_string(::getuid());
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) dir = EnvOrDefault("TMPDIR", "/tmp");
  // Cleaned as text only: a TMPDIR of "/tmp/" or "/tmp" gives the same path.
  return (std::filesystem::path(dir) / kSocketName).lexically_normal().string();
}

}  // namespace tv::daemon
