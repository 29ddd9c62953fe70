#include "daemon/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/codes.h"
#include "core/env.h"
#include "core/files.h"
#include "core/text.h"

namespace tv::daemon {

CredentialLoader DefaultCredentialLoader(auth::CredentialStore store) {
  return [store = std::move(store)](const Context& ctx) { return store.LoadAndRefresh(ctx); };
}

Result<DaemonCreds> loadCreds(const Context& ctx, const CredentialLoader& load) {
  auto rec = load(ctx);
  if (!rec) return Fail(Coded(codes::kAuthReauthRequired, rec.error().Message()));
  return DaemonCreds{rec->access_token, ChooseServerURL({rec->server_url})};
}

std::filesystem::path serverURLConfigPath() { return auth::CredentialsFilePath().parent_path() / "server_url"; }

void persistServerURL(std::string_view url) {
  std::filesystem::path path = serverURLConfigPath();
  if (!path.parent_path().empty() && !MakeCheckedPrivateDir(path.parent_path())) return;
  // A link at the path is left alone rather than followed to a file it names.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)PWrite(fd, url, 0);
  ::close(fd);
}

std::string resolveServerURL(const auth::CredentialStore& store) {
  std::string stored;
  if (auto rec = store.Load(Context::Background())) stored = NormalizeServerURL(rec->server_url);
  if (!stored.empty()) return stored;
  // A file in a directory that others may change could have been put there
  // by them, to send the next sign-in to a server of their choosing.
  const std::filesystem::path path = serverURLConfigPath();
  if (path.parent_path().empty() || CheckPrivateDir(path.parent_path())) {
    if (auto text = ReadFile(path)) {
      if (std::string url = NormalizeServerURL(TrimSpace(*text)); !url.empty()) return url;
    }
  }
  return ChooseServerURL({EnvOrDefault("TOLVENAR_SERVER", "")});
}

}  // namespace tv::daemon
