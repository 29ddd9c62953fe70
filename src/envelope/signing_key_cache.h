// The signing-key registry as the commands obtain it: the platform's list,
// validated, kept in a small per-user cache file that is bound to one server
// and trusted for a while; and the checks that tie a signed header to the
// server the user selected.
//
// Cache file (default "envelope-signing-keys.json", see DefaultKeyCachePath),
// one JSON object written with two-space indentation and a final line break:
//   fetched_at  RFC 3339 in UTC, up to nine fractional digits, suffix Z
//   server_url  the server the list came from, trailing "/" removed
//   keys        the list exactly as fetched, in the server's order
// It is read leniently (unknown members ignored) and replaced atomically.
// No lock is taken: two processes refreshing at once each rename a complete
// file of their own into place.

#ifndef TOLVENAR_ENVELOPE_SIGNING_KEY_CACHE_H_
#define TOLVENAR_ENVELOPE_SIGNING_KEY_CACHE_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"
#include "envelope/canonical_json.h"
#include "envelope/signing_key.h"

namespace tv::envelope {

inline constexpr std::string_view kKeyCacheFileName = "envelope-signing-keys.json";
// How long a cached list is trusted.
inline constexpr std::chrono::seconds kKeyCacheMaxAge{300};

// TOLVENAR_CONFIG_DIR/envelope-signing-keys.json when that variable is set
// and not empty; else <config>/tolvenar/envelope-signing-keys.json, where
// <config> is XDG_CONFIG_HOME when it holds an absolute path, else
// HOME/.config (relative to the working directory when HOME is empty too).
std::filesystem::path DefaultKeyCachePath();

// The registry of a published list. The entries are checked in order and
// the first failure is returned: "TENV signing-key registry is empty",
// "unsupported signing algorithm %q" (alg other than "Ed25519"), "unsafe
// signing-key status %q" (other than "active" or "retired"), "duplicate
// signing key id %d", "invalid Ed25519 public key for id %d" (not canonical
// padded Base64 of 32 bytes). Active and retired keys verify alike.
Result<SigningKeyRegistry> decodeSigningKeys(const std::vector<SigningKey>& keys);

// A cache file's content.
struct KeyCache {
  Time fetched_at;
  std::string server_url;
  std::vector<SigningKey> keys;
};

// Reads the cache file. Failures: a directory that the user does not own
// or that others may write to (CheckPrivateDir), the read error (a missing
// file too), "decode signing-key cache: %w", "signing-key cache has no
// fetch timestamp", "signing-key cache has no server binding".
Result<KeyCache> readKeyCache(const std::filesystem::path& path);

// Replaces the cache file: its directory and missing parents are created
// with mode 0700, and the directory is refused unless the user owns it and
// no one else may write to it ("create signing-key cache directory: %w"); a
// link at `path` is replaced, not followed. The record goes to a
// ".envelope-signing-keys-<random>" file beside it (created exclusively,
// mode 0600), which is synced and renamed over `path`. Each
// step fails with its own message ("encode signing-key cache: %w", "create
// signing-key cache: %w", "secure ...", "write ...", "sync ...", "close
// ...", "commit signing-key cache: %w") and the temporary file is removed.
Status writeKeyCache(const std::filesystem::path& path, const KeyCache& cache);

// Fetches the signing-key list; the commands pass the platform call.
using FetchSigningKeysFn = std::function<Result<std::vector<SigningKey>>()>;

// The registry for `server_url` (every trailing "/" removed first). A cache
// for exactly that text (no further normalisation) whose age at `now` is at
// least 0 and below `max_age` is used without a fetch; its list's failure
// is returned as it is. Otherwise (stale, missing, unreadable or foreign
// cache) the list is fetched ("fetch TENV signing keys: %w"), validated
// (failures unchanged, the cache left as it was) and written to the cache
// at `now` in UTC, whose failure fails the resolution.
Result<SigningKeyRegistry> ResolveSigningKeys(const std::filesystem::path& cache_path, std::string_view server_url,
                                              std::chrono::seconds max_age, Time now, const FetchSigningKeysFn& fetch);

// The header's `issuer` must be an object ("TENV signed issuer is
// malformed") whose `base_url` is text naming the same server as
// `server_url` ("TENV signed issuer does not match the selected server").
Status ValidateIssuer(const JsonValue& header, std::string_view server_url);

// True when both URLs parse as absolute http or https URLs (any letter
// case) with a host and without user information, query or fragment, and
// agree in lower-case scheme, lower-case host with its port, and escaped
// path without trailing "/". An explicit default port differs from none.
bool SameServerURL(std::string_view a, std::string_view b);

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_SIGNING_KEY_CACHE_H_
