// The path rules of the endpoint agent's folder grants.
//
// Every local path that the server names (a browse folder, an upload source,
// a delivery folder) is checked against the user's grants before the agent
// touches it. Comparisons are made between paths whose existing parts have
// been resolved through symbolic links, so a link inside a grant cannot lead
// outside it. Only absolute paths are accepted, for the server's paths and
// for the grants' folders alike: a relative one would be resolved against
// the agent's working directory, which is not what anybody meant.

#ifndef TOLVENAR_AGENT_GRANT_PATHS_H_
#define TOLVENAR_AGENT_GRANT_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

#include "api/agent_calls.h"
#include "core/error.h"

namespace tv::agent {

// True when `path` is `dir` or lies below it, by their texts cleaned with
// safepath::Clean. An absolute path is never within a relative directory,
// nor the other way.
bool LocalPathWithin(std::string_view path, std::string_view dir);

// `path` with every symbolic link resolved (every element must exist).
// Failure: a PathError "realpath <path>: <reason>", or "realpath %q: path
// holds a NUL byte" for a path that no file can have.
Result<std::string> RealPath(const std::string& path);

// The resolved form of a delivery folder (or upload source) that may not
// exist yet: the longest existing leading part resolved through symbolic
// links, joined with the missing elements as written. Failures: "delivery
// path must be absolute" for a path that does not begin with "/", or the
// resolution error of anything but a missing element.
Result<std::string> ResolveDeliveryDir(std::string_view path);

// What a grant search needs: read access for an upload source, write access
// for a delivery folder.
enum class GrantAccess { kRead, kWrite };

// A path admitted by a grant.
struct GrantedPath {
  std::string path;  // the resolved path, which callers use from here on
  std::string root;  // the resolved folder of the grant that admitted it
};

// Finds the first grant, in the server's order, with the needed access whose
// resolved folder contains the resolved `path`. Grants whose folder is not
// absolute or cannot be resolved are skipped. Failures: "resolve local path:
// %w" around ResolveDeliveryDir's error; for read access "resolve local
// source path: %w" when the path does not exist; "local source path is
// outside any read-enabled folder grant" or "local delivery path is outside
// any write-enabled folder grant" when no grant admits it.
Result<GrantedPath> GrantDir(const std::vector<api::ClientEndpointFolderGrant>& grants, std::string_view path,
                             GrantAccess access);

inline Result<GrantedPath> ReadableGrantDir(const std::vector<api::ClientEndpointFolderGrant>& grants,
                                            std::string_view path) {
  return GrantDir(grants, path, GrantAccess::kRead);
}
inline Result<GrantedPath> WritableGrantDir(const std::vector<api::ClientEndpointFolderGrant>& grants,
                                            std::string_view path) {
  return GrantDir(grants, path, GrantAccess::kWrite);
}

}  // namespace tv::agent

#endif  // TOLVENAR_AGENT_GRANT_PATHS_H_
