#include "api/request.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdint>

#include "api/policy.h"
#include "core/encoding.h"
#include "core/text.h"

namespace tv::api {

std::optional<std::string> URLProblem(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "out of memory";
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return std::nullopt;
  return fmt::format("invalid URL: {}", curl_url_strerror(rc));
}

Result<std::string> PathSegment(std::string_view kind, std::string_view id) {
  if (id.empty() || id == "." || id == "..") return Fail(Errorf("invalid {} {}", kind, Quote(id)));
  return PathEscape(id);
}

std::string QueryString(const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return "";
  return "?" + EncodeQuery(params);
}

Result<http::Request> NewRequest(std::string_view method, std::string url, std::string_view token,
                                 std::optional<std::string> body) {
  if (auto why = URLProblem(url)) return Fail(Error("build request: " + *why));
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(*body);
  }
  return req;
}

Result<Reply> Exchange(const Context& ctx, const http::Client& client, const http::Request& req,
                       const std::function<size_t(const http::Response& head)>& body_limit) {
  Reply reply;
  bool have_head = false;
  size_t limit = SIZE_MAX;
  auto on_headers = [&](const http::Response& head) {
    have_head = true;
    reply.status = head.status;
    reply.headers = head.headers;
    if (body_limit) limit = body_limit(head);
    return limit > 0;  // a body of which nothing is wanted is not read at all
  };
  auto sink = [&](std::string_view chunk) {
    size_t room = limit - reply.body.size();
    reply.body.append(chunk.substr(0, room));
    return reply.body.size() < limit;
  };
  auto head = client.DoStream(ctx, req, on_headers, sink);
  if (!head) {
    // Once the answer's head has arrived, a failure is one of reading its
    // body, which the caller judges. A platform that fell silent has not
    // answered, whatever it began to send.
    if (!have_head || http::IsIdleCut(head.error())) return Fail(head.error());
    reply.read_error = head.error();
    return reply;
  }
  reply.status = head->status;
  reply.headers = head->headers;
  return reply;
}

Result<Reply> WholeSuccess(Reply reply, std::string_view label) {
  // A success whose body broke off (a reset, a close before the declared
  // length or the last chunk, the end of the scope) is no success: what
  // arrived of it, even nothing, must not be read as the answer.
  if (reply.read_error && reply.status >= 200 && reply.status <= 299) return Fail(Wrap(*reply.read_error, label));
  return reply;
}

Result<Reply> Send(const Context& ctx, const http::Client& client, const http::Request& req, std::string_view label,
                   std::optional<std::string_view> read_label, int unread_status) {
  std::function<size_t(const http::Response&)> body_limit;
  if (unread_status >= 200 && unread_status <= 299) {
    // The head of that success is the whole answer: its body is never read,
    // so nothing that befalls it can turn the success into a failure.
    body_limit = [unread_status](const http::Response& head) -> size_t {
      return head.status == unread_status ? 0 : SIZE_MAX;
    };
  }
  auto reply = Exchange(ctx, client, req, body_limit);
  if (!reply) return Fail(Wrap(reply.error(), label));
  return WholeSuccess(std::move(*reply), read_label.value_or(label));
}

Result<Reply> Call(const Context& ctx, const http::Client& client, std::string_view method, std::string url,
                   std::string_view token, std::optional<std::string> body, std::string_view label, int unread_status) {
  TV_ASSIGN_OR_RETURN(http::Request req, NewRequest(method, std::move(url), token, std::move(body)));
  return Send(ctx, client, req, label, std::nullopt, unread_status);
}

Error RefusalError(std::string_view label, int status, std::string_view body) {
  return Errorf("{}: HTTP {}: {}", label, status, body);
}

Error Refused(std::string_view base_url, const Reply& reply, Error fallback) {
  return gateOr(base_url, reply.status, reply.body, std::move(fallback));
}

ErrorDetail DecodeErrorDetail(std::string_view body) {
  ErrorDetail out;
  if (!json::DecodeInto(body, out)) out = ErrorDetail{};
  return out;
}

}  // namespace tv::api
