#include "envelope/signing_key_cache.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// One part of a parsed URL, or nullopt when the URL has none.
std::optional<std::string> UrlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// The form two URLs of one server share, or nullopt when `url` is no
// absolute http(s) URL with a host and without user, query or fragment.
std::optional<std::string> ServerForm(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  std::string lower_scheme = ToLowerASCII(*scheme);
  if (lower_scheme != "http" && lower_scheme != "https") return std::nullopt;
  auto host = UrlPart(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  if (UrlPart(u.get(), CURLUPART_USER) || UrlPart(u.get(), CURLUPART_PASSWORD) || UrlPart(u.get(), CURLUPART_QUERY) ||
      UrlPart(u.get(), CURLUPART_FRAGMENT)) {
    return std::nullopt;
  }
  // The text also carries "?" or "#" with nothing after them, which the
  // parser does not report as parts.
  if (text.find_first_of("?#") != std::string::npos) return std::nullopt;
  std::string form = lower_scheme + "://" + ToLowerASCII(*host);
  if (auto port = UrlPart(u.get(), CURLUPART_PORT)) form += ":" + *port;
  form += TrimTrailingSlashes(UrlPart(u.get(), CURLUPART_PATH).value_or(""));
  return form;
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

Result<KeyCache> readKeyCache(const std::filesystem::path& path) {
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
    if (auto st = MakePrivateDir(dir); !st) return Fail(Wrap(st.error(), "create signing-key cache directory"));
  }
  std::array<uint8_t, 8> suffix{};
  if (auto st = crypto::RandomBytes(suffix); !st) return Fail(Wrap(st.error(), "create signing-key cache"));
  std::filesystem::path tmp =
      (dir.empty() ? std::filesystem::path(".") : dir) / (".envelope-signing-keys-" + crypto::ToHex(suffix));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SysError("create signing-key cache", "open", tmp, errno));
  // Every way out from here that is not the rename removes the temporary file.
  auto abandon = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  if (::fchmod(fd, 0600) != 0) return abandon(SysError("secure signing-key cache", "chmod", tmp, errno));
  if (auto st = PWrite(fd, *text, 0); !st) return abandon(Wrap(st.error(), "write signing-key cache"));
  if (::fsync(fd) != 0) return abandon(SysError("sync signing-key cache", "sync", tmp, errno));
  int closed = ::close(fd);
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
    if (age >= std::chrono::nanoseconds(0) && age < max_age) return decodeSigningKeys(cached->keys);
  }
  auto keys = fetch();
  if (!keys) return Fail(Wrap(keys.error(), "fetch TENV signing keys"));
  TV_ASSIGN_OR_RETURN(SigningKeyRegistry registry, decodeSigningKeys(*keys));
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
  return fa && fb && *fa == *fb;
}

}  // namespace tv::envelope
