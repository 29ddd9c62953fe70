// Fixtures shared by the sign-in tests: an in-memory secret store and a
// scratch home with that store installed.

#ifndef TOLVENAR_TESTS_AUTH_AUTH_TEST_UTIL_H_
#define TOLVENAR_TESTS_AUTH_AUTH_TEST_UTIL_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "auth/secret_store.h"
#include "support/temp_env.h"

namespace tv::auth::testing {

// A secret store in memory; `reachable = false` makes every call fail as a
// store without a bus does (ErrSecretStoreUnreachable), and `refuses` makes
// a reachable store refuse to remove its item, as a locked one does.
class MemorySecretStore : public SecretStore {
 public:
  Result<std::string> Get() override {
    std::lock_guard<std::mutex> g(mu_);
    ++gets;
    if (!reachable) return Fail(NoBus("get"));
    if (!secret) return Fail(ErrSecretNotFound());
    return *secret;
  }
  Status Set(std::string_view s) override {
    std::lock_guard<std::mutex> g(mu_);
    ++sets;
    if (!reachable) return Fail(NoBus("set"));
    secret = std::string(s);
    return Ok();
  }
  Status Delete() override {
    std::lock_guard<std::mutex> g(mu_);
    if (!reachable) return Fail(NoBus("delete"));
    if (refuses) return Fail("secret service delete: collection is locked");
    if (!secret) return Fail(ErrSecretNotFound());
    secret.reset();
    return Ok();
  }

  std::atomic<bool> reachable{true};
  std::atomic<bool> refuses{false};
  std::optional<std::string> secret;
  std::atomic<int> gets{0};
  std::atomic<int> sets{0};

 private:
  static Error NoBus(std::string_view op) {
    return WithCause("secret service " + std::string(op) + ": no bus", ErrSecretStoreUnreachable());
  }

  std::mutex mu_;
};

// A fresh HOME/XDG_CONFIG_HOME, no TOLVENAR_CREDENTIALS_JSON, and a memory
// secret store for the test's duration.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_(std::make_shared<MemorySecretStore>()) { SetSecretStore(store_); }
  ~StoreTest() override { SetSecretStore(nullptr); }

  std::filesystem::path CredFile() const { return home_.config() / "tolvenar" / "credentials"; }

  tv::testing::TempHome home_;
  tv::testing::ScopedEnv env_{"TOLVENAR_CREDENTIALS_JSON", std::nullopt};
  std::shared_ptr<MemorySecretStore> store_;
};

// A record whose access token expires `seconds` from now.
inline Credentials RecordExpiringIn(int64_t seconds, std::string server = "http://127.0.0.1:1") {
  Credentials c;
  c.access_token = "old-access";
  c.refresh_token = "old-refresh";
  c.token_type = "Bearer";
  c.expires_at = Time::Now().Add(std::chrono::seconds(seconds));
  c.user_email = "u@example.org";
  c.server_url = std::move(server);
  c.client_id = "tolvenar-cli";
  return c;
}

}  // namespace tv::auth::testing

#endif  // TOLVENAR_TESTS_AUTH_AUTH_TEST_UTIL_H_
