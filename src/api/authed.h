// The request routine of the endpoint agent's calls, the endpoint heartbeat
// and the client-transfer calls: a JSON request with the bearer token on the
// agent's client (30 s overall), the whole answer read, and the two policy
// gates asked before the caller looks at the status.

#ifndef TOLVENAR_API_AUTHED_H_
#define TOLVENAR_API_AUTHED_H_

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "api/request.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tv::api {

// Sends `method` on `url` with "Authorization: Bearer <token>" and, when
// `body` is given, that JSON body. Fails with "build request: <cause>", with
// "<method> <url without query>: <transport cause>", or with the terms or
// organization-feature error of a 403 that is one (the terms gate judged
// against serverURLOf(url)). Every other answer is returned, whatever its
// status; a 2xx body that breaks off fails with "<method> <url without
// query>: <transport cause>", a refusal's counts with what arrived. An
// answer with `unread_status` (a 2xx the call takes by its head alone) is
// returned without its body, which is not read (Send).
Result<Reply> authedJSON(const Context& ctx, std::string_view method, std::string url, std::string_view token,
                         std::optional<std::string> body, int unread_status = 0);

// authedJSON with `body` encoded as JSON ("marshal body: <cause>").
template <class T>
Result<Reply> authedJSONWith(const Context& ctx, std::string_view method, std::string url, std::string_view token,
                             const T& body, int unread_status = 0) {
  auto text = json::Encode(body);
  if (!text) return Fail(Wrap(text.error(), "marshal body"));
  return authedJSON(ctx, method, std::move(url), token, std::move(*text), unread_status);
}

// "<what>: HTTP <status>: <body cut by truncBody>".
Error AgentRefusal(std::string_view what, const Reply& reply);

// The examination of an authedJSON answer: a status in `success` decodes as
// T ("decode <thing>: <cause>"), any other is AgentRefusal(what, reply).
template <class T>
Result<T> DecodeAgentAnswer(const Reply& reply, std::initializer_list<int> success, std::string_view what,
                            std::string_view thing) {
  if (std::find(success.begin(), success.end(), reply.status) == success.end()) {
    return Fail(AgentRefusal(what, reply));
  }
  return DecodeReply<T>(thing, reply.body);
}

// The body as text when it holds at most 512 bytes, else its first 512 bytes
// and "...(truncated)" (the cut counts bytes).
std::string truncBody(std::string_view body);

// "scheme://host[:port]" of `url`; "" when it does not parse or has no host.
std::string serverURLOf(std::string_view url);

}  // namespace tv::api

#endif  // TOLVENAR_API_AUTHED_H_
