/*
 * Supplies the public keys for checking header signatures, from a cache file when it is fresh and
 * from a fetch otherwise, and decides whether two URLs name one server. ResolveSigningKeys drives
 * the first part: readKeyCache, then the server and age tests, then either decodeSigningKeys on
 * the cached list or fetch, decodeSigningKeys and writeKeyCache in that order. Validation precedes
 * the write, so a fetched list that fails it does not replace the cache. ValidateIssuer and
 * SameServerURL rest on ServerForm, which brings a URL to one comparable text; the cache binding
 * compares plainer text, with only trailing slashes removed.
 */
#include "envelope/signing_key_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "core/crypto.h"
#include "core/env.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "envelope/header_checks.h"

namespace tv::envelope {

TV_JSON_RECORD(KeyCache, TV_FIELD(fetched_at), TV_FIELD(server_url), TV_FIELD(keys));

namespace {

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Error SysError(std::string_view context, std::string op, const std::filesystem::path& path, int code) {
  return Wrap(Error::Make<PathError>(std::move(op), path.string(), code), context);
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// RFC 3986 "unreserved" and "sub-delims".
bool IsUnreservedOrSubDelim(char c) {
  return IsAlpha(c) || IsDigit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// True when every "%" of `s` starts an escape of two hexadecimal digits.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3,
    // so it fails.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A host as RFC 3986 writes one: a bracketed IP literal, or a name of
// unreserved characters, sub-delims and escapes (bytes beyond ASCII are
// taken as they come).
bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!IsHex(c) && c != ':' && c != '.' && c != 'v' && c != 'V' && !IsUnreservedOrSubDelim(c)) return false;
    }
    return true;
  }
  for (char c : host) {
    if (!IsUnreservedOrSubDelim(c) && c != '%' && static_cast<unsigned char>(c) < 0x80) return false;
  }
  return ValidEscapes(host);
}

// The path with every character that a path may not hold as it stands
// percent-escaped; nullopt for a control character or a broken escape.
std::optional<std::string> EscapedPath(std::string_view path) {
  if (!ValidEscapes(path)) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    // "%" is copied as it stands, since ValidEscapes has accepted every escape above; escaping it
    // again would turn "%20" into "%2520".
    if (IsUnreservedOrSubDelim(ch) || ch == '/' || ch == ':' || ch == '@' || ch == '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The form two URLs of one server share, or nullopt when `url` is no
// absolute http(s) URL with a host and without user, query or fragment.
// The URL is read by the generic syntax of RFC 3986: a host is only what
// stands between "//" and the path, so "http:/h" and "http:///h" have none.
std::optional<std::string> ServerForm(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(url[0])) return std::nullopt;
  for (char c : url.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const std::string scheme = ToLowerASCII(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // no authority, so no host
  rest.remove_prefix(2);
  // A query or fragment, even an empty one.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const size_t slash = std::min(rest.find('/'), rest.size());
  const std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user information
  // The colons inside a bracketed literal are no port separator, so the search starts at "]":
  // "[::1]:8080" splits into "[::1]" and ":8080". With no "]" nothing is found and ValidHost
  // refuses the whole authority.
  size_t port_at = authority.find(':', authority.starts_with('[') ? authority.find(']') : 0);
  if (port_at == std::string_view::npos) port_at = authority.size();
  const std::string_view host = authority.substr(0, port_at);
  const std::string_view port = authority.substr(port_at);  // ":" and digits, or empty
  if (!ValidHost(host)) return std::nullopt;
  for (char c : port.substr(port.empty() ? 0 : 1)) {
    if (!IsDigit(c)) return std::nullopt;
  }
  auto path = EscapedPath(rest.substr(slash));
  if (!path) return std::nullopt;
  // The path keeps its letter case, escapes included, so "/a%2f" and "/a%2F" differ.
  return scheme + "://" + ToLowerASCII(authority) + TrimTrailingSlashes(*path);
}

}  // namespace

std::filesystem::path DefaultKeyCachePath() {
  std::string dir = EnvOrDefault("TOLVENAR_CONFIG_DIR", "");
  if (!dir.empty()) return std::filesystem::path(dir) / kKeyCacheFileName;
  std::string xdg = EnvOrDefault("XDG_CONFIG_HOME", "");
  if (!xdg.empty() && xdg.front() == '/') return std::filesystem::path(xdg) / "tolvenar" / kKeyCacheFileName;
  std::string home = EnvOrDefault("HOME", "");
  std::filesystem::path base =
      home.empty() ? std::filesystem::path(".config") : std::filesystem::path(home) / ".config";
  return base / "tolvenar" / kKeyCacheFileName;
}

Result<SigningKeyRegistry> decodeSigningKeys(const std::vector<SigningKey>& keys) {
  if (keys.empty()) return Fail(Error("TENV signing-key registry is empty"));
  SigningKeyRegistry registry;
  // Needed because SigningKeyRegistry::Add replaces an earlier key without a word, which would
  // hide a repeated id.
  std::set<uint16_t> seen;
  for (const SigningKey& k : keys) {
    if (k.alg != "Ed25519") return Fail(Errorf("unsupported signing algorithm {}", Quote(k.alg)));
    if (k.status != "active" && k.status != "retired") {
      return Fail(Errorf("unsafe signing-key status {}", Quote(k.status)));
    }
    if (!seen.insert(k.key_id).second) return Fail(Errorf("duplicate signing key id {}", k.key_id));
    auto raw = StrictBase64(k.public_key_b64);
    if (!raw || raw->size() != 32) return Fail(Errorf("invalid Ed25519 public key for id {}", k.key_id));
    registry.Add(k.key_id, std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
  }
  return registry;
}

// Leaves the entries of `keys` unchecked; ResolveSigningKeys passes them to decodeSigningKeys. It
// also treats every failure here as a missing cache and fetches.
Result<KeyCache> readKeyCache(const std::filesystem::path& path) {
  // Keys in a directory that others may change could be theirs.
  if (path.has_parent_path()) TV_RETURN_IF_ERROR(CheckPrivateDir(path.parent_path()));
  TV_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  auto cache = json::Decode<KeyCache>(text);
  if (!cache) return Fail(Wrap(cache.error(), "decode signing-key cache"));
  if (cache->fetched_at.IsZero()) return Fail(Error("signing-key cache has no fetch timestamp"));
  if (cache->server_url.empty()) return Fail(Error("signing-key cache has no server binding"));
  return cache;
}

Status writeKeyCache(const std::filesystem::path& path, const KeyCache& cache) {
  auto text = json::Encode(cache, 2);
  if (!text) return Fail(Wrap(text.error(), "encode signing-key cache"));
  *text += '\n';
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto st = MakeCheckedPrivateDir(dir); !st) {
      return Fail(Wrap(st.error(), "create signing-key cache directory"));
    }
  }
  std::array<uint8_t, 8> suffix{};
  if (auto st = crypto::RandomBytes(suffix); !st) return Fail(Wrap(st.error(), "create signing-key cache"));
  // Placed in the target's own directory, because rename cannot move a file across file systems.
  std::filesystem::path tmp =
      (dir.empty() ? std::filesystem::path(".") : dir) / (".envelope-signing-keys-" + crypto::ToHex(suffix));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SysError("create signing-key cache", "open", tmp, errno));
  // Every way out from here that is not the rename removes the temporary file.
  auto abandon = [&](Error err) {
    // fd is -1 once the file has been closed below, and then only the unlink is left to do.
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600. errno is
  // read into the Error before abandon runs close and unlink, which could change it.
  if (::fchmod(fd, 0600) != 0) return abandon(SysError("secure signing-key cache", "chmod", tmp, errno));
  if (auto st = PWrite(fd, *text, 0); !st) return abandon(Wrap(st.error(), "write signing-key cache"));
  // Synced before the rename, so that `path` is not switched to a file whose bytes are not yet on
  // disk.
  if (::fsync(fd) != 0) return abandon(SysError("sync signing-key cache", "sync", tmp, errno));
  int closed = ::close(fd);
  // Cleared even when close failed: the number may already belong to another file, and abandon
  // would close it again.
  fd = -1;
  if (closed != 0) return abandon(SysError("close signing-key cache", "close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return abandon(SysError("commit signing-key cache", "rename", tmp, errno));
  }
  return Ok();
}

Result<SigningKeyRegistry> ResolveSigningKeys(const std::filesystem::path& cache_path, std::string_view server_url,
                                              std::chrono::seconds max_age, Time now, const FetchSigningKeysFn& fetch) {
  std::string server = TrimTrailingSlashes(server_url);
  if (auto cached = readKeyCache(cache_path); cached && cached->server_url == server) {
    std::chrono::nanoseconds age = now.Sub(cached->fetched_at);
    // A fetch time later than `now` gives a negative age and counts as stale. With max_age 300 s,
    // an age of 299 s is used and 300 s is not. A cached list that fails decodeSigningKeys is
    // returned as an error, without a fetch.
    if (age >= std::chrono::nanoseconds(0) && age < max_age) return decodeSigningKeys(cached->keys);
  }
  auto keys = fetch();
  if (!keys) return Fail(Wrap(keys.error(), "fetch TENV signing keys"));
  TV_ASSIGN_OR_RETURN(SigningKeyRegistry registry, decodeSigningKeys(*keys));
  // `now` was taken before the fetch, so the time the fetch took counts towards the cache's age.
  // The list can be moved because registry holds its own key bytes.
  KeyCache fresh{now.WithOffset(0), server, std::move(*keys)};
  TV_RETURN_IF_ERROR(writeKeyCache(cache_path, fresh));
  return registry;
}

Status ValidateIssuer(const JsonValue& header, std::string_view server_url) {
  const JsonValue* issuer = header.Find("issuer");
  if (issuer == nullptr || !issuer->is_object()) return Fail(Error("TENV signed issuer is malformed"));
  const JsonValue* base = issuer->Find("base_url");
  if (base == nullptr || !base->is_string() || !SameServerURL(base->as_string(), server_url)) {
    return Fail(Error("TENV signed issuer does not match the selected server"));
  }
  return Ok();
}

bool SameServerURL(std::string_view a, std::string_view b) {
  auto fa = ServerForm(a);
  auto fb = ServerForm(b);
  // A URL that ServerForm refuses equals nothing, not even itself, so two identical malformed
  // texts give false.
  return fa && fb && *fa == *fb;
}

}  // namespace tv::envelope
