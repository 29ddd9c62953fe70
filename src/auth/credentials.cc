#include "auth/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <shared_mutex>
#include <vector>

#include "auth/refresh.h"
#include "auth/secret_store.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/text.h"

namespace tv::auth {

namespace {

constexpr std::string_view kEnvVar = "TOLVENAR_CREDENTIALS_JSON";
constexpr auto kLockRetry = std::chrono::milliseconds(25);
constexpr auto kRefreshLimit = std::chrono::seconds(10);

// Unix seconds of 0000-01-01T00:00:00Z and of 9999-12-31T23:59:59Z.
constexpr int64_t kMinEncodable = -62167219200;
constexpr int64_t kMaxEncodable = 253402300799;

// Guards every access to the secret store and the credentials file; always
// the last of the three locks.
std::shared_mutex& StoreMu() {
  static auto* mu = new std::shared_mutex();
  return *mu;
}

// Serialises the tasks of this process that change the record.
ContextMutex& CredentialMu() {
  static auto* mu = new ContextMutex();
  return *mu;
}

Error SysError(std::string op, const std::filesystem::path& path, int code) {
  return Error::Make<PathError>(std::move(op), path.string(), code);
}

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The record of TOLVENAR_CREDENTIALS_JSON; nothing when it is empty or unset.
std::optional<Result<Credentials>> CredentialsFromEnv() {
  std::string value = EnvValue(kEnvVar.data());
  if (value.empty()) return std::nullopt;
  auto c = DecodeCredentials(value);
  if (!c) return Result<Credentials>(Fail(Wrap(c.error(), kEnvVar)));
  return Result<Credentials>(std::move(*c));
}

// Caller holds StoreMu().
Result<Credentials> LoadCredentialsFromFile() {
  auto data = ReadFile(CredentialsFilePath());
  if (!data) {
    if (IsNotExist(data.error())) return Fail(ErrNotLoggedIn());
    return Fail(Wrap(data.error(), "read credentials file"));
  }
  auto c = DecodeCredentials(*data);
  if (!c) return Fail(Wrap(c.error(), "unmarshal credentials file"));
  return c;
}

// Caller holds the cross-process lock.
Result<Credentials> LoadCredentialsProcessLocked(SecretStore& secrets) {
  if (auto env = CredentialsFromEnv()) return std::move(*env);
  std::shared_lock<std::shared_mutex> g(StoreMu());
  auto secret = secrets.Get();
  if (!secret) return LoadCredentialsFromFile();
  auto c = DecodeCredentials(*secret);
  if (!c) return Fail(Wrap(c.error(), "unmarshal keychain credentials"));
  return c;
}

// Writes `data` to a fresh temporary sibling and renames it over the
// credentials path. Caller holds StoreMu() exclusively.
Status SaveCredentialsToFile(std::string_view data) {
  std::filesystem::path path = CredentialsFilePath();
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto st = MakeCheckedPrivateDir(dir); !st) return Fail(Wrap(st.error(), "create credentials dir"));
  }
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint64_t n = 0;
    (void)crypto::RandomBytes({reinterpret_cast<uint8_t*>(&n), sizeof(n)});
    tmp = (dir.empty() ? std::filesystem::path(".") : dir) / (".credentials-" + std::to_string(n % 10000000000ULL));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Wrap(SysError("open", tmp, errno), "create temporary credentials file"));

  struct Cleanup {
    const std::filesystem::path& p;
    ~Cleanup() { ::unlink(p.c_str()); }
  } cleanup{tmp};
  auto fail_closing = [&](std::string_view what, const char* op) {
    Error err = SysError(op, tmp, errno);
    ::close(fd);
    return Fail(Wrap(err, what));
  };
  if (::fchmod(fd, 0600) != 0) return fail_closing("chmod temporary credentials file", "chmod");
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_closing("write credentials file", "write");
    done += size_t(n);
  }
  if (::fsync(fd) != 0) return fail_closing("sync credentials file", "sync");
  if (::close(fd) != 0) return Fail(Wrap(SysError("close", tmp, errno), "close credentials file"));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(Wrap(SysError("rename", tmp, errno), "replace credentials file"));
  }
  return Ok();
}

// Caller holds the in-process and the cross-process lock.
Status SaveCredentialsLocked(SecretStore& secrets, const Credentials& c) {
  TV_ASSIGN_OR_RETURN(std::string data, EncodeCredentials(c));
  std::unique_lock<std::shared_mutex> g(StoreMu());
  if (secrets.Set(data)) {
    // The record now lives in the secret store: a file from an earlier save
    // must neither keep its tokens in the clear nor come back as the
    // identity while the secret store is unreachable.
    std::filesystem::path path = CredentialsFilePath();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Wrap(SysError("remove", path, errno), "remove plain-text credentials file"));
    }
    return Ok();
  }
  return SaveCredentialsToFile(data);
}

bool Usable(const Credentials& c) { return c.expires_at.Sub(Time::Now()) >= kRefreshMargin; }

}  // namespace

Result<std::string> EncodeCredentials(const Credentials& c) {
  int64_t s = c.expires_at.UnixSeconds();
  if (s < kMinEncodable || s > kMaxEncodable) {
    return Fail("marshal credentials: expires_at: year outside of range [0,9999]");
  }
  auto text = json::Encode(c);
  if (!text) return Fail(Wrap(text.error(), "marshal credentials"));
  return text;
}

Result<Credentials> DecodeCredentials(std::string_view text) {
  TV_ASSIGN_OR_RETURN(Credentials c, json::Decode<Credentials>(text));
  c.server_url = NormalizeServerURL(c.server_url);
  return c;
}

const Error& ErrNotLoggedIn() {
  static const Error* err = new Error("not logged in (no credentials found)");
  return *err;
}

std::string ReauthRequiredError::Message() const {
  return "ERR_AUTH_REAUTH_REQUIRED: access token expired; run 'tolvenar auth login' to re-authenticate";
}

const Error& ErrReauthRequired() {
  static const Error* err = new Error(Error::Make<ReauthRequiredError>());
  return *err;
}

std::filesystem::path CredentialsFilePath() {
  std::string xdg = EnvValue("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') {
    return (std::filesystem::path(xdg) / "tolvenar" / "credentials").lexically_normal();
  }
  std::string home = EnvValue("HOME");
  std::filesystem::path base =
      home.empty() ? std::filesystem::path(".config") : std::filesystem::path(home) / ".config";
  return (base / "tolvenar" / "credentials").lexically_normal();
}

Status ContextMutex::Lock(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (permit_.Receive(ctx)) return Ok();
  return Fail(ctx.Err().value_or(ErrCanceled()));
}

Status CheckCredentialsDir() {
  std::filesystem::path dir = CredentialsFilePath().parent_path();
  if (dir.empty()) return Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return CheckPrivateDir(dir);  // its own account of what is in the way
  }
  Status checked = CheckPrivateDir(dir);
  if (checked || !S_ISDIR(st.st_mode)) return checked;
  return Fail(Error::Make<UnsafeCredentialsDirError>(checked.error(), st.st_uid == ::geteuid()));
}

Status PrepareCredentialsDir() {
  std::filesystem::path dir = CredentialsFilePath().parent_path();
  if (dir.empty()) return Ok();
  if (auto st = MakePrivateDir(dir); !st) return Fail(Wrap(st.error(), "create credential lock directory"));
  return CheckCredentialsDir();
}

Result<CredentialProcessLock> AcquireCredentialProcessLock(const Context& ctx) {
  std::filesystem::path path = CredentialsFilePath();
  path += ".lock";
  // Every load, save and removal passes here first, so a configuration
  // directory that another user can change is refused before anything in it
  // is read or written.
  TV_RETURN_IF_ERROR(PrepareCredentialsDir());
  auto file = LockFile::Open(path);
  if (!file) return Fail(Wrap(file.error(), "open credential lock"));
  while (true) {
    auto taken = file->TryLock();
    if (!taken) return Fail(Wrap(taken.error(), "acquire credential lock"));
    if (*taken) return CredentialProcessLock(std::move(*file));
    if (!ctx.SleepFor(kLockRetry)) return Fail(*ctx.Err());
  }
}

Status CredentialStore::Save(const Context& ctx, const Credentials& c) const {
  const std::shared_ptr<SecretStore> store = secrets();
  if (auto st = CredentialMu().Lock(ctx); !st) return Fail(Wrap(st.error(), "lock credential refresh"));
  auto lock = AcquireCredentialProcessLock(ctx);
  if (!lock) {
    CredentialMu().Unlock();
    return Fail(Wrap(lock.error(), "lock credential store"));
  }
  Status st = SaveCredentialsLocked(*store, c);
  lock->Release();
  CredentialMu().Unlock();
  return st;
}

Result<Credentials> CredentialStore::Load(const Context& ctx) const {
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto env = CredentialsFromEnv()) return std::move(*env);
  auto lock = AcquireCredentialProcessLock(ctx);
  if (!lock) return Fail(Wrap(lock.error(), "lock credential store"));
  return LoadCredentialsProcessLocked(*secrets());  // the lock goes with `lock`
}

Status CredentialStore::Delete(const Context& ctx) const {
  const std::shared_ptr<SecretStore> store = secrets();
  if (auto st = CredentialMu().Lock(ctx); !st) return Fail(Wrap(st.error(), "lock credential refresh"));
  struct Unlock {
    ~Unlock() { CredentialMu().Unlock(); }
  } unlock;
  auto lock = AcquireCredentialProcessLock(ctx);
  if (!lock) {
    // The user's own directory with a mode that lets others in: no place to
    // take the lock, but removing the record from it is never less safe than
    // leaving it there, and no writer of the record uses it meanwhile.
    const auto* unsafe = As<UnsafeCredentialsDirError>(lock.error());
    if (unsafe == nullptr || !unsafe->owned_by_user()) return Fail(Wrap(lock.error(), "lock credential store"));
  }

  std::unique_lock<std::shared_mutex> g(StoreMu());
  std::vector<std::string> failures;
  // A secret store that cannot be reached holds no record that anyone here
  // could read, so only a store that answered and refused counts.
  if (auto st = store->Delete();
      !st && !Is(st.error(), ErrSecretNotFound()) && !Is(st.error(), ErrSecretStoreUnreachable())) {
    failures.push_back(st.error().Message());
  }
  std::filesystem::path path = CredentialsFilePath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    failures.push_back(SysError("remove", path, errno).Message());
  }
  if (failures.empty()) return Ok();
  return Fail("delete credentials: [" + Join(failures, " ") + "]");
}

Result<Credentials> CredentialStore::LoadAndRefresh(const Context& ctx) const {
  const std::shared_ptr<SecretStore> store = secrets();
  TV_ASSIGN_OR_RETURN(Credentials current, CredentialStore(store).Load(ctx));
  if (Usable(current)) return current;

  if (auto st = CredentialMu().Lock(ctx); !st) return Fail(st.error());
  struct Unlock {
    ~Unlock() { CredentialMu().Unlock(); }
  } unlock;
  auto lock = AcquireCredentialProcessLock(ctx);
  if (!lock) return Fail(Wrap(lock.error(), "lock credential store"));

  // Another task or process may have refreshed the record meanwhile.
  TV_ASSIGN_OR_RETURN(Credentials stored, LoadCredentialsProcessLocked(*store));
  if (Usable(stored)) return stored;
  if (stored.refresh_token.empty() || stored.server_url.empty() || stored.client_id.empty()) {
    return Fail(ErrReauthRequired());
  }
  if (auto err = ctx.Err()) return Fail(*err);

  // The request runs to its end even when the caller gives up meanwhile, so
  // that a refresh the server has accepted (and a rotated refresh token) is
  // not lost.
  auto [refresh_ctx, cancel] = Context::WithTimeout(Context::WithoutCancel(ctx), kRefreshLimit);
  auto fresh = RefreshAccessToken(refresh_ctx, stored.server_url, stored.client_id, stored.refresh_token);
  cancel();
  if (!fresh) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(ErrReauthRequired());
  }
  fresh->user_email = stored.user_email;
  fresh->server_url = stored.server_url;
  fresh->client_id = stored.client_id;
  if (auto st = SaveCredentialsLocked(*store, *fresh); !st) {
    return Fail(Wrap(st.error(), "persist refreshed credentials"));
  }
  return std::move(*fresh);
}

std::shared_ptr<SecretStore> CredentialStore::secrets() const { return secrets_ ? secrets_ : CurrentSecretStore(); }

Status SaveCredentials(const Context& ctx, const Credentials& c) { return CredentialStore().Save(ctx, c); }

Result<Credentials> LoadCredentials(const Context& ctx) { return CredentialStore().Load(ctx); }

Status DeleteCredentials(const Context& ctx) { return CredentialStore().Delete(ctx); }

Result<Credentials> LoadAndRefreshCredentials(const Context& ctx) { return CredentialStore().LoadAndRefresh(ctx); }

}  // namespace tv::auth
