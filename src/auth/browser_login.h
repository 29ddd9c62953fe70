// Browser sign-in: the OAuth 2.0 authorization-code grant with PKCE (S256)
// and a loopback callback on 127.0.0.1.

#ifndef TOLVENAR_AUTH_BROWSER_LOGIN_H_
#define TOLVENAR_AUTH_BROWSER_LOGIN_H_

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::auth {

// Signs the user in through the system browser: serves "/callback" on
// 127.0.0.1 at a port the system picks, opens the authorization page with
// "xdg-open", waits up to `limit` (300 s when zero; a negative limit ends the
// wait at once) for the browser to come back with a code and the expected
// state, and exchanges the code for tokens within what is left of `limit`
// (a token endpoint still silent then fails the exchange: "token request:
// ..." wrapping ErrDeadlineExceeded()). Prompts go to `out`. When `ctx`
// ends first, the wait (or the exchange) stops with ctx's Err(). The record
// carries the tokens, the expiry and the e-mail when the token answer holds
// one; server_url and client_id are left for the caller. Stores nothing.
Result<Credentials> Login(const Context& ctx, std::string_view server_url, std::string_view client_id,
                          std::chrono::nanoseconds limit, std::ostream& out = std::cout);

// 48 random bytes, URL-safe Base64 without padding (64 characters).
Result<std::string> GenerateCodeVerifier();
// URL-safe Base64 without padding of SHA-256(verifier) (43 characters).
std::string CodeChallenge(std::string_view verifier);
// 16 random bytes, URL-safe Base64 without padding (22 characters).
Result<std::string> GenerateState();

// server_url + "/o/authorize/?" + the form-encoded pairs client_id,
// code_challenge, code_challenge_method=S256, redirect_uri,
// response_type=code, scope="read write openid", state.
std::string BuildAuthURL(std::string_view server_url, std::string_view client_id, std::string_view redirect_uri,
                         std::string_view challenge, std::string_view state);

// Trades an authorization code for tokens at server_url + "/o/token/".
// Failures: "token request: ...", "decode token response: ...", "token
// endpoint returned <status>: map[...]".
Result<Credentials> ExchangeCode(const Context& ctx, std::string_view server_url, std::string_view client_id,
                                 std::string_view code, std::string_view verifier, std::string_view redirect_uri);

// Starts "xdg-open <url>" (found on PATH, no shell) without waiting for it;
// the child is reaped in the background. Fails when it cannot be started.
Status OpenBrowser(const std::string& url);

}  // namespace tv::auth

#endif  // TOLVENAR_AUTH_BROWSER_LOGIN_H_
