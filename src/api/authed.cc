/*
 * Sends bearer-token JSON requests on the agent's client and turns policy refusals into errors.
 * authedJSON derives a label and an origin from the URL, builds and sends the request, then asks
 * the terms gate before the feature gate. serverURLOf rebuilds that origin through libcurl's URL
 * parser, and truncBody bounds the body text that AgentRefusal puts into its message.
 */
#include "api/authed.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "api/clients.h"
#include "api/policy.h"
#include "core/http.h"

namespace tv::api {

namespace {

constexpr size_t kErrorBodyLimit = 512;

// One part of a parsed URL, or "" when it has none.
std::string UrlPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  // libcurl allocates the text, so it goes back through curl_free once `out` holds a copy.
  curl_free(value);
  return out;
}

}  // namespace

Result<Reply> authedJSON(const Context& ctx, std::string_view method, std::string url, std::string_view token,
                         std::optional<std::string> body, int unread_status) {
  // Label and origin are taken first because building the request moves `url` away.
  const std::string label = fmt::format("{} {}", method, http::RedactUrl(url));
  const std::string origin = serverURLOf(url);
  TV_ASSIGN_OR_RETURN(http::Request req, NewRequest(method, std::move(url), token, std::move(body)));
  TV_ASSIGN_OR_RETURN(Reply reply, Send(ctx, agentHTTPClient(), req, label, std::nullopt, unread_status));
  if (auto terms = TermsGateError(origin, reply.status, reply.body)) return Fail(*terms);
  if (auto feature = FeatureGateError(reply.status, reply.body)) return Fail(*feature);
  return reply;
}

Error AgentRefusal(std::string_view what, const Reply& reply) {
  return Errorf("{}: HTTP {}: {}", what, reply.status, truncBody(reply.body));
}

std::string truncBody(std::string_view body) {
  if (body.size() <= kErrorBodyLimit) return std::string(body);
  // The marker comes on top of the limit: a 600-byte body gives 512 + 14 = 526 bytes.
  return std::string(body.substr(0, kErrorBodyLimit)) + "...(truncated)";
}

std::string serverURLOf(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string out;
  // The flag lets schemes parse that libcurl itself cannot transfer; the copy supplies the
  // terminating NUL a string_view may lack.
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    std::string scheme = UrlPart(u, CURLUPART_SCHEME);
    std::string host = UrlPart(u, CURLUPART_HOST);
    std::string port = UrlPart(u, CURLUPART_PORT);
    if (!host.empty()) out = scheme + "://" + host + (port.empty() ? "" : ":" + port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace tv::api
