/*
 * Runs a device sign-in as two kinds of form POST tied together by one loop. The first request
 * yields a device code and a user code; the user is shown where to enter the latter, while the
 * loop keeps sending the former. The error member of each poll answer picks between another wait,
 * a failure and a finished record. One wait value carries over from poll to poll, and one deadline
 * bounds them all. A failed first request ends the sign-in, a failed poll only slows it.
 */
#include "auth/device_login.h"

#include <algorithm>
#include <thread>

#include "auth/refresh.h"
#include "core/encoding.h"
#include "core/env.h"
#include "core/http.h"
#include "core/text.h"

namespace tv::auth {

namespace {

constexpr auto kDefaultLimit = std::chrono::seconds(900);
constexpr auto kDefaultWait = std::chrono::seconds(5);
constexpr auto kWaitStep = std::chrono::seconds(5);
constexpr auto kMaxFailedWait = std::chrono::seconds(30);

// Hands back the body whatever the HTTP status, because an OAuth server reports states such as
// authorization_pending in the JSON of a 400 answer. Only a failed exchange is an error here.
Result<std::string> PostForm(const Context& ctx, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& form) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = EncodeQuery(form);
  req.body_limit = kOAuthAnswerLimit;
  TV_ASSIGN_OR_RETURN(http::Response resp, http::DefaultClient().Do(ctx, req));
  return std::move(resp.body);
}

// A server-given interval as a wait, bounded so that no absurd value overflows.
Clock::duration Seconds(int64_t n) { return std::chrono::seconds(std::min<int64_t>(n, 86400)); }

}  // namespace

Result<DeviceAuthResponse> RequestDeviceCode(const Context& ctx, std::string_view server_url,
                                             std::string_view client_id, std::string_view scope) {
  TV_ASSIGN_OR_RETURN(std::string body,
                      PostForm(ctx, ServerEndpoint(server_url, "/o/device/"),
                               {{"client_id", std::string(client_id)}, {"scope", std::string(scope)}}));
  auto r = internal::DecodeFirstValue<DeviceAuthResponse>(body);
  if (!r) return Fail(WithCause("unexpected response: " + body, r.error()));
  if (!r->error.empty()) return Fail(r->error + ": " + r->error_description);
  return r;
}

// Unlike RequestDeviceCode, passes a filled error member on as a successful result: pending and
// slow_down are ordinary states that DeviceLogin has to tell apart.
Result<DeviceTokenResponse> PollDeviceToken(const Context& ctx, std::string_view server_url, std::string_view client_id,
                                            std::string_view device_code) {
  TV_ASSIGN_OR_RETURN(std::string body,
                      PostForm(ctx, ServerEndpoint(server_url, "/o/device/token/"),
                               {{"client_id", std::string(client_id)}, {"device_code", std::string(device_code)}}));
  auto r = internal::DecodeFirstValue<DeviceTokenResponse>(body);
  if (!r) return Fail(WithCause("unexpected token response: " + body, r.error()));
  return r;
}

Result<Credentials> DeviceLogin(std::string_view server_url, std::string_view client_id, std::string_view scope,
                                std::chrono::nanoseconds limit, const DeviceLoginEnv& env) {
  std::ostream& out = env.out != nullptr ? *env.out : std::cout;
  // Calling an empty std::function throws, so members left unset in env are replaced before first
  // use.
  auto now = env.now ? env.now : [] { return Clock::now(); };
  auto sleep = env.sleep ? env.sleep : [](Clock::duration d) { std::this_thread::sleep_for(d); };
  if (limit == std::chrono::nanoseconds::zero()) limit = kDefaultLimit;
  // A limit near the largest nanosecond count, about 292 years, would overflow when added to now()
  // below.
  limit = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100));
  std::string use_scope = scope.empty() ? std::string("read") : std::string(scope);
  // The limit bounds the whole sign-in, its requests included: each gets
  // what is left of it, so that an endpoint that never answers cannot hold
  // the sign-in past it. (A poll that the schedule starts after the deadline
  // gets nothing, and the sign-in times out.)
  const Clock::time_point deadline = now() + limit;
  // Works out the remainder anew at each call: with a limit of 900 s, a poll sent 600 s in gets
  // 300 s.
  auto within = [&] { return Context::WithTimeout(Context(), deadline - now()); };

  auto [device_ctx, device_done] = within();
  auto auth = RequestDeviceCode(device_ctx, server_url, client_id, use_scope);
  device_done();
  if (!auth) return Fail(Wrap(auth.error(), "device authorization"));

  out << "\nTo complete sign-in, open the following URL on any device:\n\n"
      << "  " << EscapeControls(auth->verification_uri) << "\n\n"
      << "  Enter code: " << EscapeControls(auth->user_code) << "\n\n"
      << "Waiting for authorization";
  out.flush();

  Clock::duration wait = auth->interval > 0 ? Seconds(auth->interval) : Clock::duration(kDefaultWait);
  while (true) {
    if (now() >= deadline) {
      out << "\n";
      out.flush();
      return Fail("timed out waiting for device authorization");
    }
    sleep(wait);
    out << ".";
    out.flush();
    auto [poll_ctx, poll_done] = within();
    auto poll = PollDeviceToken(poll_ctx, server_url, client_id, auth->device_code);
    poll_done();
    // An answer that names no error but carries no access token is not an
    // approval (a failing server answering "{}" must not sign anyone in).
    if (!poll || (poll->error.empty() && poll->access_token.empty())) {
      // From a wait of 5 s, failures in a row give 10, 15, 20, 25 and then 30 s. The longer wait
      // stays in force after a poll succeeds again, as nothing resets it.
      wait = std::min<Clock::duration>(wait + kWaitStep, kMaxFailedWait);
      continue;
    }
    const std::string& error = poll->error;
    if (error.empty()) {
      out << " done.\n";
      out.flush();
      return internal::CredentialsFromTokenAnswer(*poll);
    }
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // The new pace holds for all later polls. From 5 s, an answer without an interval gives 10 s
      // and one naming 12 gives 12 s; the 30 s ceiling for failed polls is not applied here.
      wait = poll->interval > 0 ? Seconds(poll->interval) : wait + Clock::duration(kWaitStep);
      continue;
    }
    out << "\n";
    out.flush();
    if (error == "access_denied") return Fail("access denied by user");
    if (error == "expired_token") return Fail("device code expired \u2014 please run auth login --device again");
    // An error code not handled above is final, so an unknown state ends the sign-in instead of
    // being polled until the deadline.
    return Fail("authorization error: " + error);
  }
}

}  // namespace tv::auth
