/*
 * Looks for a NUL byte before it measures the length, so a path failing both is refused for the
 * NUL; empty passes.
 */
#include "core/local_path.h"

namespace tv {

Status CheckLocalPath(std::string_view field, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(Errorf("{} holds a NUL byte", field));
  if (path.size() > kMaxLocalPathBytes) {
    return Fail(
        Errorf("{} has {} bytes, more than the {} of a local path (PATH_MAX)", field, path.size(), kMaxLocalPathBytes));
  }
  return Ok();
}

}  // namespace tv
