// A session bus of a test's own with a Secret Service (the real keyring
// daemon) on it, for states that the session the tests share must never be
// put in, such as a locked collection.

#ifndef TOLVENAR_TESTS_SUPPORT_PRIVATE_KEYRING_H_
#define TOLVENAR_TESTS_SUPPORT_PRIVATE_KEYRING_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "support/temp_env.h"

namespace tv::testing {

class PrivateKeyring {
 public:
  // Starts the bus and, on it, a keyring daemon with an unlocked "login"
  // collection, both under a scratch directory. Fails when a program is
  // missing or does not come up.
  static Result<std::unique_ptr<PrivateKeyring>> Start();
  // Ends the bus; the keyring daemon ends with it.
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // The value of DBUS_SESSION_BUS_ADDRESS for a client of this bus.
  const std::string& address() const { return address_; }

  // Creates or replaces the item service = `service`, username = `account`.
  Status Store(const std::string& service, const std::string& account, const std::string& secret) const;
  // Locks the "login" collection. The keyring can unlock it again only with
  // a prompt, which fails where no display is.
  Status LockLogin() const;
  // Whether an item service = `service`, username = `account` exists,
  // locked or not.
  Result<bool> Holds(const std::string& service, const std::string& account) const;

 private:
  PrivateKeyring() = default;
  Result<std::string> Run(const std::vector<std::string>& argv, const std::string& stdin_text = "") const;

  TempDir dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
};

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_PRIVATE_KEYRING_H_
