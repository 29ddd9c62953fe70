/*
 * Computes the Authorization value of a request in the steps of Signature Version 4. SignRequest
 * adds its headers to the request, and Signature then hashes the canonical form into the string to
 * sign and signs that with a key derived from the secret. The names listed for the store and the
 * header lines that are hashed both come from CanonicalHeaderMap, so they agree in spelling and
 * order. The functions share no state, but headers must be complete before any signing step reads
 * them.
 */
#include "storage/sigv4.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "core/crypto.h"

namespace tv::storage {
namespace {

// OpenSSL fails these digests only when it cannot allocate; an empty result
// then yields a signature that the store refuses, never a wrong success.
std::string Hmac(std::string_view key, std::string_view data) {
  auto mac = crypto::HmacSha256(crypto::Bytes(key), crypto::Bytes(data));
  if (!mac) return {};
  return std::string(reinterpret_cast<const char*>(mac->data()), mac->size());
}

// Changes ASCII letters alone, whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trims the value and collapses inner runs of spaces and tabs into one space.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A run of blanks is only remembered, and written once another character follows. Leading
      // blanks are dropped because `out` is still empty, trailing ones because nothing follows: "
      // a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// Lower-cased name -> canonical values joined with ','.
std::map<std::string, std::string> CanonicalHeaderMap(const SigningRequest& req) {
  std::map<std::string, std::string> m;
  for (const auto& [name, value] : req.headers) {
    std::string key = Lower(name);
    // The first value creates the entry and later ones are appended in request order: values 1 and
    // 2 of one name give "1,2".
    auto [it, inserted] = m.try_emplace(key, CanonicalValue(value));
    if (!inserted) it->second += "," + CanonicalValue(value);
  }
  return m;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15 below: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

std::string HexSha256(std::string_view data) {
  auto digest = crypto::Sha256(data);
  return digest ? crypto::ToHex(*digest) : std::string();
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string SignedHeaders(const SigningRequest& req) {
  std::string out;
  for (const auto& [name, value] : CanonicalHeaderMap(req)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string CanonicalRequest(const SigningRequest& req) {
  std::vector<std::pair<std::string, std::string>> q;
  q.reserve(req.query.size());
  // Encoding comes before sorting because the order is that of the encoded text: raw "a-" sorts
  // before "a:", but "a%3A" sorts before "a-". Equal names are ordered by value.
  for (const auto& [k, v] : req.query) q.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query += '&';
    query += k + "=" + v;
  }
  std::string headers;
  // Each header line ends with its own newline, so the newline in the format below leaves the
  // empty line that separates the headers from the signed names.
  for (const auto& [name, value] : CanonicalHeaderMap(req)) headers += name + ":" + value + "\n";
  // An empty path is signed as "/"; any other goes in as given, since encoding it again would turn
  // "%20" into "%2520".
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, req.path.empty() ? "/" : req.path, query, headers,
                     SignedHeaders(req), req.payload_hash);
}

std::string CredentialScope(std::string_view amz_date, std::string_view region, std::string_view service) {
  // The first eight characters of the amz date are its YYYYMMDD part, the same part that Signature
  // starts its key chain with; the two must match.
  return fmt::format("{}/{}/{}/aws4_request", amz_date.substr(0, 8), region, service);
}

std::string StringToSign(std::string_view amz_date, std::string_view scope, const SigningRequest& req) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, HexSha256(CanonicalRequest(req)));
}

std::string Signature(std::string_view secret_key, std::string_view region, std::string_view service,
                      std::string_view amz_date, const SigningRequest& req) {
  // Each step's raw 32-byte digest, not its hex form, is the key of the next, so the final key
  // holds for one day, region and service.
  std::string key = Hmac("AWS4" + std::string(secret_key), amz_date.substr(0, 8));
  key = Hmac(key, region);
  key = Hmac(key, service);
  key = Hmac(key, "aws4_request");
  std::string sig = Hmac(key, StringToSign(amz_date, CredentialScope(amz_date, region, service), req));
  return crypto::ToHex(crypto::Bytes(sig));
}

std::string SignRequest(SigningRequest& req, const AwsCredentials& creds, std::string_view region,
                        std::string_view service, std::chrono::system_clock::time_point now,
                        bool content_sha256_header) {
  std::string amz_date = AmzDate(now);
  // The date is taken once and used for the header, the scope and the key. Headers are appended
  // before the names and signature are computed, so one added after this call is not covered.
  // Signing the same `req` twice would append a second x-amz-date, which the canonical form joins
  // to the first with a comma.
  req.headers.emplace_back("x-amz-date", amz_date);
  // Without this header the payload hash still enters the signature, as the last line of the
  // canonical request.
  if (content_sha256_header) req.headers.emplace_back("x-amz-content-sha256", req.payload_hash);
  if (!creds.session_token.empty()) req.headers.emplace_back("x-amz-security-token", creds.session_token);
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", creds.access_key,
                     CredentialScope(amz_date, region, service), SignedHeaders(req),
                     Signature(creds.secret_key, region, service, amz_date, req));
}

}  // namespace tv::storage
