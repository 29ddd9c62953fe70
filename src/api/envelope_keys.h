// The platform's envelope key service: the public signing-key registry that
// sealed-file headers are verified against, and the audited release of one
// envelope's content key.
//
// Both calls use the HTTP client that does not follow redirects (a redirect
// answer is itself the answer) and read at most kEnvelopeReplyLimit bytes of
// a body (a longer one is cut there). Errors are returned, never logged.

#ifndef TOLVENAR_API_ENVELOPE_KEYS_H_
#define TOLVENAR_API_ENVELOPE_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tv::api {

inline constexpr size_t kEnvelopeReplyLimit = 1 << 20;

// The client version sent with every key release.
inline constexpr std::string_view kEnvelopeClientVersion = "0.1.0";

// One entry of the registry list; a key_id outside 0..65535 does not decode.
struct SigningKey {
  uint16_t key_id = 0;
  std::string alg;
  std::string public_key_b64;
  std::string status;
};
TV_JSON_RECORD(SigningKey, TV_FIELD(key_id), TV_FIELD(alg), TV_FIELD(public_key_b64), TV_FIELD(status));

// The released key material, not checked here: callers compare every member
// with the signed header.
struct EnvelopeKeyMaterial {
  std::string dek_b64;
  std::string cipher;
  uint32_t chunk_size = 0;
  std::string nonce_prefix_b64;
  std::string envelope_id;
};
TV_JSON_RECORD(EnvelopeKeyMaterial, TV_FIELD(dek_b64), TV_FIELD(cipher), TV_FIELD(chunk_size),
               TV_FIELD(nonce_prefix_b64), TV_FIELD(envelope_id));

// A refusal of the key service: the HTTP status and the refusal body's
// `code` and `detail`. Text: "<code>: <detail>" when both are set, the one
// that is set alone, else "envelope API returned HTTP <status>".
class EnvelopeAPIError : public ErrorNode {
 public:
  EnvelopeAPIError(int status_code, std::string code, std::string detail)
      : status_code_(status_code), code_(std::move(code)), detail_(std::move(detail)) {}
  std::string Message() const override;

  int status_code() const { return status_code_; }
  const std::string& code() const { return code_; }
  const std::string& detail() const { return detail_; }

 private:
  int status_code_;
  std::string code_;
  std::string detail_;
};

// GET <base without trailing "/">/api/envelopes/signing-keys/ with no header
// at all (no credentials). Status 200: the list as sent (the JSON null gives
// an empty list). Errors: "build signing-key request: ...", "GET envelope
// signing keys: <transport cause>", "read signing-key response: ...",
// "decode signing-key response: ...", "GET envelope signing keys: HTTP
// <status>: <body>".
Result<std::vector<SigningKey>> FetchEnvelopeSigningKeys(const Context& ctx, std::string_view base_url);

// POST <base without trailing "/">/api/envelopes/<envelope id>/key/ with the
// bearer token and the compact body {"client", "client_version",
// "header_sha256", "purpose"} in that order. The envelope id must be a UUID
// (either letter case), else "invalid envelope id <quoted>" before any
// request. Status 200: the material, whose texts the caller wipes; the
// answer body is wiped once decoded (copies that the HTTP layer outgrew while
// the body arrived, libcurl's and TLS's receive buffers and the parsed JSON
// document are freed as they are). Another status: the terms or
// organization-feature gate's error when the body is one of those refusals,
// else an EnvelopeAPIError. Other errors: "encode envelope key request:
// ...", "build envelope key request: ...", "POST envelope key: <transport
// cause>", "read envelope key response: ...", "decode envelope key
// response: ...".
Result<EnvelopeKeyMaterial> ReleaseEnvelopeKey(const Context& ctx, std::string_view base_url, std::string_view token,
                                               std::string_view envelope_id, std::string_view header_sha256,
                                               std::string_view purpose, std::string_view client,
                                               std::string_view client_version);

}  // namespace tv::api

#endif  // TOLVENAR_API_ENVELOPE_KEYS_H_
