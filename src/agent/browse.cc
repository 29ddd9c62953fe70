/*
 * Polls the server for pending folder listings and answers them one after another. For each
 * request the checks run first, against a grant list loaded for that request, then the directory
 * is read and its entries filtered. Either the entries or the error text goes back as the
 * completion. Containment is judged on paths with links resolved, while the paths sent back keep
 * the spelling of the request.
 */
#include "agent/browse.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "agent/grant_paths.h"
#include "core/files.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "safepath/safepath.h"

namespace tv::agent {
namespace {

// The root needs its own case: "/" and "etc" give "/etc", where the general form would give
// "//etc".
std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return Fail(Error::Make<PathError>("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call so that a value left by earlier work is not taken for a read error.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(Error::Make<PathError>("readdirent", dir, errno));
      break;
    }
    std::string name(e->d_name);
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // readdir promises no order, so the sort is what makes the listing repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<api::FilesystemBrowseEntry>> ExecuteBrowseRequest(const Context& ctx, const AgentConfig& config,
                                                                     const api::FilesystemBrowseRequest& request) {
  if (auto err = ctx.Err()) return Fail(*err);
  // A request that names no endpoint is accepted; only a different name is refused.
  if (!request.endpoint_id.empty() && request.endpoint_id != config.endpoint_id) {
    return Fail(Errorf("browse request is routed to endpoint {}", request.endpoint_id));
  }
  // A zero expiry means the request has no time limit.
  if (!request.expires_at.IsZero() && Time::Now() > request.expires_at) {
    return Fail(Errorf("browse request expired at {}", FormatRFC3339(request.expires_at.WithOffset(0))));
  }
  TV_ASSIGN_OR_RETURN(std::string token, config.AccessToken(ctx));
  auto grants = api::ListEndpointFolderGrants(ctx, config.server_url, token, config.endpoint_id);
  if (!grants) return Fail(Wrap(grants.error(), "load folder grants"));
  // Points into the list held by `grants`, which must stay alive and unchanged while this is used.
  const api::ClientEndpointFolderGrant* grant = nullptr;
  for (const auto& g : *grants) {
    if (g.id == request.folder_grant_id) {
      grant = &g;
      break;
    }
  }
  if (grant == nullptr || !grant->can_read) {
    return Fail(Errorf("read-enabled folder grant {} is not available", request.folder_grant_id));
  }
  if (grant->path.empty() || grant->path.front() != '/') {
    return Fail(Wrap(Errorf("grant folder {} is not an absolute path", grant->path), "resolve grant root"));
  }
  // Root and requested path are both resolved before they are compared. With a grant on /data, a
  // request for /data/out where `out` links to /etc becomes /etc and is refused.
  auto root = RealPath(grant->path);
  if (!root) return Fail(Wrap(root.error(), "resolve grant root"));
  // A relative path would be resolved against the agent's working directory.
  if (request.path.empty() || request.path.front() != '/') {
    return Fail("browse path is outside the selected folder grant");
  }
  auto dir = RealPath(request.path);
  if (!dir) return Fail(Wrap(dir.error(), "resolve browse path"));
  if (!LocalPathWithin(*dir, *root)) return Fail("browse path is outside the selected folder grant");
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) {
    return Fail(Wrap(Error::Make<PathError>("stat", *dir, errno), "stat browse path"));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("browse path is not a directory");
  auto names = ReadDirNames(*dir);
  if (!names) return Fail(Wrap(names.error(), "read directory"));

  // Built from the request and not from `dir`: if /data/link resolves to /data/real, its entry `a`
  // is shown as /data/link/a.
  const std::string shown_base = safepath::Clean(request.path);
  std::vector<api::FilesystemBrowseEntry> entries;
  for (const std::string& name : *names) {
    const std::string full = Join(*dir, name);
    struct stat own {};
    // An entry that vanished after the names were read is skipped, so it doesn't fail the whole
    // listing.
    if (::lstat(full.c_str(), &own) != 0) continue;
    std::string target = full;
    if (S_ISLNK(own.st_mode)) {
      auto resolved = RealPath(full);
      if (!resolved) continue;
      target = *resolved;
    }
    // Being inside the grant is not enough. When /data/sub is listed, a link there to
    // /data/other/x is left out.
    if (!LocalPathWithin(target, *root) || !LocalPathWithin(target, *dir)) continue;
    api::FilesystemBrowseEntry e;
    e.name = name;
    e.path = Join(shown_base, name);
    // Type, size and time come from lstat, so for a link they describe the link itself.
    e.type = S_ISDIR(own.st_mode) ? "directory" : "file";
    if (e.type == "file") e.size = own.st_size;
    e.modified_at = FormatRFC3339(Time::FromUnix(own.st_mtim.tv_sec, own.st_mtim.tv_nsec));
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<int> ProcessBrowseRequests(const Context& ctx, const AgentConfig& config) {
  TV_ASSIGN_OR_RETURN(std::string token, config.AccessToken(ctx));
  TV_ASSIGN_OR_RETURN(auto requests,
                      api::PollFilesystemBrowseRequests(ctx, config.server_url, token, config.endpoint_id));
  int completed = 0;
  auto log = log::Default();
  for (const api::FilesystemBrowseRequest& req : requests) {
    auto listed = ExecuteBrowseRequest(ctx, config, req);
    std::string status = "completed";
    std::string error_message;
    std::vector<api::FilesystemBrowseEntry> entries;
    if (listed) {
      entries = *std::move(listed);
    } else {
      log->Warn("filesystem browse failed", {log::Attr("request", req.id), log::Attr("err", listed.error())});
      status = "failed";
      error_message = listed.error().Message();
    }
    // The token is asked for again because listing takes time and the one used for the poll may
    // have expired.
    auto token_now = config.AccessToken(ctx);
    if (!token_now) {
      LogAgentCredentialError("load agent credentials failed; browse completion deferred", token_now.error(),
                              log::Attr("request", req.id));
      // The request gets no answer in this pass and isn't counted; the remaining ones are still
      // tried.
      continue;
    }
    auto done = api::CompleteFilesystemBrowseRequest(ctx, config.server_url, *token_now, req.id, config.endpoint_id,
                                                     status, entries, error_message);
    if (!done) {
      log->Warn("filesystem browse complete failed", {log::Attr("request", req.id), log::Attr("err", done.error())});
      continue;
    }
    // Counts answers the server accepted, including those that carry status "failed".
    ++completed;
  }
  return completed;
}

}  // namespace tv::agent
