// Against the real Secret Service of the session bus (skipped without one).

#include "auth/secret_store.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "support/run_process.h"
#include "support/temp_env.h"

namespace tv::auth {
namespace {

// What `secret-tool lookup` finds for the attributes (empty when nothing).
// A missing secret-tool fails the test rather than reading as "nothing".
std::string Lookup(const std::string& service, const std::string& account) {
  // Reads the item through a separate program rather than through the store under test, so an
  // error shared by Set and Get cannot hide. It also pins the attribute names service and
  // username.
  auto r = tv::testing::RunProcess({"secret-tool", "lookup", "service", service, "username", account});
  if (!r) {
    // ADD_FAILURE rather than an ASSERT, which returns without a value and so cannot be used in a
    // function that returns a string.
    ADD_FAILURE() << r.error().Message();
    return "";
  }
  return r->out;
}

// Gives each test a real store under an account made from the process id, and removes the item
// afterwards. The tests expect the account to start empty.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') GTEST_SKIP() << "no session bus";
    store_ = NewSecretServiceStore(std::string(kSecretService), account_);
    // A "not found" error proves that the service answered, so the test goes on; any other error
    // means that it cannot be used here.
    if (auto probe = store_->Get(); !probe && !Is(probe.error(), ErrSecretNotFound())) {
      GTEST_SKIP() << "no secret service: " << probe.error().Message();
    }
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped, and store_ is still null if there was no bus. The
    // result is dropped because the tests normally delete the item themselves, which makes "not
    // found" the usual outcome.
    if (store_) (void)store_->Delete();
  }

  // An account of its own, so that parallel test processes do not meet.
  std::string account_ = "auth-test-" + std::to_string(::getpid());
  std::shared_ptr<SecretStore> store_;
};

TEST_F(SecretServiceTest, SetGetDelete) {
  auto missing = store_->Get();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error() == ErrSecretNotFound());

  ASSERT_TRUE(store_->Set(R"({"access_token":"one"})"));
  ASSERT_TRUE(store_->Set(R"({"access_token":"two"})"));  // replaces
  EXPECT_EQ(*store_->Get(), R"({"access_token":"two"})");
  // The service name is written out, so a change to kSecretService would fail here.
  EXPECT_EQ(Lookup("tolvenar", account_), R"({"access_token":"two"})");

  ASSERT_TRUE(store_->Delete());
  EXPECT_EQ(Lookup("tolvenar", account_), "");
  // Deleting an absent item is reported as "not found" and not as success.
  auto again = store_->Delete();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error() == ErrSecretNotFound());
}

TEST_F(SecretServiceTest, CredentialsLiveInTheItemNotOnDisk) {
  tv::testing::TempHome home;
  tv::testing::ScopedEnv env("TOLVENAR_CREDENTIALS_JSON", std::nullopt);
  // Replaces the store for the whole process, so it has to be reset before the test can return. An
  // ASSERT returns at once when it fails; that is why the results are collected first and checked
  // after the reset.
  SetSecretStore(store_);
  Credentials c;
  c.access_token = "a";
  c.refresh_token = "r";
  c.token_type = "Bearer";
  // A fixed whole second, so the comparison after loading does not depend on fractions of a second
  // surviving the encoding.
  c.expires_at = Time::FromUnix(1900000000);
  Status saved = SaveCredentials(Context(), c);
  std::string seen = Lookup("tolvenar", account_);
  auto loaded = LoadCredentials(Context());
  Status deleted = DeleteCredentials(Context());
  std::string after = Lookup("tolvenar", account_);
  SetSecretStore(nullptr);

  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(seen, *EncodeCredentials(c));
  EXPECT_FALSE(std::filesystem::exists(home.config() / "tolvenar" / "credentials"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, c);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(after, "");
}

}  // namespace
}  // namespace tv::auth
