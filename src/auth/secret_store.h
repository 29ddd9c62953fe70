// The operating system's secret store, reduced to the one item that holds
// the signed-in identity: set, get and delete of a secret text.

#ifndef TOLVENAR_AUTH_SECRET_STORE_H_
#define TOLVENAR_AUTH_SECRET_STORE_H_

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tv::auth {

// "secret not found in keyring": Get and Delete answer it (by identity) when
// the store holds no such item, so that callers can tell it from a store
// that cannot be reached.
const Error& ErrSecretNotFound();

// "secret store cannot be reached": the cause, found with Is(), of a failure
// that came before the store was asked anything (no secret library, no
// session bus, no Secret Service on the bus). Such a store holds no item that
// this process could reach; a failure without it came from a store that
// answered, and may still hold its item.
const Error& ErrSecretStoreUnreachable();

// One item of a secret store. Implementations are safe to call from any
// thread; their errors never carry the secret.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's secret, or ErrSecretNotFound(), or why the store failed.
  virtual Result<std::string> Get() = 0;
  // Creates or replaces the item.
  virtual Status Set(std::string_view secret) = 0;
  // Removes the item; ErrSecretNotFound() when there was none.
  virtual Status Delete() = 0;
};

// Service and account of the credentials item.
inline constexpr std::string_view kSecretService = "tolvenar";
inline constexpr std::string_view kSecretAccount = "auth";

// The Secret Service item (reached over the user's session bus) with the
// attributes service = `service` and username = `account`, kept in the
// collection "login", or in the default collection when there is none. A bus
// or service that cannot be reached fails at once; every call gives up
// after 20 s (a stuck service, an unanswered unlock prompt). Delete fails
// while the item is still stored afterwards (its collection is locked and
// could not be unlocked).
std::shared_ptr<SecretStore> NewSecretServiceStore(std::string service, std::string account);

// The process's store, which the credential routines use unless they are
// given one (auth::CredentialStore): by default the Secret Service item
// (kSecretService, kSecretAccount).
std::shared_ptr<SecretStore> CurrentSecretStore();

// Replaces the store of the process (tests isolate themselves this way);
// nullptr brings the default back.
void SetSecretStore(std::shared_ptr<SecretStore> store);

}  // namespace tv::auth

#endif  // TOLVENAR_AUTH_SECRET_STORE_H_
