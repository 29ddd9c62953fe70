// The signing-key list checks, the cache, the issuer and server checks, and
// the display JSON of the commands.

#include "envelope/signing_key_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/encoding.h"
#include "core/files.h"
#include "envelope/tenv_header.h"
#include "support/temp_env.h"
#include "support/tenv_sealer.h"

namespace tv::envelope {
namespace {

using tv::testing::TempDir;
using tv::testing::TestSigningKey;

std::string B64(const std::vector<uint8_t>& key) { return Base64Encode(std::string(key.begin(), key.end())); }

// Makes an entry that passes the checks unless the status is changed. Rows that need another
// algorithm or a bad key text fill in SigningKey by hand.
SigningKey Key(uint16_t id, const TestSigningKey& signer, std::string status = "active") {
  return {id, "Ed25519", B64(signer.public_key()), std::move(status)};
}

// Each list breaks one rule. The algorithm name is case-sensitive, and an id may not appear twice
// even when the two entries differ in status.
TEST(DecodeSigningKeysTest, RefusesUnsafeLists) {
  TestSigningKey k;
  std::string unpadded = B64(k.public_key());
  // A 32-byte key encodes to 44 characters ending in one "=", so this cut leaves 43 and the key
  // fails only for its missing padding. The 31-byte row is the reverse: well-formed base64, but
  // one byte short.
  unpadded.resize(unpadded.find('='));
  struct Case {
    std::vector<SigningKey> keys;
    const char* error;
  } cases[] = {
      {{}, "TENV signing-key registry is empty"},
      {{{1, "ed25519", B64(k.public_key()), "active"}}, "unsupported signing algorithm \"ed25519\""},
      {{Key(1, k, "revoked")}, "unsafe signing-key status \"revoked\""},
      {{Key(7, k), Key(7, k, "retired")}, "duplicate signing key id 7"},
      {{{3, "Ed25519", unpadded, "active"}}, "invalid Ed25519 public key for id 3"},
      {{{4, "Ed25519", Base64Encode(std::string(31, 'x')), "active"}}, "invalid Ed25519 public key for id 4"},
  };
  for (const Case& c : cases) {
    auto got = decodeSigningKeys(c.keys);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// A retired key must still verify what it signed. Both keys sit in one registry, and each header
// names its key by id, so the lookup has to pick the right one.
TEST(DecodeSigningKeysTest, ActiveAndRetiredKeysBothVerify) {
  TestSigningKey active(1), retired(2);
  auto registry = decodeSigningKeys({Key(7, active), Key(8, retired, "retired")});
  ASSERT_TRUE(registry) << registry.error().Message();
  for (auto [id, signer] : {std::pair{7, &active}, std::pair{8, &retired}}) {
    tv::testing::TenvSealer s;
    s.key_id = id;
    s.signer = *signer;
    EXPECT_TRUE(VerifySignature(s.SignedHeader(), *registry)) << id;
  }
}

// Gives each test its own cache path, a fixed time and a count of fetches. That count is how the
// tests tell whether the cache was used. Time is passed in, so ages are tested without waiting.
class ResolveTest : public ::testing::Test {
 protected:
  Result<SigningKeyRegistry> Resolve(std::string_view server, Time now) {
    // The lambda captures the fixture, so a test can change list_ or path_ before a call and the
    // next Resolve sees it.
    return ResolveSigningKeys(path_, server, kKeyCacheMaxAge, now, [&]() -> Result<std::vector<SigningKey>> {
      ++fetches_;
      return list_;
    });
  }

  TempDir dir_;
  // "sub" does not exist yet, so the first Resolve has to create it. dir_ must stay declared above
  // path_, because members are initialized in that order.
  std::filesystem::path path_ = dir_.path() / "sub" / "keys.json";
  TestSigningKey signer_;
  std::vector<SigningKey> list_ = {Key(7, signer_)};
  int fetches_ = 0;
  // The half second shows that the cache file keeps fractions: the time read back must equal t0_.
  Time t0_ = Time::FromUnix(1'800'000'000, 500'000'000);
};

TEST_F(ResolveTest, AFreshCacheForTheSameServerSavesTheFetch) {
  ASSERT_TRUE(Resolve("https://p.example/", t0_));
  EXPECT_EQ(fetches_, 1);
  auto cache = readKeyCache(path_);
  ASSERT_TRUE(cache);
  // The URL was passed with a trailing "/" and is stored without it.
  EXPECT_EQ(cache->server_url, "https://p.example");
  EXPECT_EQ(cache->fetched_at, t0_);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // st_mode also holds the file type, and the mask leaves just the permission bits: owner only,
  // for the file here and its directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct Case {
    const char* server;
    std::chrono::seconds later;
    int fetches_after;
  } cases[] = {
      {"https://p.example", std::chrono::seconds(299), 1},  // fresh, same text
      {"https://p.example//", std::chrono::seconds(1), 1},  // trailing "/" removed first
      {"https://P.example", std::chrono::seconds(1), 2},    // texts differ: fetched, rebound
  };
  // The rows run in order because fetches_ adds up across them. Each time is counted from t0_, not
  // from the row before.
  for (const Case& c : cases) {
    ASSERT_TRUE(Resolve(c.server, t0_.Add(c.later)));
    EXPECT_EQ(fetches_, c.fetches_after) << c.server;
  }
}

TEST_F(ResolveTest, StaleFutureAndBrokenCachesAreFetchedAgain) {
  ASSERT_TRUE(Resolve("https://p.example", t0_));
  // At exactly 300 seconds the cache is stale, while 299 was still fresh in the test above.
  ASSERT_TRUE(Resolve("https://p.example", t0_.Add(std::chrono::seconds(300))));
  EXPECT_EQ(fetches_, 2);
  // The age is now -300 s. A check for "younger than the limit" alone would take such a cache as
  // fresh.
  ASSERT_TRUE(Resolve("https://p.example", t0_));  // the cache is dated 300 s later
  EXPECT_EQ(fetches_, 3);
  { std::ofstream(path_) << "{not json"; }
  // The previous call left a cache dated t0_, so only the broken text can cause this fetch.
  // Unreadable content leads to a new fetch, not to an error.
  ASSERT_TRUE(Resolve("https://p.example", t0_));
  EXPECT_EQ(fetches_, 4);
}

// A fresh cache in a directory that others may write to could hold their
// keys: it is not trusted, and the fetched list is not written there.
TEST_F(ResolveTest, CacheInADirectoryOthersMayWriteIsRefused) {
  ASSERT_TRUE(Resolve("https://p.example", t0_));
  const std::string cached = *ReadFile(path_);
  ASSERT_EQ(::chmod(path_.parent_path().c_str(), 0777), 0);
  // One second later the cache is fresh and for the same server, so the directory's mode is the
  // only reason to pass it over.
  auto got = Resolve("https://p.example", t0_.Add(std::chrono::seconds(1)));
  ASSERT_FALSE(got);
  // The error comes from saving, after the fetch. The call then fails as a whole and does not
  // return the keys it fetched.
  EXPECT_EQ(got.error().Message(), "create signing-key cache directory: bad owner or permissions on " +
                                       path_.parent_path().string() + ": mode 0777 lets others write to it");
  EXPECT_EQ(fetches_, 2);  // the cache was not used
  EXPECT_EQ(*ReadFile(path_), cached);
}

TEST_F(ResolveTest, ARefusedListIsNotCachedAndFailuresAreReported) {
  list_ = {Key(7, signer_, "revoked")};
  auto got = Resolve("https://p.example", t0_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unsafe signing-key status \"revoked\"");
  // The list is checked before it is written, so a refused one leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(path_));

  // Called directly to pass in a fetcher that fails. It does not touch fetches_.
  auto failed = ResolveSigningKeys(path_, "https://p.example", kKeyCacheMaxAge, t0_,
                                   [] { return Result<std::vector<SigningKey>>(std::unexpected(Error("down"))); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "fetch TENV signing keys: down");

  // The cache's directory cannot be made: a file stands where it would be.
  list_ = {Key(7, signer_)};
  std::ofstream(dir_.path() / "blocker") << "x";
  path_ = dir_.path() / "blocker" / "keys.json";
  auto unwritable = Resolve("https://p.example", t0_);
  ASSERT_FALSE(unwritable);
  // rfind with position 0 tests for a prefix. The rest of the message is left open.
  EXPECT_EQ(unwritable.error().Message().rfind("create signing-key cache directory: ", 0), 0u);
  // One fetch for the revoked list and one for the unwritable path, so the list is fetched before
  // the directory is made.
  EXPECT_EQ(fetches_, 2);
}

TEST(KeyCacheFileTest, WrittenIndentedWithoutLeftovers) {
  TempDir dir;
  auto path = dir.path() / "k.json";
  // 120,000,000 ns is written as ".12", without trailing zeros.
  ASSERT_TRUE(writeKeyCache(
      path, {Time::FromUnix(1'800'000'000, 120'000'000), "https://p.example", {{7, "Ed25519", "AAAA", "active"}}}));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The fields keep a set order. Sorted, "keys" would come before "server_url".
  EXPECT_EQ(text.rfind("{\n  \"fetched_at\": \"2027-01-15T08:00:00.12Z\",\n  \"server_url\": \"https://p.example\",\n"
                       "  \"keys\": [\n",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.back(), '\n');
  // A temporary file left beside the cache would show up in this count.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "k.json");
  }
  EXPECT_EQ(entries, 1u);

  for (auto [body, error] :
       {std::pair{R"({"server_url":"s","keys":[]})", "signing-key cache has no fetch timestamp"},
        std::pair{R"({"fetched_at":"2027-01-15T08:00:00Z"})", "signing-key cache has no server binding"}}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read.
    std::ofstream(path) << body;
    auto got = readKeyCache(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), error);
  }
}

// The directory from TOLVENAR_CONFIG_DIR is used as it is, while "tolvenar" is added below the
// user's config directory.
TEST(DefaultKeyCachePathTest, ConfigDirThenUserConfig) {
  tv::testing::TempHome home;
  {
    tv::testing::ScopedEnv dir("TOLVENAR_CONFIG_DIR", "/etc/tv");
    EXPECT_EQ(DefaultKeyCachePath(), "/etc/tv/envelope-signing-keys.json");
  }
  tv::testing::ScopedEnv unset("TOLVENAR_CONFIG_DIR", "");
  EXPECT_EQ(DefaultKeyCachePath(), home.config() / "tolvenar" / "envelope-signing-keys.json");
  // A relative XDG_CONFIG_HOME is ignored in favour of .config in the home directory, so the path
  // does not depend on the working directory.
  tv::testing::ScopedEnv relative("XDG_CONFIG_HOME", "rel");
  EXPECT_EQ(DefaultKeyCachePath(), home.home() / ".config" / "tolvenar" / "envelope-signing-keys.json");
}

// Scheme and host ignore case and trailing slashes are dropped, but the path keeps its case and a
// default port is not filled in. Several rows compare a text with itself and still want false: a
// URL that is not acceptable matches nothing. This is looser than the cache, which fetches again
// when only the host's case differs.
TEST(SameServerURLTest, ComparesTheServersForm) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"HTTPS://P.Example/", "https://p.example", true},
      {"https://p.example/base//", "https://p.example/base", true},
      {"https://p.example:443", "https://p.example", false},
      {"http://p.example", "https://p.example", false},
      {"https://u@p.example", "https://p.example", false},
      {"https://p.example/?q=1", "https://p.example", false},
      {"https://p.example/#f", "https://p.example", false},
      {"https://p.example?", "https://p.example", false},
      {"ftp://p.example", "ftp://p.example", false},
      {"p.example", "p.example", false},
      {"https://", "https://", false},
      {"https://p.example/Path", "https://p.example/path", false},
      // Only what stands between "//" and the path is a host.
      {"http:/p.example", "http://p.example", false},
      {"http:///p.example", "http://p.example", false},
      {"http:p.example", "http://p.example", false},
      {"http:/p.example", "http:/p.example", false},
      {"http://p.example/", "HTTP://P.EXAMPLE", true},
      // User information, even empty, and ports.
      {"http://@p.example", "http://p.example", false},
      {"http://u:pw@p.example", "http://p.example", false},
      {"http://p.example:8080/", "http://P.example:8080", true},
      {"http://p.example:8080", "http://p.example:8081", false},
      {"http://p.example:80", "http://p.example", false},
      {"http://p.example:x", "http://p.example:x", false},
      {"https://[::1]:8443/api", "https://[::1]:8443/api/", true},
      // The path compares in its escaped form.
      {"https://p.example/a%20b", "https://p.example/a b", true},
      {"https://p.example/a%zz", "https://p.example/a%zz", false},
      {"https://p .example", "https://p .example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameServerURL(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ValidateIssuerTest, TheIssuerMustNameTheSelectedServer) {
  auto header = [](JsonValue issuer) {
    JsonValue::Object h;
    h.emplace("issuer", std::move(issuer));
    return JsonValue(std::move(h));
  };
  // Builds {"issuer": {"base_url": base}} through the lambda above. The base may be any JSON
  // value, so wrong types can be tried.
  auto with_base = [&](JsonValue base) {
    JsonValue::Object i;
    i.emplace("base_url", std::move(base));
    return header(JsonValue(std::move(i)));
  };
  EXPECT_TRUE(ValidateIssuer(with_base(JsonValue("https://P.example/")), "https://p.example"));
  // An issuer that is not an object is malformed. Once it is an object, a base_url that is a
  // number, another server or a URL without a host counts as a mismatch, as the loop below shows.
  EXPECT_EQ(ValidateIssuer(header(JsonValue("https://p.example")), "https://p.example").error().Message(),
            "TENV signed issuer is malformed");
  for (JsonValue base : {JsonValue::Integer(5), JsonValue("https://q.example"), JsonValue("https:/p.example"),
                         JsonValue("https:///p.example")}) {
    auto st = ValidateIssuer(with_base(base), "https://p.example");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "TENV signed issuer does not match the selected server");
  }
}

}  // namespace
}  // namespace tv::envelope
