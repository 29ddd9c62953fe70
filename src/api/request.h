// The request recipe shared by the platform calls.
//
// A call forms its URL from the base URL exactly as given (no normalisation:
// a base ending in "/" yields "//api/"), its path with every identifier
// escaped as one segment, and an optional query string with sorted,
// form-encoded keys. The request carries "Authorization: Bearer <token>" and,
// only when a body is sent, "Content-Type: application/json"; nothing else.
// The whole answer is read into memory, then the call examines the status:
// its special statuses, its success set (decoded as JSON), and otherwise a
// refusal that passes the policy gates. A success that never came whole
// fails the call with the transport's cause ("<label>: <cause>"), however
// far it got: its connection broke or was closed before the body's framing
// said it ended, or the idle guard cut it. Only a refusal keeps what arrived
// of its body, for its error text. A call that takes one success status by
// its head alone (its answer says nothing more) names that status: such an
// answer's body is closed unread, so however it would have ended, the
// answer is a success.
//
// Error forms: "build request: <cause>", "<label>: <transport cause>",
// "decode <thing>: <cause>", "<label>: HTTP <status>: <body>". Transport
// causes never show a URL's query; decode causes never quote the body.

#ifndef TOLVENAR_API_REQUEST_H_
#define TOLVENAR_API_REQUEST_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace tv::api {

// An answer as the calls examine it.
struct Reply {
  int status = 0;
  http::Headers headers;
  // The body bytes that arrived.
  std::string body;
  // Set when reading the body failed; `body` then holds the part that
  // arrived. Send never returns a 2xx reply with it set.
  std::optional<Error> read_error;
};

// A call's result with the HTTP status of its answer, for callers that turn
// statuses into error codes. `status` is 0 when no answer arrived, and the
// answer's status otherwise, also beside an error.
template <class T>
struct WithStatus {
  Result<T> result;
  int status = 0;
};

// `id` escaped as one path segment (letters, digits and - _ . ~ $ & + = : @
// stay, every other byte becomes %XX). An empty id, "." and ".." are refused
// before any request: `invalid <kind> "<id>"` (an empty id would make "//",
// which proxies merge into the parent route).
Result<std::string> PathSegment(std::string_view kind, std::string_view id);

// "?" and the pairs sorted by key, form-encoded, joined by "&"; "" when there
// are no pairs. Callers leave out optional keys whose value is empty.
std::string QueryString(const std::vector<std::pair<std::string, std::string>>& params);

// Why `url` does not parse as an absolute URL ("invalid URL: <why>"), or
// nothing when it does. The text never shows the URL.
std::optional<std::string> URLProblem(const std::string& url);

// A request with `method` and `url` (sent as given), the bearer header and,
// when `body` is given, that body with Content-Type "application/json".
// Fails with "build request: <why>" when the URL does not parse; the text
// never shows the URL.
Result<http::Request> NewRequest(std::string_view method, std::string url, std::string_view token,
                                 std::optional<std::string> body = std::nullopt);

// A record or map encoded as a compact JSON request body.
template <class T>
Result<std::string> EncodeBody(const T& value) {
  auto text = json::Encode(value);
  if (!text) return Fail(Wrap(text.error(), "encode request"));
  return text;
}

// Sends `req` on `client` and reads the whole answer. A failure to obtain an
// answer fails with "<label>: <cause>" (the cause stays testable: a
// TransportError, the scope's error); so does a 2xx answer whose body broke
// off, or with "<read_label>: <cause>" for the calls that name their read
// failures apart. A refusal whose body broke off is the reply, with what
// arrived and its `read_error`.
//
// `unread_status`, when it is one of 200-299, is the success that the call
// takes by its head alone: an answer with that status is the reply (empty
// body, no `read_error`) as soon as its head has come, and its body is not
// read, so a body that would break off, or never come, fails nothing. Every
// other status is read and judged as above.
Result<Reply> Send(const Context& ctx, const http::Client& client, const http::Request& req, std::string_view label,
                   std::optional<std::string_view> read_label = std::nullopt, int unread_status = 0);

// NewRequest, then Send (with `unread_status` as there).
Result<Reply> Call(const Context& ctx, const http::Client& client, std::string_view method, std::string url,
                   std::string_view token, std::optional<std::string> body, std::string_view label,
                   int unread_status = 0);

// Sends `req` and reads at most body_limit(head) bytes of the answer's body
// (the rest is not read; stopping there is no failure; 0 stops the exchange
// right after the head, whatever the body would have been). A failure to
// obtain an answer, or an answer that the idle guard cut after its head, is
// returned as it came from the HTTP layer; any other failure to read the
// body is the reply's `read_error`, beside what arrived, for the caller to
// judge (WholeSuccess, or a read failure of its own).
Result<Reply> Exchange(const Context& ctx, const http::Client& client, const http::Request& req,
                       const std::function<size_t(const http::Response& head)>& body_limit);

// `reply`, unless it has a 2xx status and its body broke off: then
// "<label>: <cause>". A success is whole or it is not one.
Result<Reply> WholeSuccess(Reply reply, std::string_view label);

// "<label>: HTTP <status>: <body>".
Error RefusalError(std::string_view label, int status, std::string_view body);

// The policy gate step: the terms or organization-feature error when the
// answer is one of those refusals, else `fallback`.
Error Refused(std::string_view base_url, const Reply& reply, Error fallback);

// The answer body decoded as T; "decode <what>: <cause>" when it does not
// decode. Unknown keys are skipped, absent keys stay empty. The answer may
// nest as deep as the platform stores: a field whose value nests deeper than
// json::kMaxDepth is left out (json::DecodeAnyDepth), not the answer.
template <class T>
Result<T> DecodeReply(std::string_view what, std::string_view body) {
  std::vector<std::string> left_out;
  auto out = json::DecodeAnyDepth<T>(body, left_out);
  if (!out) return Fail(Wrap(out.error(), fmt::format("decode {}", what)));
  return out;
}

// The usual examination of an answer, after the call's special statuses:
// status `success` decodes as T ("decode <what>: <cause>"); any other is the
// refusal "<label>: HTTP <status>: <body>", through the policy gates.
template <class T>
Result<T> DecodeAnswer(std::string_view base_url, const Reply& reply, int success, std::string_view label,
                       std::string_view what) {
  if (reply.status != success) return Fail(Refused(base_url, reply, RefusalError(label, reply.status, reply.body)));
  return DecodeReply<T>(what, reply.body);
}

// Sends `req` on `client` and examines the answer as the calls with typed
// refusals do: "<op>: <transport cause>", "read <what>: <cause>" when the
// body breaks off, any 2xx decoded as T ("decode <what>: <cause>"), any other
// status an HTTPStatusError (op, status, whole body), passed through the
// policy gates when `gate_base_url` is given.
template <class T>
Result<T> SendFor2xx(const Context& ctx, const http::Client& client, const http::Request& req, std::string_view op,
                     std::string_view what, std::optional<std::string_view> gate_base_url) {
  const std::string read_label = fmt::format("read {}", what);
  TV_ASSIGN_OR_RETURN(Reply reply, Send(ctx, client, req, op, read_label));
  if (reply.read_error) return Fail(Wrap(*reply.read_error, read_label));
  if (reply.status < 200 || reply.status > 299) {
    Error refusal = Error::Make<HTTPStatusError>(std::string(op), reply.status, reply.body);
    return Fail(gate_base_url ? Refused(*gate_base_url, reply, std::move(refusal)) : std::move(refusal));
  }
  return DecodeReply<T>(what, reply.body);
}

// The `detail` and `code` of a refusal body; both empty when the body does
// not decode as such an object.
struct ErrorDetail {
  std::string detail;
  std::string code;
};
TV_JSON_RECORD(ErrorDetail, TV_FIELD(detail), TV_FIELD(code));
ErrorDetail DecodeErrorDetail(std::string_view body);

}  // namespace tv::api

#endif  // TOLVENAR_API_REQUEST_H_
