// AWS Signature Version 4 request signing, as the object store requires it.
//
// The signer works on a description of the request (method, encoded path,
// decoded query, headers, payload hash) so that the client can sign what it
// sends and a test server can recompute the signature of what it received.

#ifndef TOLVENAR_STORAGE_SIGV4_H_
#define TOLVENAR_STORAGE_SIGV4_H_

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv::storage {

// Static credentials; the session token may be empty.
struct AwsCredentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;
};

// The payload-hash value for a body that is not hashed.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Percent-encoding of RFC 3986: the unreserved characters A-Z a-z 0-9 - . _ ~
// stay, every other byte becomes %XX (upper-case hex); '/' stays as well when
// `keep_slash` is true (object keys, whose segments are encoded one by one).
std::string UriEncode(std::string_view s, bool keep_slash);

// Lower-case hex of SHA-256(data); empty only when OpenSSL cannot allocate,
// which yields a signature that the store refuses.
std::string HexSha256(std::string_view data);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t);

// One request as the signature sees it.
struct SigningRequest {
  std::string method;  // "GET", "PUT", ...
  std::string path;    // canonical URI exactly as sent, already encoded: "/bucket/a%20b.txt"
  std::vector<std::pair<std::string, std::string>> query;    // decoded names and values
  std::vector<std::pair<std::string, std::string>> headers;  // the headers to sign, host included
  std::string payload_hash;                                  // hex SHA-256 of the body, or kUnsignedPayload
};

// "host;range;x-amz-date": the lower-cased names of req.headers, sorted, unique.
std::string SignedHeaders(const SigningRequest& req);

// The canonical request: method, path, sorted encoded query, canonical
// headers (lower-cased names, trimmed values with inner runs of spaces
// collapsed, repeated names joined with ','), signed headers, payload hash.
std::string CanonicalRequest(const SigningRequest& req);

// "<date>/<region>/<service>/aws4_request" for an amz date.
std::string CredentialScope(std::string_view amz_date, std::string_view region, std::string_view service);

// "AWS4-HMAC-SHA256\n<amz_date>\n<scope>\n<hex sha256 of canonical request>".
std::string StringToSign(std::string_view amz_date, std::string_view scope, const SigningRequest& req);

// Lower-case hex signature of `req` (whose headers must already hold
// x-amz-date and every other signed header) with the key chain
// HMAC("AWS4"+secret, date) -> region -> service -> "aws4_request".
std::string Signature(std::string_view secret_key, std::string_view region, std::string_view service,
                      std::string_view amz_date, const SigningRequest& req);

// Signs `req` for `now`: adds x-amz-date, x-amz-content-sha256 (when
// `content_sha256_header`, with req.payload_hash) and x-amz-security-token
// (when the credentials carry a session token) to req.headers and returns the
// Authorization header value
// "AWS4-HMAC-SHA256 Credential=<key>/<scope>, SignedHeaders=<...>, Signature=<hex>".
std::string SignRequest(SigningRequest& req, const AwsCredentials& creds, std::string_view region,
                        std::string_view service, std::chrono::system_clock::time_point now,
                        bool content_sha256_header);

}  // namespace tv::storage

#endif  // TOLVENAR_STORAGE_SIGV4_H_
