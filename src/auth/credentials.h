// The signed-in identity that every process of the user shares, and the
// store that keeps it.
//
// The record lives in one of three homes, always as the same compact JSON
// text: the environment variable TOLVENAR_CREDENTIALS_JSON (read only, and
// when it holds a value nothing else is read), the secret-store item
// (service "tolvenar", account "auth"), and the private file "credentials" in
// the "tolvenar" directory of the user configuration directory, used when the
// secret store cannot be reached.
//
// Three locks keep tasks and processes apart, always taken in this order and
// released in reverse: an in-process mutex whose waiters give up when their
// Context ends (writers and refreshers queue on it), an exclusive flock on
// the lock file beside the credentials file (every process of the user, and
// every open of it within one process), and an in-process reader/writer lock
// around the secret store and the file.

#ifndef TOLVENAR_AUTH_CREDENTIALS_H_
#define TOLVENAR_AUTH_CREDENTIALS_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/secret_store.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace tv::auth {

// The sign-in record: a plain value.
struct Credentials {
  std::string access_token;   // bearer token for the platform API
  std::string refresh_token;  // empty when the server issued none
  std::string token_type;     // as the token endpoint reported it
  Time expires_at;            // the zero time counts as long expired
  std::string user_email;
  std::string server_url;  // backend base URL that issued the tokens
  std::string client_id;   // OAuth client id used at sign-in

  friend bool operator==(const Credentials&, const Credentials&) = default;
};
TV_JSON_RECORD(Credentials, TV_FIELD(access_token), TV_FIELD_OMITEMPTY(refresh_token), TV_FIELD(token_type),
               TV_FIELD(expires_at), TV_FIELD_OMITEMPTY(user_email), TV_FIELD_OMITEMPTY(server_url),
               TV_FIELD_OMITEMPTY(client_id));

// The stored form: compact JSON, members in declaration order, empty optional
// members left out, the expiry as RFC 3339 text. Fails ("marshal
// credentials: ...") only for an expiry outside the years 0 to 9999.
Result<std::string> EncodeCredentials(const Credentials& c);
// Reads a stored form (members in any order; unknown ones ignored). The
// server URL comes back normalised (NormalizeServerURL), so that one stored
// with a trailing "/" names the same server as the same URL without it.
Result<Credentials> DecodeCredentials(std::string_view text);

// "not logged in (no credentials found)": no record in any home. Returned
// unwrapped; test by identity.
const Error& ErrNotLoggedIn();

// A sign-in that must be repeated. Text: "ERR_AUTH_REAUTH_REQUIRED: access
// token expired; run 'tolvenar auth login' to re-authenticate".
class ReauthRequiredError : public ErrorNode {
 public:
  std::string Message() const override;
};
// The one shared ReauthRequiredError value.
const Error& ErrReauthRequired();

// A record is usable while its expiry lies at least this far ahead.
inline constexpr std::chrono::seconds kRefreshMargin{30};

// "<config>/tolvenar/credentials", where <config> is XDG_CONFIG_HOME when it
// holds an absolute path, else HOME/.config (relative to the working
// directory when HOME is empty too).
std::filesystem::path CredentialsFilePath();

// A mutual-exclusion lock whose waiters can give up.
class ContextMutex {
 public:
  ContextMutex() { permit_.TrySend(0); }
  ContextMutex(const ContextMutex&) = delete;
  ContextMutex& operator=(const ContextMutex&) = delete;

  // Waits for the lock or the end of ctx; then fails with ctx's own Err().
  Status Lock(const Context& ctx);
  // Only a holder calls it.
  void Unlock() { permit_.TrySend(0); }

 private:
  Channel<char> permit_{1};
};

// The exclusive lock on the credentials lock file, held until Release() or
// destruction. Release() unlocks and closes once; later calls do nothing.
class CredentialProcessLock {
 public:
  explicit CredentialProcessLock(LockFile file) : file_(std::move(file)) {}
  void Release() { file_.reset(); }

 private:
  std::optional<LockFile> file_;
};

// The directory of CredentialsFilePath() exists but is not private to the
// user (CheckPrivateDir): whoever else may change it could plant a link or a
// record there. No record in it is read or written, and no lock taken in it;
// a sign-out still removes the user's record from a directory the user owns
// (DeleteCredentials). Its text is the check's own: "bad owner or
// permissions on <dir>: ...".
class UnsafeCredentialsDirError : public ErrorNode {
 public:
  UnsafeCredentialsDirError(Error cause, bool owned_by_user)
      : cause_(std::move(cause)), owned_by_user_(owned_by_user) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  // True when the user owns the directory and only its mode lets others in.
  bool owned_by_user() const { return owned_by_user_; }

 private:
  Error cause_;
  bool owned_by_user_;
};

// The directory of CredentialsFilePath() as every load, save and removal
// finds it: nothing when it is missing or private to the user, else an
// UnsafeCredentialsDirError. Creates nothing.
Status CheckCredentialsDir();

// Creates the directory of CredentialsFilePath() (mode 0700) when it is
// missing and refuses it unless the user owns it and no one else may write
// to it (CheckCredentialsDir), as every load, save and removal does first. A
// sign-in calls it before it asks the server anything, so that the tokens it
// obtains cannot be refused afterwards. Failures: "create credential lock
// directory: ..." when the directory cannot be made, an
// UnsafeCredentialsDirError when it stands but is not private.
Status PrepareCredentialsDir();

// Takes the lock on CredentialsFilePath() + ".lock" (its directory prepared
// by PrepareCredentialsDir, the file created with mode 0600), trying every
// 25 ms while another open file holds it; a link at the lock file's path is
// not followed. When ctx ends first, answers ctx's Err()
// unwrapped. Other failures: those of PrepareCredentialsDir, "open
// credential lock: ...", "acquire credential lock: ...".
Result<CredentialProcessLock> AcquireCredentialProcessLock(const Context& ctx);

// The credential routines below, bound to one secret store. A plain value:
// copies share the store. The default (or a null store) uses the process's
// store, CurrentSecretStore(), as it is at each call; the free functions are
// that default.
class CredentialStore {
 public:
  explicit CredentialStore(std::shared_ptr<SecretStore> secrets = nullptr) : secrets_(std::move(secrets)) {}

  // SaveCredentials, LoadCredentials, DeleteCredentials and
  // LoadAndRefreshCredentials with this store as the secret store.
  Status Save(const Context& ctx, const Credentials& c) const;
  Result<Credentials> Load(const Context& ctx) const;
  Status Delete(const Context& ctx) const;
  Result<Credentials> LoadAndRefresh(const Context& ctx) const;

 private:
  std::shared_ptr<SecretStore> secrets() const;

  std::shared_ptr<SecretStore> secrets_;
};

// Stores the record in the secret store, else in the credentials file (mode
// 0600, replaced atomically, directory 0700), under all three locks, waiting
// for them until `ctx` ends. A save that reaches the secret store removes a credentials
// file left by an earlier save, so no stale token stays on disk in the clear.
// Also saves while TOLVENAR_CREDENTIALS_JSON is set.
Status SaveCredentials(const Context& ctx, const Credentials& c);

// The stored record, unchanged: the environment variable (no lock taken),
// else the secret store, else the file; ErrNotLoggedIn() when none holds one.
Result<Credentials> LoadCredentials(const Context& ctx);

// Removes the secret-store item and the credentials file (the lock file
// stays); missing ones are no error, nor is a secret store that cannot be
// reached (ErrSecretStoreUnreachable). Failures (a store that refused the
// removal, a file that could not be removed): "delete credentials: [...]",
// the secret store's text first. In a directory of the user's that others
// may write to (UnsafeCredentialsDirError, owned_by_user) both are still
// removed, without the lock file: removal reads nothing and follows no link,
// and every writer of the record refuses that directory meanwhile. A
// directory of another owner is refused like every other use.
Status DeleteCredentials(const Context& ctx);

// The one way to obtain a usable access token: the stored record while it
// has at least kRefreshMargin left; otherwise, under all three locks, the
// record is read again and, when still due, refreshed once (10 s limit) and
// saved, so that concurrent tasks and processes send one refresh request.
// A record that cannot be refreshed or whose refresh fails answers
// ErrReauthRequired() (or ctx's Err() when ctx ended meanwhile).
Result<Credentials> LoadAndRefreshCredentials(const Context& ctx);

}  // namespace tv::auth

#endif  // TOLVENAR_AUTH_CREDENTIALS_H_
