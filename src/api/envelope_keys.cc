#include "api/envelope_keys.h"

#include <fmt/format.h>

#include "api/clients.h"
#include "api/policy.h"
#include "api/request.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/env.h"
#include "core/text.h"

namespace tv::api {
namespace {

// The body of a key release, members in the order the service expects.
struct KeyReleaseRequest {
  std::string client;
  std::string client_version;
  std::string header_sha256;
  std::string purpose;
};
TV_JSON_RECORD(KeyReleaseRequest, TV_FIELD(client), TV_FIELD(client_version), TV_FIELD(header_sha256),
               TV_FIELD(purpose));

// `method` `url` with no header but those given; "build <what> request:
// <why>" when the URL does not parse.
Result<http::Request> BuildRequest(std::string_view what, std::string method, std::string url) {
  if (auto why = URLProblem(url)) return Fail(Errorf("build {} request: {}", what, *why));
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  return req;
}

// Sends `req` without following redirects and reads at most
// kEnvelopeReplyLimit bytes of the answer.
Result<Reply> SendLimited(const Context& ctx, const http::Request& req) {
  return Exchange(ctx, noRedirectClient(), req, [](const http::Response&) { return kEnvelopeReplyLimit; });
}

}  // namespace

std::string EnvelopeAPIError::Message() const {
  if (!code_.empty() && !detail_.empty()) return code_ + ": " + detail_;
  if (!code_.empty()) return code_;
  if (!detail_.empty()) return detail_;
  return fmt::format("envelope API returned HTTP {}", status_code_);
}

Result<std::vector<SigningKey>> FetchEnvelopeSigningKeys(const Context& ctx, std::string_view base_url) {
  TV_ASSIGN_OR_RETURN(http::Request req,
                      BuildRequest("signing-key", "GET", ServerEndpoint(base_url, "/api/envelopes/signing-keys/")));
  auto reply = SendLimited(ctx, req);
  if (!reply) return Fail(Wrap(reply.error(), "GET envelope signing keys"));
  if (reply->read_error) return Fail(Wrap(*reply->read_error, "read signing-key response"));
  if (reply->status != 200) return Fail(RefusalError("GET envelope signing keys", reply->status, reply->body));
  return DecodeReply<std::vector<SigningKey>>("signing-key response", reply->body);
}

Result<EnvelopeKeyMaterial> ReleaseEnvelopeKey(const Context& ctx, std::string_view base_url, std::string_view token,
                                               std::string_view envelope_id, std::string_view header_sha256,
                                               std::string_view purpose, std::string_view client,
                                               std::string_view client_version) {
  // The id goes into the path unescaped, so it must be exactly a UUID.
  if (!IsUUID(ToLowerASCII(envelope_id))) return Fail(Errorf("invalid envelope id {}", Quote(envelope_id)));
  KeyReleaseRequest body{std::string(client), std::string(client_version), std::string(header_sha256),
                         std::string(purpose)};
  auto text = json::Encode(body);
  if (!text) return Fail(Wrap(text.error(), "encode envelope key request"));
  TV_ASSIGN_OR_RETURN(http::Request req,
                      BuildRequest("envelope key", "POST",
                                   ServerEndpoint(base_url, fmt::format("/api/envelopes/{}/key/", envelope_id))));
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(*text);
  auto reply = SendLimited(ctx, req);
  if (!reply) return Fail(Wrap(reply.error(), "POST envelope key"));
  if (reply->read_error) return Fail(Wrap(*reply->read_error, "read envelope key response"));
  if (reply->status == 200) {
    auto material = DecodeReply<EnvelopeKeyMaterial>("envelope key response", reply->body);
    // The answer carried the key; the caller wipes the material it gets.
    crypto::WipeString(reply->body);
    return material;
  }
  ErrorDetail detail = DecodeErrorDetail(reply->body);
  return Fail(Refused(base_url, *reply,
                      Error::Make<EnvelopeAPIError>(reply->status, std::move(detail.code), std::move(detail.detail))));
}

}  // namespace tv::api
