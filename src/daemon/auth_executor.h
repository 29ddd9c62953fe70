// The daemon's sign-in and sign-out over IPC ("auth.login", "auth.logout")
// and the auth check ("auth.check") that tells the console who is signed in.

#ifndef TOLVENAR_DAEMON_AUTH_EXECUTOR_H_
#define TOLVENAR_DAEMON_AUTH_EXECUTOR_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "daemon/credentials.h"
#include "ipc/executors.h"

namespace tv::daemon {

// The OAuth client id of a sign-in that names none.
inline constexpr std::string_view kDefaultClientID = "tolvenar-cli";

// How long an IPC sign-in may wait for the browser.
inline constexpr std::chrono::seconds kIPCLoginLimit{300};

// The signed-in user as "GET /api/me/" reports it (the fields read here).
struct CurrentUser {
  std::string id;
  std::string email;
};
TV_JSON_RECORD(CurrentUser, TV_FIELD(id), TV_FIELD(email));

// "GET <server>/api/me/" with the bearer token under `ctx`. A status other
// than 200 is an api::HTTPStatusError with operation "GET me"; "GET me: ..."
// when no answer came, "decode me: ..." for an unreadable one.
Result<CurrentUser> GetCurrentUser(const Context& ctx, std::string_view server_url, std::string_view token);

// The e-mail of the token's user from "GET <server>/api/me/", whatever the
// status (empty when the answer has none); bounded to 30 s from `ctx`.
Result<std::string> FetchEmail(const Context& ctx, std::string_view server_url, std::string_view token);

// The interactive sign-in flow: (scope, server URL, client id, time limit) ->
// a new record carrying tokens, expiry and possibly the e-mail.
using BrowserLoginFunc = std::function<Result<auth::Credentials>(const Context&, std::string_view, std::string_view,
                                                                 std::chrono::nanoseconds)>;

// Sign-in and sign-out for the console. Holds no state between requests;
// the IPC handler serialises the two operations.
class APIAuthExecutor final : public ipc::AuthExecutor {
 public:
  // With the browser sign-in (auth::Login, prompts on standard output),
  // keeping the record in `store`.
  explicit APIAuthExecutor(auth::CredentialStore store = auth::CredentialStore());
  // With another sign-in flow (tests).
  explicit APIAuthExecutor(BrowserLoginFunc login, auth::CredentialStore store = auth::CredentialStore());

  // Signs in at `server_url` (else resolveServerURL()) as `client_id` (else
  // kDefaultClientID) within kIPCLoginLimit and `ctx` (the flow and the
  // e-mail lookup stop when it ends). The new record gets the server URL and
  // client id, an e-mail from FetchEmail when it has none (a failed lookup is
  // ignored), and is saved, even when `ctx` ends during the save. Replies
  // with the e-mail and expiry.
  Result<ipc::AuthLoginResponsePayload> Login(const Context& ctx, const std::string& server_url,
                                              const std::string& client_id) override;

  // Keeps the stored record's server URL in the server-URL file (when a
  // record with one can be loaded), then removes the stored credentials.
  Status Logout(const Context& ctx) override;

 private:
  BrowserLoginFunc login_;
  const auth::CredentialStore store_;
};

// The pieces of the auth check, separated for tests.
using CurrentUserLookup =
    std::function<Result<CurrentUser>(const Context&, std::string_view server_url, std::string_view token)>;
using ServerURLResolver = std::function<std::string()>;

// The auth check over the given pieces:
//   - a load failure holding auth::ErrReauthRequired() or
//     auth::ErrNotLoggedIn() becomes CodedError "ERR_AUTH_REAUTH_REQUIRED"
//     with the failure's text (one leading "ERR_AUTH_REAUTH_REQUIRED: "
//     removed); other load failures come back unchanged;
//   - the server is the record's URL, else `resolve()`;
//   - a lookup refused with 401 gives "ERR_AUTH_REAUTH_REQUIRED", with 403
//     "ERR_PERMISSION_DENIED"; other lookup failures "resolve current user:
//     ..."; an answer without id "resolve current user: response did not
//     include an id";
//   - the reply's e-mail is the platform's, else the record's.
Result<ipc::AuthCheckResponsePayload> buildAuthCheckResponse(const Context& ctx, const CredentialLoader& load,
                                                             const CurrentUserLookup& lookup,
                                                             const ServerURLResolver& resolve);

// The handler's AuthLoader: buildAuthCheckResponse with `load`,
// GetCurrentUser bounded to 15 s from the request's scope, and
// resolveServerURL.
ipc::AuthLoader NewAuthCheck(CredentialLoader load, auth::CredentialStore store = auth::CredentialStore());

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_AUTH_EXECUTOR_H_
