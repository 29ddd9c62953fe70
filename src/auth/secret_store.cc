#include "auth/secret_store.h"

#define SECRET_API_SUBJECT_TO_CHANGE  // the object-path search
#include <libsecret/secret.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "auth/secret_library.h"
#include "core/context.h"

namespace tv::auth {

namespace {

constexpr auto kCallLimit = std::chrono::seconds(20);
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

// Matches items by their attributes alone, whichever program wrote them.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A GCancellable that a timer cancels after kCallLimit, so that no call into
// the secret store can hold its caller for longer.
class CallGuard {
 public:
  CallGuard() : cancellable_(g_cancellable_new()) {
    auto [ctx, cancel] = Context::WithTimeout(Context(), kCallLimit);
    ctx_ = ctx;
    cancel_ = cancel;
    GCancellable* c = cancellable_;
    handle_ = ctx_.AfterFunc([c] { g_cancellable_cancel(c); });
  }
  ~CallGuard() {
    if (handle_) handle_->Stop();
    cancel_();
    g_object_unref(cancellable_);
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  Context ctx_;
  CancelFunc cancel_;
  std::optional<AfterFuncHandle> handle_;
};

// "secret service <op>: <text>", marked unreachable when `unreachable`.
Error StoreError(std::string_view op, std::string_view text, bool unreachable) {
  std::string message = fmt::format("secret service {}: {}", op, text);
  if (!unreachable) return Error(std::move(message));
  return WithCause(std::move(message), ErrSecretStoreUnreachable());
}

// The store's failure as an error value; frees `err`. A bus without a
// Secret Service answers that no one owns its name: nothing was asked.
Error TakeError(GError* err, std::string_view op) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown failure";
  bool timed_out = err != nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  bool no_service = err != nullptr && (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                       g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
  g_clear_error(&err);
  if (timed_out) text = "no answer from the secret service";
  return StoreError(op, text, no_service);
}

// Why the store cannot be reached at all: its library could not be loaded,
// or the session bus cannot be connected to.
std::optional<Error> Unreachable(std::string_view op) {
  if (!SecretLibrary().Available()) return StoreError(op, SecretLibrary().Error(), true);
  CallGuard guard;
  GError* err = nullptr;
  // The process's shared connection: made once, kept by the library.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, guard.get(), &err);
  if (bus != nullptr) {
    g_object_unref(bus);
    return std::nullopt;
  }
  std::string text = err != nullptr && err->message != nullptr ? err->message : "no session bus";
  g_clear_error(&err);
  return StoreError(op, text, true);
}

class SecretServiceStore : public SecretStore {
 public:
  SecretServiceStore(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Result<std::string> Get() override {
    if (auto missing = Unreachable("get")) return Fail(*missing);
    CallGuard guard;
    GError* err = nullptr;
    gchar* secret = secret_password_lookup_sync(&kSchema, guard.get(), &err, "service", service_.c_str(), "username",
                                                account_.c_str(), nullptr);
    if (err != nullptr) {
      if (secret != nullptr) secret_password_free(secret);
      return Fail(TakeError(err, "get"));
    }
    if (secret == nullptr) return Fail(ErrSecretNotFound());
    std::string out(secret);
    secret_password_free(secret);  // wipes the library's copy
    return out;
  }

  Status Set(std::string_view secret) override {
    if (auto missing = Unreachable("set")) return Fail(*missing);
    std::string text(secret);
    std::string label = fmt::format("Password for '{}' on '{}'", account_, service_);
    GError* err = nullptr;
    if (StoreIn(kLoginCollection, label, text, &err)) return Ok();
    // No "login" collection: the service answered, so use its default one.
    bool answered = err != nullptr &&
                    (err->domain == G_DBUS_ERROR || g_error_matches(err, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT));
    if (!answered) return Fail(TakeError(err, "set"));
    g_clear_error(&err);
    if (StoreIn(SECRET_COLLECTION_DEFAULT, label, text, &err)) return Ok();
    return Fail(TakeError(err, "set"));
  }

  Status Delete() override {
    if (auto missing = Unreachable("delete")) return Fail(*missing);
    CallGuard guard;
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(&kSchema, guard.get(), &err, "service", service_.c_str(), "username",
                                                  account_.c_str(), nullptr);
    if (err != nullptr) return Fail(TakeError(err, "delete"));
    // An item of a locked collection outlives the removal, which then says
    // only that it removed nothing, when the unlock prompt could not be shown
    // or was dismissed.
    TV_ASSIGN_OR_RETURN(bool left, Holds());
    if (left) return Fail(StoreError("delete", "the item is still stored; unlock its collection and try again", false));
    if (!removed) return Fail(ErrSecretNotFound());
    return Ok();
  }

 private:
  // Whether an item of ours is stored, locked or not; asking never prompts.
  Result<bool> Holds() {
    CallGuard guard;
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, guard.get(), &err);
    if (service == nullptr) return Fail(TakeError(err, "delete"));
    GHashTable* attributes =
        secret_attributes_build(&kSchema, "service", service_.c_str(), "username", account_.c_str(), nullptr);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    gboolean searched =
        attributes != nullptr &&
        secret_service_search_for_dbus_paths_sync(service, &kSchema, attributes, guard.get(), &unlocked, &locked, &err);
    const bool any = (unlocked != nullptr && unlocked[0] != nullptr) || (locked != nullptr && locked[0] != nullptr);
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    if (!searched) return Fail(TakeError(err, "delete"));
    return any;
  }

  bool StoreIn(const char* collection, const std::string& label, const std::string& secret, GError** err) {
    CallGuard guard;
    gboolean ok = secret_password_store_sync(&kSchema, collection, label.c_str(), secret.c_str(), guard.get(), err,
                                             "service", service_.c_str(), "username", account_.c_str(), nullptr);
    if (ok) g_clear_error(err);
    return ok;
  }

  std::string service_;
  std::string account_;
};

std::mutex& StoreMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::shared_ptr<SecretStore>& StoreSlot() {
  static auto* slot = new std::shared_ptr<SecretStore>();
  return *slot;
}

}  // namespace

const Error& ErrSecretNotFound() {
  static const Error* err = new Error("secret not found in keyring");
  return *err;
}

const Error& ErrSecretStoreUnreachable() {
  static const Error* err = new Error("secret store cannot be reached");
  return *err;
}

std::shared_ptr<SecretStore> NewSecretServiceStore(std::string service, std::string account) {
  return std::make_shared<SecretServiceStore>(std::move(service), std::move(account));
}

std::shared_ptr<SecretStore> CurrentSecretStore() {
  std::lock_guard<std::mutex> g(StoreMu());
  auto& slot = StoreSlot();
  if (!slot) slot = NewSecretServiceStore(std::string(kSecretService), std::string(kSecretAccount));
  return slot;
}

void SetSecretStore(std::shared_ptr<SecretStore> store) {
  std::lock_guard<std::mutex> g(StoreMu());
  StoreSlot() = std::move(store);
}

}  // namespace tv::auth
