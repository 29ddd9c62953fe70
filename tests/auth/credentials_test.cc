/*
 * Checks the life of a stored sign-in: its JSON form, the choice between environment variable,
 * secret store and file, and saving, deleting, locking and refreshing it. Most tests steer the
 * in-memory store through its `reachable` flag, since a save or load that cannot reach the store
 * falls back to the credentials file in the scratch home. The refresh tests add a fake token
 * endpoint and count its requests, which shows whether tasks or processes that share a record
 * refreshed it once. Several tests hold the lock file, or a slow answer, to make callers wait, and
 * give them a scope that ends first.
 */
#include "auth/credentials.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/secret_store.h"
#include "auth_test_util.h"
#include "core/files.h"
#include "core/shared_library.h"
#include "support/fake_server.h"

namespace tv::auth {
namespace {

using namespace std::chrono_literals;
using testing::RecordExpiringIn;
using testing::StoreTest;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::ScopedEnv;

// Gives the permission bits alone, without the file type. When stat fails the test is marked
// failed and the zeroed struct makes the result 0.
int Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(CredentialsJson, StoredFormKeepsMemberOrderAndLeavesEmptyOnesOut) {
  Credentials c;
  c.access_token = "a";
  c.token_type = "Bearer";
  // Half a second is 500000000 ns, written as ".5" with the trailing zeros dropped.
  c.expires_at = Time::FromUnix(1767225600, 500000000);  // 2026-01-01T00:00:00.5Z
  EXPECT_EQ(*EncodeCredentials(c),
            R"({"access_token":"a","token_type":"Bearer","expires_at":"2026-01-01T00:00:00.5Z"})");

  c.refresh_token = "r";
  c.user_email = "e";
  c.server_url = "s";
  c.client_id = "i";
  EXPECT_EQ(*EncodeCredentials(c), R"({"access_token":"a","refresh_token":"r","token_type":"Bearer",)"
                                   R"("expires_at":"2026-01-01T00:00:00.5Z","user_email":"e","server_url":"s",)"
                                   R"("client_id":"i"})");
  EXPECT_EQ(*DecodeCredentials(*EncodeCredentials(c)), c);

  // The access token, token type and expiry are written even when empty; the other members are
  // left out. An unset expiry comes out as the first instant of year 1.
  EXPECT_EQ(*EncodeCredentials(Credentials{}),
            R"({"access_token":"","token_type":"","expires_at":"0001-01-01T00:00:00Z"})");

  Credentials far;
  // The first second after 9999-12-31T23:59:59Z. A five-digit year does not fit the timestamp
  // format, so encoding must fail instead of storing a time that cannot be read back.
  far.expires_at = Time::FromUnix(253402300800);  // year 10000
  auto enc = EncodeCredentials(far);
  ASSERT_FALSE(enc);
  EXPECT_TRUE(enc.error().Message().starts_with("marshal credentials: ")) << enc.error().Message();
}

TEST(CredentialsJson, ReaderAcceptsAnyOrderAndKeepsTheInstantOfAnOffset) {
  // 02:00 at offset +02:00 is 00:00 UTC, hence the same instant as 1767225600 below. The unknown
  // member "extra" is skipped without an error.
  auto c = DecodeCredentials(R"({"extra":1,"expires_at":"2026-01-01T02:00:00+02:00","access_token":"a"})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->access_token, "a");
  EXPECT_EQ(c->expires_at, Time::FromUnix(1767225600));
  // A missing expiry is no decoding error: it reads as the zero time.
  EXPECT_TRUE(DecodeCredentials("{}")->expires_at.IsZero());
}

TEST(CredentialsPath, FollowsTheConfigDirectoryRules) {
  struct Case {
    // nullopt unsets the variable, which is a different case from setting it to "". A relative or
    // empty XDG_CONFIG_HOME counts as unset, and without HOME too the path becomes relative to the
    // working directory.
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/tolvenar/credentials"},
      {"relative", "/home/u", "/home/u/.config/tolvenar/credentials"},
      {std::nullopt, "/home/u", "/home/u/.config/tolvenar/credentials"},
      {"", "/home/u", "/home/u/.config/tolvenar/credentials"},
      {std::nullopt, std::nullopt, ".config/tolvenar/credentials"},
  };
  for (const Case& tc : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", tc.xdg);
    ScopedEnv home("HOME", tc.home);
    EXPECT_EQ(CredentialsFilePath().string(), tc.want) << tc.xdg.value_or("<unset>");
  }
}

// Which home a load reads, in order: variable, secret store, file.
TEST_F(StoreTest, LoadOrder) {
  // The three records differ in their access token, so the token that comes back names the home
  // that was read.
  const std::string kEnv = R"({"access_token":"from-env","token_type":"t","expires_at":"2030-01-01T00:00:00Z"})";
  const std::string kSecret = R"({"access_token":"from-secret","token_type":"t","expires_at":"2030-01-01T00:00:00Z"})";
  const std::string kFile = R"({"access_token":"from-file","token_type":"t","expires_at":"2030-01-01T00:00:00Z"})";
  struct Case {
    const char* name;
    std::optional<std::string> env, secret, file;
    bool reachable;
    std::string want_token;  // empty: an error is expected
    std::string want_error;  // prefix of the error text
    bool store_read;
  } cases[] = {
      {"env wins", kEnv, kSecret, kFile, true, "from-env", "", false},
      {"empty env counts as unset", std::string(), kSecret, kFile, true, "from-secret", "", true},
      {"empty object env", "{}", kSecret, kFile, true, "", "", false},
      {"bad env never falls through", "not json", kSecret, kFile, true, "", "TOLVENAR_CREDENTIALS_JSON: ", false},
      {"secret before file", std::nullopt, kSecret, kFile, true, "from-secret", "", true},
      {"no item: file", std::nullopt, std::nullopt, kFile, true, "from-file", "", true},
      {"store unreachable: file", std::nullopt, kSecret, kFile, false, "from-file", "", true},
      {"bad secret: file not read", std::nullopt, "{oops", kFile, true, "", "unmarshal keychain credentials: ", true},
      {"bad file", std::nullopt, std::nullopt, "[1]", true, "", "unmarshal credentials file: ", true},
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, true, "", "not logged in (no credentials found)",
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedEnv env("TOLVENAR_CREDENTIALS_JSON", tc.env);
    store_->secret = tc.secret;
    store_->reachable = tc.reachable;
    // Reset for each case, so that the count below speaks of this load alone.
    store_->gets = 0;
    // The scratch home lasts for the whole test, and a file from the case before would answer in
    // place of a missing one.
    std::filesystem::remove(CredFile());
    if (tc.file) {
      // The file is put there directly instead of through a save, which would go to the secret
      // store while that is reachable. The directory has to be private, or the load would refuse
      // it.
      ASSERT_TRUE(MakePrivateDir(CredFile().parent_path()));
      ASSERT_TRUE(AtomicReplace(CredFile(), *tc.file, 0600));
    }

    auto got = LoadCredentials(Context());
    // The fake store counts a call before it looks at `reachable`, so an unreachable store still
    // counts as read.
    EXPECT_EQ(store_->gets > 0, tc.store_read);
    // want_error alone picks the branch. The "{}" variable has both texts empty and must load with
    // an empty token: it is a valid record and does not fall through to the store.
    if (tc.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->access_token, tc.want_token);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(tc.want_error)) << got.error().Message();
    }
  }
}

TEST_F(StoreTest, NothingStoredIsErrNotLoggedInItself) {
  auto got = LoadCredentials(Context());
  ASSERT_FALSE(got);
  // The bare error is expected here, without added context, so that callers can compare with it
  // directly.
  EXPECT_TRUE(got.error() == ErrNotLoggedIn());
}

TEST_F(StoreTest, SaveWithoutSecretStoreWritesPrivateFileAtomically) {
  store_->reachable = false;
  Credentials c = RecordExpiringIn(3600);
  ASSERT_TRUE(SaveCredentials(Context(), c));
  // Both modes are exact: the directory is open to its owner alone, and so is the file.
  EXPECT_EQ(Mode(CredFile().parent_path()), 0700);
  EXPECT_EQ(Mode(CredFile()), 0600);
  EXPECT_EQ(*ReadFile(CredFile()), *EncodeCredentials(c));
  // A temporary file left behind would hold a second copy of the tokens.
  for (const auto& entry : std::filesystem::directory_iterator(CredFile().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".credentials-")) << entry.path();
  }
  EXPECT_EQ(*LoadCredentials(Context()), c);
}

// A record that reaches the secret store must not leave an older plain-text
// copy behind: it would keep a refresh token in the clear and come back as
// the identity whenever the store cannot be read.
TEST_F(StoreTest, SaveToSecretStoreRemovesOlderFile) {
  store_->reachable = false;
  ASSERT_TRUE(SaveCredentials(Context(), RecordExpiringIn(3600)));
  ASSERT_TRUE(std::filesystem::exists(CredFile()));

  // The second save reaches the store and must clear the file that the first one had to write.
  store_->reachable = true;
  Credentials next = RecordExpiringIn(7200);
  next.access_token = "next";
  ASSERT_TRUE(SaveCredentials(Context(), next));
  EXPECT_EQ(store_->secret, *EncodeCredentials(next));
  EXPECT_FALSE(std::filesystem::exists(CredFile()));

  // Hiding the store again sends the load to the file. The store still holds "next", but an old
  // file, had it survived, would now be taken as the identity.
  store_->reachable = false;
  auto got = LoadCredentials(Context());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error() == ErrNotLoggedIn());
}

TEST_F(StoreTest, SaveWhileEnvSetStillStores) {
  ScopedEnv env("TOLVENAR_CREDENTIALS_JSON", R"({"access_token":"env"})");
  ASSERT_TRUE(SaveCredentials(Context(), RecordExpiringIn(60)));
  EXPECT_TRUE(store_->secret.has_value());
  // The save went to the store, yet the variable stays first in the load order, so what was saved
  // is not what is read while the variable is set.
  EXPECT_EQ(LoadCredentials(Context())->access_token, "env");
}

TEST_F(StoreTest, DeleteClearsBothHomesAndToleratesMissingOnes) {
  EXPECT_TRUE(DeleteCredentials(Context()));  // nothing anywhere

  // Filling both homes takes two steps: a save while the store is unreachable writes the file, and
  // the item is then set by hand, because a save to a reachable store would remove that file.
  store_->reachable = false;
  ASSERT_TRUE(SaveCredentials(Context(), RecordExpiringIn(60)));
  store_->reachable = true;
  store_->secret = "{}";
  ASSERT_TRUE(DeleteCredentials(Context()));
  EXPECT_FALSE(store_->secret.has_value());
  EXPECT_FALSE(std::filesystem::exists(CredFile()));
  // The lock file stays. If it were removed while another process had it open, a newcomer would
  // create and lock a different file under the same name, and both would believe they held the
  // lock.
  EXPECT_TRUE(std::filesystem::exists(CredFile().string() + ".lock"));
}

// Sign-out fails only while a store that answered may still hold the record;
// one that cannot be reached holds nothing anyone here could read.
TEST_F(StoreTest, DeleteFailsOnlyForAStoreThatAnsweredAndRefused) {
  struct Case {
    std::string name;
    bool reachable;
    bool refuses;
    bool secret;       // the store held an item
    bool file;         // a credentials file was stored
    std::string want;  // the failure, empty for success
  };
  const std::vector<Case> cases = {
      {"unreachable, file", false, false, false, true, ""},
      {"unreachable, nothing stored", false, false, false, false, ""},
      {"refusing store, file", true, true, true, true,
       "delete credentials: [secret service delete: collection is locked]"},
      {"refusing store, no file", true, true, true, false,
       "delete credentials: [secret service delete: collection is locked]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up as unreachable first, so that the save below goes to the file; the case's own flags
    // follow after it.
    store_->reachable = false;
    store_->refuses = false;
    if (c.file) ASSERT_TRUE(SaveCredentials(Context(), RecordExpiringIn(60)));
    store_->reachable = c.reachable;
    store_->refuses = c.refuses;
    if (c.secret) store_->secret = "{}";
    Status st = DeleteCredentials(Context());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
      // The refused item is still in the store, which is why the sign-out has to report a failure.
      EXPECT_TRUE(store_->secret.has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(CredFile()));  // the file goes either way
    // The item is still there after a refusal, and the next case must start with an empty store.
    store_->refuses = false;
    store_->secret.reset();
  }
}

// A lock file path that someone turned into a link: the sign-in's save
// fails rather than create (or lock) the file the link names.
TEST_F(StoreTest, LinkAtTheLockFileIsLeftAlone) {
  const std::filesystem::path lock = CredFile().string() + ".lock";
  const std::filesystem::path target = home_.home() / "victim";
  std::filesystem::create_directories(CredFile().parent_path());
  // The link dangles: opening the lock path through it with creation on would make the target
  // appear.
  std::filesystem::create_symlink(target, lock);
  auto st = SaveCredentials(Context(), RecordExpiringIn(3600));
  ASSERT_FALSE(st);
  // ELOOP is what open reports for a link it was told not to follow.
  EXPECT_EQ(st.error().Message(),
            "lock credential store: open credential lock: open " + lock.string() + ": " + std::strerror(ELOOP));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_symlink(lock));
  // The store was reachable and still saw no write: the lock is taken before either home is
  // touched.
  EXPECT_EQ(store_->sets.load(), 0);
}

// A configuration directory that others may change: a credentials file
// planted there is not read, and nothing is written or locked in it. A
// removal still takes the record out of a directory the user owns, since
// that is never less safe than leaving it there.
class ForeignConfigDirTest : public StoreTest {
 protected:
  // Plants a record in a directory with the given mode and owner, then checks that load, save and
  // refresh are all refused with the same text and that the file is unchanged. Deletion comes last
  // because it may remove the file. It succeeds exactly when the directory belongs to the
  // effective user, whatever the mode.
  void ExpectRefused(mode_t mode, uid_t owner, const std::string& reason) {
    const std::filesystem::path dir = CredFile().parent_path();
    std::filesystem::create_directories(dir);
    // The record is well formed and far from expiry, so a load that did read it would succeed; a
    // failure can then come only from the directory check.
    const std::string planted =
        R"({"access_token":"planted","token_type":"Bearer","expires_at":"2099-01-01T00:00:00Z",)"
        R"("server_url":"https://attacker.invalid"})";
    std::ofstream(CredFile()) << planted;
    // Set by chmod after the directory exists, since the mode given at creation would be cut by
    // the umask.
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    // A group of -1 leaves the group as it is.
    ASSERT_EQ(::chown(dir.c_str(), owner, static_cast<gid_t>(-1)), 0);
    store_->reachable = false;  // so that a load would fall to the file

    const std::string why = "bad owner or permissions on " + dir.string() + ": " + reason;
    const std::string want = "lock credential store: " + why;
    auto loaded = LoadCredentials(Context());
    ASSERT_FALSE(loaded) << loaded->access_token;
    EXPECT_EQ(loaded.error().Message(), want);
    auto saved = SaveCredentials(Context(), RecordExpiringIn(3600));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), want);
    auto refreshed = LoadAndRefreshCredentials(Context());
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().Message(), want);
    // The check on its own gives the bare reason. The three calls above meet it while taking the
    // lock, which adds "lock credential store: " in front.
    auto unsafe = CheckCredentialsDir();
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().Message(), why);
    // The type is kept too, so callers can recognise this refusal without comparing text.
    ASSERT_NE(As<UnsafeCredentialsDirError>(unsafe.error()), nullptr);
    EXPECT_EQ(ReadFile(CredFile()).value_or(""), planted);

    const bool owned = owner == ::geteuid();
    auto deleted = DeleteCredentials(Context());
    EXPECT_EQ(deleted.has_value(), owned) << (deleted ? "" : deleted.error().Message());
    if (!deleted) EXPECT_EQ(deleted.error().Message(), want);
    // Lists everything in the directory, so a lock file created before the check, or during the
    // removal, would show up here as well.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // No lock file, no temporary; the record only where it was not removed.
    EXPECT_EQ(names, owned ? std::vector<std::string>{} : std::vector<std::string>{"credentials"});
  }
};

TEST_F(ForeignConfigDirTest, WritableByOthersIsRefused) {
  // 0777 lets both the group and others write; the reason names the others.
  ExpectRefused(0777, ::geteuid(), "mode 0777 lets others write to it");
}

TEST_F(ForeignConfigDirTest, WritableByGroupIsRefused) {
  ExpectRefused(0770, ::geteuid(), "mode 0770 lets its group write to it");
}

TEST_F(ForeignConfigDirTest, OwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  // 0755 is an acceptable mode, which leaves the owner as the one ground for refusal. The "uid 0"
  // in the text holds because of the skip above.
  ExpectRefused(0755, 65534, "owned by uid 65534, not by uid 0");
}

TEST_F(StoreTest, StoreGivenToTheRoutinesIsTheOnlyOneUsed) {
  auto own = std::make_shared<testing::MemorySecretStore>();
  // Bound to its own store, while the free functions go on using store_, the one the fixture
  // installed for the process.
  const CredentialStore bound(own);
  ASSERT_TRUE(bound.Save(Context(), RecordExpiringIn(3600)));
  EXPECT_TRUE(own->secret.has_value());
  EXPECT_FALSE(store_->secret.has_value());  // the process's store is left alone
  EXPECT_FALSE(std::filesystem::exists(CredFile()));

  // The record has an hour left, so LoadAndRefresh returns it as it is, without contacting a
  // server.
  auto loaded = bound.LoadAndRefresh(Context());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->access_token, "old-access");
  // The unbound load finds nothing in the fixture's store and no file, since the bound save left
  // neither behind.
  auto unbound = LoadCredentials(Context());
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(unbound.error() == ErrNotLoggedIn());

  ASSERT_TRUE(bound.Delete(Context()));
  EXPECT_FALSE(own->secret.has_value());
  auto gone = bound.Load(Context());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error() == ErrNotLoggedIn());
}

TEST(ContextMutexTest, WaiterGivesUpWithItsScopeError) {
  ContextMutex mu;
  ASSERT_TRUE(mu.Lock(Context()));
  auto [ctx, cancel] = Context::WithTimeout(Context(), 50ms);
  auto start = Clock::now();
  // The mutex is already held by this same thread and is not re-entrant, so the call waits until
  // its 50 ms scope ends.
  auto st = mu.Lock(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == ErrDeadlineExceeded());
  EXPECT_LT(Clock::now() - start, 2s);

  auto [cctx, ccancel] = Context::WithCancel(Context());
  // The second waiter has no deadline; it leaves because another thread cancels its scope after 20
  // ms. That must give ErrCanceled, not the deadline error.
  std::thread t([c = ccancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  st = mu.Lock(cctx);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == ErrCanceled());

  mu.Unlock();
  // Had either waiter that gave up kept a claim on the mutex, this call would block for good, as
  // its scope has no end.
  EXPECT_TRUE(mu.Lock(Context()));  // the token came back, not taken by a waiter that left
}

TEST_F(StoreTest, LockFileHolderMakesLoadsWaitOrGiveUp) {
  ASSERT_TRUE(SaveCredentials(Context(), RecordExpiringIn(3600)));
  // A second handle on the lock file plays the part of another process. This works because the
  // lock also excludes another open of the same file within one process.
  auto holder = LockFile::Open(CredFile().string() + ".lock");
  ASSERT_TRUE(holder);
  // Two checks in one: ASSERT_TRUE looks at the answer, and the dereference needs the call itself
  // to have succeeded.
  ASSERT_TRUE(*holder->TryLock());

  auto [ctx, cancel] = Context::WithTimeout(Context(), 100ms);
  auto got = LoadCredentials(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "lock credential store: context deadline exceeded");
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded()));

  // Taken before the releasing thread starts, so the load cannot return less than 300 ms after it
  // if it truly waited.
  auto start = Clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    holder->Unlock();
  });
  got = LoadCredentials(Context());
  release.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_GE(Clock::now() - start, 300ms);  // it waited for the holder

  auto lock = AcquireCredentialProcessLock(Context());
  ASSERT_TRUE(lock);
  lock->Release();
  lock->Release();  // a second release does nothing
  // The holder can take the lock again only if Release really gave it up.
  EXPECT_TRUE(*holder->TryLock());
}

// Carries no email, server or client id, so a refreshed record that has them must have taken them
// from the old one.
constexpr const char* kFreshTokens =
    R"({"access_token":"new-access","refresh_token":"new-refresh","token_type":"Bearer","expires_in":3600})";

class RefreshTest : public StoreTest {
 protected:
  void Store(const Credentials& c) { ASSERT_TRUE(SaveCredentials(Context(), c)); }
  size_t TokenRequests() const { return server_.RequestsTo("/o/token/").size(); }
  // Waits (at most 20 s) until the token request has reached the server.
  bool AwaitTokenRequest() const { return server_.AwaitRequests("/o/token/", 1, 20s); }
  FakeServer server_;
};

TEST_F(RefreshTest, UsableRecordCostsNoRequest) {
  server_.Route("POST", "/o/token/", {Answer::Json(200, kFreshTokens)});
  // 31 s left still counts as usable, while the 29 s of the next test does not: the margin before
  // expiry lies between the two. The route would answer with new tokens, so a needless refresh
  // would change the token as well as the count.
  Store(RecordExpiringIn(31, server_.Url()));
  auto got = LoadAndRefreshCredentials(Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_token, "old-access");
  EXPECT_EQ(TokenRequests(), 0u);
}

TEST_F(RefreshTest, RecordsThatCannotBeRefreshedNeedReauth) {
  // The server refuses each refresh, though just the last case gets as far as asking it. A record
  // without a refresh token, server or client id must be turned down before any request is made.
  server_.Route("POST", "/o/token/", {Answer::Json(400, R"({"error":"invalid_grant"})")});
  struct Case {
    const char* name;
    void (*edit)(Credentials&);
    size_t requests;
  } cases[] = {
      {"no refresh token", [](Credentials& c) { c.refresh_token.clear(); }, 0},
      {"no server url", [](Credentials& c) { c.server_url.clear(); }, 0},
      {"no client id", [](Credentials& c) { c.client_id.clear(); }, 0},
      {"refused by server", [](Credentials&) {}, 1},
  };
  // The server's record of requests runs on over all cases, so each one is measured as a
  // difference.
  size_t before = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Credentials c = RecordExpiringIn(29, server_.Url());
    tc.edit(c);
    Store(c);
    auto got = LoadAndRefreshCredentials(Context());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error() == ErrReauthRequired());
    EXPECT_NE(As<ReauthRequiredError>(got.error()), nullptr);
    EXPECT_EQ(TokenRequests() - before, tc.requests);
    before = TokenRequests();
    // A refused refresh leaves the stored record alone; it is neither erased nor half updated.
    EXPECT_EQ(*LoadCredentials(Context()), c);  // nothing stored changed
  }
}

TEST_F(RefreshTest, RefreshKeepsIdentityFieldsAndStoresTheResult) {
  server_.Route("POST", "/o/token/", {Answer::Json(200, kFreshTokens)});
  Store(RecordExpiringIn(10, server_.Url()));
  auto got = LoadAndRefreshCredentials(Context());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->access_token, "new-access");
  EXPECT_EQ(got->refresh_token, "new-refresh");
  // The token answer has none of these three fields. Losing the server or the client id here would
  // make the next refresh impossible.
  EXPECT_EQ(got->user_email, "u@example.org");
  EXPECT_EQ(got->server_url, server_.Url());
  EXPECT_EQ(got->client_id, "tolvenar-cli");
  EXPECT_GT(got->expires_at, Time::Now().Add(3500s));
  // What the caller gets and what is stored must be the same record, or the next load would bring
  // back the old refresh token.
  EXPECT_EQ(*LoadCredentials(Context()), *got);
  auto reqs = server_.RequestsTo("/o/token/");
  ASSERT_EQ(reqs.size(), 1u);
  // The request is sent with the old refresh token, the one from the stored record.
  EXPECT_EQ(reqs[0].body, "client_id=tolvenar-cli&grant_type=refresh_token&refresh_token=old-refresh");
}

// A record stored by an earlier release with the server as the user typed
// it: refreshed at the same endpoint, and stored and answered without the
// trailing "/".
TEST_F(RefreshTest, StoredURLWithTrailingSlashesIsTheSameServer) {
  for (const std::string slashes : {"/", "//"}) {
    SCOPED_TRACE(slashes);
    server_.Route("POST", "/o/token/", {Answer::Json(200, kFreshTokens)});
    Store(RecordExpiringIn(10, server_.Url() + slashes));
    // The server has already seen the requests of the round before, so the count is taken as a
    // difference.
    const size_t before = TokenRequests();
    auto got = LoadAndRefreshCredentials(Context());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->access_token, "new-access");
    EXPECT_EQ(TokenRequests(), before + 1);
    EXPECT_EQ(got->server_url, server_.Url());
    // The shortened URL is written back with the new tokens, so later loads see it without the
    // slashes.
    EXPECT_EQ(LoadCredentials(Context())->server_url, server_.Url());
  }
}

TEST_F(RefreshTest, ConcurrentTasksRefreshOnce) {
  Answer slow = Answer::Json(200, kFreshTokens);
  // Keeps the first refresh running long enough for the other five tasks to arrive while it is
  // under way.
  slow.delay = 300ms;
  server_.Route("POST", "/o/token/", {slow});
  Store(RecordExpiringIn(10, server_.Url()));

  // One slot for each thread, so the writes need no lock. A failed task leaves its error text
  // there, which the comparison at the end then prints.
  std::vector<std::string> tokens(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tokens.size(); ++i) {
    threads.emplace_back([&, i] {
      auto got = LoadAndRefreshCredentials(Context());
      tokens[i] = got ? got->access_token : got.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  // The tasks that waited must take over the result of the first one; a second request would use
  // the old refresh token again.
  EXPECT_EQ(TokenRequests(), 1u);
  for (const auto& t : tokens) EXPECT_EQ(t, "new-access");
}

TEST_F(RefreshTest, TwoProcessesRefreshOnce) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot run threads in a child forked from a threaded process";
#endif
  Answer slow = Answer::Json(200, kFreshTokens);
  slow.delay = 300ms;
  server_.Route("POST", "/o/token/", {slow});
  // The in-memory store would be copied by the fork, and neither process would see the other's
  // save.
  store_->reachable = false;  // both processes share the file
  Store(RecordExpiringIn(10, server_.Url()));

  // Opened in the child, the HTTP library would be loaded in a copy of a
  // threaded process, where a lock another thread held at the fork stays
  // held for ever: it is opened before the fork.
  ASSERT_TRUE(CurlLibrary().Available()) << CurlLibrary().Error();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status alone. Leaving with _exit skips destructors and exit
  // handlers, so it does not tear down the scratch home and server that the parent still uses.
  if (child == 0) {
    auto got = LoadAndRefreshCredentials(Context());
    ::_exit(got && got->access_token == "new-access" ? 0 : 1);
  }
  // Parent and child run the same call at the same time and either may get the lock first; the
  // checks hold for both orders.
  auto got = LoadAndRefreshCredentials(Context());
  int status = 0;
  // The child is collected before the parent's own result is checked, so a failure there does not
  // leave it running.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->access_token, "new-access");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The server's threads exist in the parent alone, as fork copies just the calling thread, so
  // this count covers the requests of both processes.
  EXPECT_EQ(TokenRequests(), 1u);
}

TEST_F(RefreshTest, CallerLeavingDuringRefreshStillGetsTheSavedResult) {
  Answer slow = Answer::Json(200, kFreshTokens);
  slow.delay = 2s;  // far longer than the caller stays
  server_.Route("POST", "/o/token/", {slow});
  Store(RecordExpiringIn(10, server_.Url()));
  auto [ctx, cancel] = Context::WithCancel(Context());
  // Cancels only once the request has reached the server. An earlier cancel would end the wait for
  // the lock instead, which is another case.
  std::thread leave([&, c = cancel] {
    AwaitTokenRequest();
    c();
  });
  auto got = LoadAndRefreshCredentials(ctx);
  leave.join();
  // The caller's scope is over, yet it gets the record: the exchange runs to its end because the
  // answer brings a new refresh token, and dropping it could leave the stored one spent.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->access_token, "new-access");
  EXPECT_EQ(LoadCredentials(Context())->access_token, "new-access");
}

TEST_F(RefreshTest, CallerLeavingDuringFailedRefreshGetsItsScopeError) {
  Answer slow = Answer::Json(500, "{}");
  slow.delay = 2s;
  server_.Route("POST", "/o/token/", {slow});
  Store(RecordExpiringIn(10, server_.Url()));
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread leave([&, c = cancel] {
    AwaitTokenRequest();
    c();
  });
  auto got = LoadAndRefreshCredentials(ctx);
  leave.join();
  ASSERT_FALSE(got);
  // With nothing saved to hand back, the caller's own cancellation is reported instead of the
  // server's 500.
  EXPECT_TRUE(got.error() == ErrCanceled());
  // The failed request is not repeated.
  EXPECT_EQ(TokenRequests(), 1u);
}

// A refresh holds the lock file for its whole request; a load that cannot
// wait that long gives up with its scope's error.
TEST_F(RefreshTest, LoadDuringARunningRefreshGivesUpWithItsScopeError) {
  Answer slow = Answer::Json(200, kFreshTokens);
  slow.delay = 2s;
  server_.Route("POST", "/o/token/", {slow});
  Store(RecordExpiringIn(10, server_.Url()));
  std::thread first([] { (void)LoadAndRefreshCredentials(Context()); });
  // From here on the first refresh holds the lock. This is an EXPECT, not an ASSERT, because
  // returning with `first` still joinable would end the program.
  EXPECT_TRUE(AwaitTokenRequest());
  // 100 ms against an answer that takes 2 s: the second caller must give up while still waiting
  // for the lock.
  auto [ctx, cancel] = Context::WithTimeout(Context(), 100ms);
  auto got = LoadAndRefreshCredentials(ctx);
  first.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "lock credential store: context deadline exceeded");
  EXPECT_EQ(TokenRequests(), 1u);
  // The caller that gave up did not disturb the refresh under way, whose result was saved.
  EXPECT_EQ(LoadCredentials(Context())->access_token, "new-access");
}

TEST_F(RefreshTest, EnvRecordIsRefreshedIntoTheStoreAndStillRead) {
  server_.Route("POST", "/o/token/", {Answer::Json(200, kFreshTokens)});
  // With 5 s left, the record from the variable is due for a refresh.
  ScopedEnv env("TOLVENAR_CREDENTIALS_JSON", *EncodeCredentials(RecordExpiringIn(5, server_.Url())));
  auto got = LoadAndRefreshCredentials(Context());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->access_token, "new-access");
  ASSERT_TRUE(store_->secret.has_value());
  EXPECT_NE(store_->secret->find("new-access"), std::string::npos);
  // The program cannot change the variable its user set, so plain loads go on reading the old
  // record from it, although the new one is in the store.
  EXPECT_EQ(LoadCredentials(Context())->access_token, "old-access");
}

// The real Secret Service client when no session bus is configured: it
// fails at once and saves fall back to the file. (Runs before any test that
// connects to a bus: a connection, once made, stays for the process.)
TEST(SecretServiceWithoutBus, FailsFastAndFileTakesOver) {
  tv::testing::TempHome home;
  ScopedEnv env("TOLVENAR_CREDENTIALS_JSON", std::nullopt);
  // With neither a bus address nor a display set, the client has no configured session bus to
  // connect to.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv display("DISPLAY", std::nullopt);
  // The process id in the name keeps runs on one machine from sharing an item.
  SetSecretStore(NewSecretServiceStore("tolvenar", "auth-nobus-" + std::to_string(::getpid())));
  auto start = Clock::now();
  Credentials c = RecordExpiringIn(3600);
  Status st = SaveCredentials(Context(), c);
  auto got = LoadCredentials(Context());
  auto del = DeleteCredentials(Context());
  // All three calls are made and the store is taken out again before any assertion, so that a
  // failure cannot leave this store installed for later tests.
  SetSecretStore(nullptr);
  // Well under D-Bus's own 25 s reply time-out, which a store that waited
  // for the missing bus would take; loose enough for a loaded machine.
  EXPECT_LT(Clock::now() - start, 15s);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, c);
  // A store that cannot be reached holds nothing to remove: signed out.
  EXPECT_TRUE(del) << del.error().Message();
  // The save had put the record in the file, so its absence shows that the delete removed it.
  EXPECT_FALSE(std::filesystem::exists(home.config() / "tolvenar" / "credentials"));
}

}  // namespace
}  // namespace tv::auth
