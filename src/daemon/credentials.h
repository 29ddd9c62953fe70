// How the daemon's executors obtain a usable access token and the platform's
// base URL, and the small server-URL file that carries the server of the
// last sign-in over a sign-out.
//
// Nothing here caches credentials: every call reads the shared sign-in
// record again (refreshing it when it is about to expire). The daemon hands
// one CredentialLoader to each executor it builds.

#ifndef TOLVENAR_DAEMON_CREDENTIALS_H_
#define TOLVENAR_DAEMON_CREDENTIALS_H_

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"

namespace tv::daemon {

// The built-in backend base URL (core/env.h).
using ::tv::kDefaultServerURL;

// The credential source: returns the signed-in record, loaded and, when
// needed, refreshed, within the caller's scope. Safe from any thread.
using CredentialLoader = std::function<Result<auth::Credentials>(const Context&)>;

// LoadAndRefresh of `store`.
CredentialLoader DefaultCredentialLoader(auth::CredentialStore store = auth::CredentialStore());

// What an executor needs for one platform call.
struct DaemonCreds {
  std::string access_token;
  std::string server_url;  // the stored URL, or kDefaultServerURL
};

// The access token and server URL of the record that `load` gives. Fails
// with a CodedError "ERR_AUTH_REAUTH_REQUIRED" whose message is the load
// failure's text. Neither TOLVENAR_SERVER nor the server-URL file is
// consulted.
Result<DaemonCreds> loadCreds(const Context& ctx, const CredentialLoader& load);

// "<config>/tolvenar/server_url", beside the credentials file (see
// auth::CredentialsFilePath for how <config> is found).
std::filesystem::path serverURLConfigPath();

// Writes `url` as the whole file (no line end; mode 0600 when created, its
// directory 0700). Nothing is written through a link at the path, nor into a
// directory that the user does not own or that others may write to
// (CheckPrivateDir). Failures are ignored.
void persistServerURL(std::string_view url);

// The server for a sign-in without an explicit URL and for the auth check,
// first match wins: the stored record's URL, the trimmed non-empty content
// of the server-URL file (read only from a directory that passes
// CheckPrivateDir), TOLVENAR_SERVER, kDefaultServerURL. Never fails.
std::string resolveServerURL(const auth::CredentialStore& store = auth::CredentialStore());

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_CREDENTIALS_H_
