// Token refresh at the OAuth token endpoint, and the token endpoint's answer
// record shared with the browser sign-in.

#ifndef TOLVENAR_AUTH_REFRESH_H_
#define TOLVENAR_AUTH_REFRESH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "core/context.h"
#include "core/json.h"

namespace tv::auth {

// The most an answer of the OAuth endpoints (token, device authorization,
// device token) may carry; a longer one fails the call as a transport
// failure ("answer body exceeds 1048576 bytes").
inline constexpr size_t kOAuthAnswerLimit = 1024 * 1024;

// The token endpoint's JSON answer; absent members stay empty or zero.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;  // set when the server rotates it
  std::string token_type;
  int64_t expires_in = 0;  // seconds
  std::string email;
};
TV_JSON_RECORD(TokenResponse, TV_FIELD(access_token), TV_FIELD(refresh_token), TV_FIELD(token_type),
               TV_FIELD(expires_in), TV_FIELD(email));

// Trades `refresh_token` for new tokens: a form POST to server_url + "/o/token/"
// (the base URL as given) through a client limited to 10 s per request and
// bound to ctx. The answer carries access_token, refresh_token (the new one,
// else the one sent), token_type and expires_at; the other fields are empty.
// Failures: "refresh token request: ...", "decode refresh response: ...",
// "token endpoint returned <status>: map[...]". No error text holds a token.
Result<Credentials> RefreshAccessToken(const Context& ctx, std::string_view server_url, std::string_view client_id,
                                       std::string_view refresh_token);

namespace internal {

// The first JSON value of `body` (anything after it is ignored), decoded into T.
template <class T>
Result<T> DecodeFirstValue(std::string_view body);
std::string_view FirstJSONValue(std::string_view body);

// `body` decoded as a JSON object and printed as "map[k:v k2:v2]" (keys in
// ascending order, texts bare, numbers in shortest form, nested objects as
// map[...], lists as [a b]); anything else prints as "map[]". The values of
// token members (access_token, refresh_token, id_token) print as "[redacted]".
std::string DescribeErrorBody(std::string_view body);

// Now plus `seconds`, saturating instead of overflowing.
Time ExpiryAfter(int64_t seconds);

// The record a sign-in token answer gives: its tokens, type, e-mail and
// expiry (now plus expires_in).
template <class Answer>
Credentials CredentialsFromTokenAnswer(const Answer& a) {
  Credentials c;
  c.access_token = a.access_token;
  c.refresh_token = a.refresh_token;
  c.token_type = a.token_type;
  c.expires_at = ExpiryAfter(a.expires_in);
  c.user_email = a.email;
  return c;
}

template <class T>
Result<T> DecodeFirstValue(std::string_view body) {
  return json::Decode<T>(FirstJSONValue(body));
}

}  // namespace internal

}  // namespace tv::auth

#endif  // TOLVENAR_AUTH_REFRESH_H_
