/*
 * Signs the user in and out and checks whether the stored sign-in still works. A login takes the
 * record from the browser login function, completes it and saves it to the credential store; a
 * logout deletes it there. The check loads credentials through its loader and asks the server
 * whose token it is, turning failures into codes the console can act on. Login and check query the
 * same current-user endpoint, but only the check depends on the answer.
 */
#include "daemon/auth_executor.h"

#include <iostream>
#include <utility>

#include "api/clients.h"
#include "api/errors.h"
#include "api/request.h"
#include "auth/browser_login.h"
#include "core/codes.h"
#include "core/env.h"

namespace tv::daemon {

namespace {

// The bound of FetchEmail within its caller's scope.
constexpr std::chrono::seconds kFetchEmailLimit{30};
// The current-user lookup of the auth check.
constexpr std::chrono::seconds kAuthCheckLimit{15};

std::string meURL(std::string_view server_url) { return ServerEndpoint(server_url, "/api/me/"); }

}  // namespace

// Any status but 200 becomes an HTTPStatusError, the type by which buildAuthCheckResponse tells a
// 401 or 403 from other failures.
Result<CurrentUser> GetCurrentUser(const Context& ctx, std::string_view server_url, std::string_view token) {
  TV_ASSIGN_OR_RETURN(api::Reply reply,
                      api::Call(ctx, api::defaultClient(), "GET", meURL(server_url), token, std::nullopt, "GET me"));
  if (reply.status != 200) return Fail(Error::Make<api::HTTPStatusError>("GET me", reply.status, reply.body));
  return api::DecodeReply<CurrentUser>("me", reply.body);
}

Result<std::string> FetchEmail(const Context& ctx, std::string_view server_url, std::string_view token) {
  auto [bounded, cancel] = Context::WithTimeout(ctx, kFetchEmailLimit);
  auto reply = api::Call(bounded, api::defaultClient(), "GET", meURL(server_url), token, std::nullopt, "GET me");
  // Cancelled ahead of the error check, so that both outcomes release the timeout; decoding needs
  // only the body already in hand.
  cancel();
  if (!reply) return Fail(reply.error());
  TV_ASSIGN_OR_RETURN(CurrentUser me, api::DecodeReply<CurrentUser>("me", reply->body));
  return me.email;
}

APIAuthExecutor::APIAuthExecutor(auth::CredentialStore store)
    : APIAuthExecutor([](const Context& ctx, std::string_view server, std::string_view client,
                         std::chrono::nanoseconds limit) { return auth::Login(ctx, server, client, limit, std::cout); },
                      std::move(store)) {}

APIAuthExecutor::APIAuthExecutor(BrowserLoginFunc login, auth::CredentialStore store)
    : login_(std::move(login)), store_(std::move(store)) {}

Result<ipc::AuthLoginResponsePayload> APIAuthExecutor::Login(const Context& ctx, const std::string& server_url,
                                                             const std::string& client_id) {
  const std::string server = server_url.empty() ? resolveServerURL(store_) : ChooseServerURL({server_url});
  const std::string client = client_id.empty() ? std::string(kDefaultClientID) : client_id;
  // Tokens that could not be saved would make the user approve for nothing.
  TV_RETURN_IF_ERROR(auth::PrepareCredentialsDir());
  TV_ASSIGN_OR_RETURN(auth::Credentials rec, login_(ctx, server, client, kIPCLoginLimit));
  // Set whatever the login function filled in, so that the saved record names the server and
  // client this login used.
  rec.server_url = server;
  rec.client_id = client;
  // Best effort: when the lookup fails or finds no address, the login still succeeds with an empty
  // email.
  if (rec.user_email.empty()) {
    if (auto email = FetchEmail(ctx, server, rec.access_token); email && !email->empty()) rec.user_email = *email;
  }
  // Saved outside the caller's cancellation: a request abandoned after the user approved still
  // keeps its tokens. A failed save fails the login.
  TV_RETURN_IF_ERROR(store_.Save(Context::WithoutCancel(ctx), rec));
  return ipc::AuthLoginResponsePayload{rec.user_email, rec.expires_at};
}

Status APIAuthExecutor::Logout(const Context& ctx) {
  // The server URL has to be read before the delete removes it with the record. A record that
  // cannot be loaded skips this step, and the delete still runs.
  if (auto rec = store_.Load(ctx); rec && !rec->server_url.empty()) {
    persistServerURL(rec->server_url);
  }
  return store_.Delete(ctx);
}

Result<ipc::AuthCheckResponsePayload> buildAuthCheckResponse(const Context& ctx, const CredentialLoader& load,
                                                             const CurrentUserLookup& lookup,
                                                             const ServerURLResolver& resolve) {
  auto rec = load(ctx);
  if (!rec) {
    const Error& err = rec.error();
    // Only these two errors ask for a new sign-in; any other load failure goes back unchanged.
    if (!Is(err, auth::ErrReauthRequired()) && !Is(err, auth::ErrNotLoggedIn())) return Fail(err);
    std::string text = err.Message();
    const std::string prefix = std::string(codes::kAuthReauthRequired) + ": ";
    // The code travels separately, so a text of the code followed by ": expired" is cut to
    // "expired".
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    return Fail(Coded(std::string(codes::kAuthReauthRequired), std::move(text)));
  }
  const std::string server = rec->server_url.empty() ? resolve() : rec->server_url;
  auto me = lookup(ctx, server, rec->access_token);
  if (!me) {
    if (const auto* status = As<api::HTTPStatusError>(me.error())) {
      if (status->status_code() == 401) {
        return Fail(Coded(std::string(codes::kAuthReauthRequired),
                          "backend rejected the access token; run 'tolvenar auth login' to re-authenticate"));
      }
      if (status->status_code() == 403) {
        return Fail(Coded(codes::kPermissionDenied, "current user lookup was forbidden"));
      }
    }
    // Other statuses, such as 500, and failures without a status end here uncoded, so an outage
    // does not ask the user to sign in again.
    return Fail(Wrap(me.error(), "resolve current user"));
  }
  if (me->id.empty()) return Fail(Error("resolve current user: response did not include an id"));
  ipc::AuthCheckResponsePayload out;
  out.user_id = me->id;
  out.user_email = me->email.empty() ? rec->user_email : me->email;
  out.expires_at = rec->expires_at;
  out.server_url = server;
  return out;
}

ipc::AuthLoader NewAuthCheck(CredentialLoader load, auth::CredentialStore store) {
  return [load = std::move(load), store = std::move(store)](const Context& ctx) {
    // One limit covers the credential load and the lookup together: a load of 10 seconds leaves
    // the lookup 5.
    auto [bounded, cancel] = Context::WithTimeout(ctx, kAuthCheckLimit);
    auto out = buildAuthCheckResponse(bounded, load, GetCurrentUser, [&store] { return resolveServerURL(store); });
    cancel();
    return out;
  };
}

}  // namespace tv::daemon
