/*
 * Trades a refresh token for a new access token and holds the helpers that read token endpoint
 * answers. An answer is first cut down to its leading JSON value, then decoded into a record or,
 * when the status is not 200, turned into a short text for the error message with the token
 * members masked. Lifetimes in seconds become absolute expiry times that saturate instead of
 * wrapping. Nothing is stored here.
 */
#include "auth/refresh.h"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/env.h"
#include "core/http.h"
#include "core/text.h"

namespace tv::auth {

namespace {

// The refresh client: 10 s for the whole exchange, used for nothing else.
const http::Client& RefreshClient() {
  // Built once on first use, which C++ makes thread-safe, and never deleted, so no destructor runs
  // at exit while a refresh may still use it.
  static const auto* client = new http::Client(http::ClientOptions{.timeout = std::chrono::seconds(10)});
  return *client;
}

bool IsTokenKey(const std::string& key) { return key == "access_token" || key == "refresh_token" || key == "id_token"; }

// Appends to out and recurses, so token members are masked at any depth. The object
// {"error":"invalid_grant","id_token":"x"} becomes map[error:invalid_grant id_token:[redacted]].
void Describe(const nlohmann::json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        if (IsTokenKey(key)) {
          out += "[redacted]";
        } else {
          Describe(member, out);
        }
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& elem : v) {
        if (!first) out += ' ';
        first = false;
        Describe(elem, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::null:
      out += "<nil>";
      break;
    default: {  // numbers print as the doubles they decode to
      double d = v.get<double>();
      // Whole numbers print without exponent or fraction, 400 as "400"; from 1e21 on, and for
      // fractions such as 1.5, the shortest form is used. Integers above 2^53 may lose their last
      // digits in the double.
      if (std::floor(d) == d && std::fabs(d) < 1e21) {
        out += fmt::format("{:.0f}", d);
      } else {
        out += fmt::format("{}", d);
      }
    }
  }
}

}  // namespace

namespace internal {

// Finds where the first value ends without validating it, so {"a":1} followed by other text yields
// just {"a":1}. Bracket kinds are not matched with each other; that is left to the parser. The
// result points into body, which must outlive it.
std::string_view FirstJSONValue(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  if (i == body.size()) return body;
  size_t start = i;
  char c = body[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < body.size(); ++i) {
      char ch = body[i];
      if (in_string) {
        if (ch == '\\') {
          // Steps over the escaped character, so that \" does not end the string. Brackets inside
          // strings are not counted either.
          ++i;
        } else if (ch == '"') {
          in_string = false;
          if (depth == 0) return body.substr(start, i + 1 - start);
        }
      } else if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return body.substr(start, i + 1 - start);
      }
    }
    return body.substr(start);  // unterminated: let the parser say so
  }
  while (i < body.size() && std::string_view(" \t\r\n,]}{[\"").find(body[i]) == std::string_view::npos) ++i;
  // A bare number or word ends at the first blank, bracket, comma or quote: "true, 1" gives
  // "true". A body that starts with a stray comma gives an empty view.
  return body.substr(start, i - start);
}

// A body that is not a JSON object, such as an HTML error page, is not quoted and reads like an
// empty object.
std::string DescribeErrorBody(std::string_view body) {
  auto v = json::Parse(FirstJSONValue(body));
  if (!v || !v->is_object()) return "map[]";
  std::string out;
  Describe(*v, out);
  return out;
}

Time ExpiryAfter(int64_t seconds) {
  Time now = Time::Now();
  int64_t base = now.UnixSeconds();
  int64_t sec = 0;
  // The builtin returns true when the sum does not fit, and the nearest limit is used then; a
  // wrapped sum would turn a huge lifetime into a date long past.
  if (__builtin_add_overflow(base, seconds, &sec)) {
    sec = seconds > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return Time::FromUnix(sec, now.Nanosecond(), now.OffsetSeconds());
}

}  // namespace internal

// Fills only the tokens, type and expiry. The e-mail, server URL and client id stay empty, so a
// caller must carry them over from the old record before saving.
Result<Credentials> RefreshAccessToken(const Context& ctx, std::string_view server_url, std::string_view client_id,
                                       std::string_view refresh_token) {
  http::Request req;
  req.method = "POST";
  req.url = ServerEndpoint(server_url, "/o/token/");
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = EncodeQuery({{"client_id", std::string(client_id)},
                          {"grant_type", "refresh_token"},
                          {"refresh_token", std::string(refresh_token)}});
  req.body_limit = kOAuthAnswerLimit;
  auto resp = RefreshClient().Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "refresh token request"));
  if (resp->status != 200) {
    return Fail(Errorf("token endpoint returned {}: {}", resp->status, internal::DescribeErrorBody(resp->body)));
  }
  auto tr = internal::DecodeFirstValue<TokenResponse>(resp->body);
  if (!tr) return Fail(Wrap(tr.error(), "decode refresh response"));
  // A token of blanks alone counts as missing, though an accepted one is kept exactly as received.
  if (TrimSpace(tr->access_token).empty()) return Fail("decode refresh response: access_token is empty");
  if (tr->expires_in <= 0) return Fail("decode refresh response: expires_in must be positive");
  Credentials c;
  c.access_token = tr->access_token;
  c.token_type = tr->token_type;
  c.expires_at = internal::ExpiryAfter(tr->expires_in);
  // A server may leave out the refresh token when the old one stays valid; without this fallback
  // the new record could not be refreshed again.
  c.refresh_token = tr->refresh_token.empty() ? std::string(refresh_token) : tr->refresh_token;
  return c;
}

}  // namespace tv::auth
