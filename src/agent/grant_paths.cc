/*
 * Decides whether a path named by the server falls under one of the user's folder grants. GrantDir
 * resolves the path through ResolveDeliveryDir, resolves the folder of each eligible grant through
 * RealPath until one matches, and compares the two results as text with LocalPathWithin. No result
 * is kept between calls, so links are read from the disk afresh.
 */
#include "agent/grant_paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/files.h"
#include "core/text.h"
#include "safepath/safepath.h"

namespace tv::agent {

bool LocalPathWithin(std::string_view path, std::string_view dir) {
  const std::string p = safepath::Clean(path);
  const std::string d = safepath::Clean(dir);
  if (p == d) return true;
  if ((p.front() == '/') != (d.front() == '/')) return false;
  if (d == "/") return true;
  // Cleaning leaves climbing elements only at the front: "a/b" and "..a" are inside ".", while
  // ".." and "../a" are not.
  if (d == ".") return p != ".." && !p.starts_with("../");
  // The slash test keeps siblings out: "/data/in" is within "/data", but "/database" has "b" at
  // index 5 and is refused.
  return p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/';
}

Result<std::string> RealPath(const std::string& path) {
  // The system call would stop at the NUL and resolve a shorter path than
  // the one judged here: "a/..\0x" is a plain name to every lexical rule,
  // but ".." to the kernel.
  if (path.find('\0') != std::string::npos) return Fail(Errorf("realpath {}: path holds a NUL byte", Quote(path)));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return Fail(Error::Make<PathError>("realpath", path, errno));
  return std::string(resolved.get());
}

Result<std::string> ResolveDeliveryDir(std::string_view path) {
  std::string current = safepath::Clean(path);
  if (current.front() != '/') return Fail("delivery path must be absolute");
  std::string tail;
  // Each failed round moves the last element from current to tail. If only "/srv" exists,
  // "/srv/a/b" gives tail "b", then "a/b", and the resolved "/srv" is joined with it.
  for (;;) {
    auto resolved = RealPath(current);
    if (resolved) {
      if (tail.empty()) return *resolved;
      return *resolved == "/" ? "/" + tail : *resolved + "/" + tail;
    }
    if (!IsNotExist(resolved.error()) || current == "/") return Fail(resolved.error());
    const size_t slash = current.rfind('/');
    const std::string last = current.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
}

Result<GrantedPath> GrantDir(const std::vector<api::ClientEndpointFolderGrant>& grants, std::string_view path,
                             GrantAccess access) {
  auto resolved = ResolveDeliveryDir(path);
  if (!resolved) return Fail(Wrap(resolved.error(), "resolve local path"));
  std::string target = *resolved;
  if (access == GrantAccess::kRead) {
    // ResolveDeliveryDir accepts missing elements, but a source must exist in full, so it is
    // resolved once more.
    auto real = RealPath(target);
    if (!real) return Fail(Wrap(real.error(), "resolve local source path"));
    target = *real;
  }
  for (const api::ClientEndpointFolderGrant& g : grants) {
    if (!(access == GrantAccess::kRead ? g.can_read : g.can_write)) continue;
    if (g.path.empty() || g.path.front() != '/') continue;
    auto root = RealPath(g.path);
    if (!root) continue;
    if (LocalPathWithin(target, *root)) return GrantedPath{target, *root};
  }
  return Fail(access == GrantAccess::kRead ? "local source path is outside any read-enabled folder grant"
                                           : "local delivery path is outside any write-enabled folder grant");
}

}  // namespace tv::agent
