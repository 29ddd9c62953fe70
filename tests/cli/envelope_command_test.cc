// The envelope command end to end: the real binary, the fake platform
// serving signing keys and key releases, and envelopes made by the test
// sealer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "core/encoding.h"
#include "core/timefmt.h"
#include "support/fake_server.h"
#include "support/run_process.h"
#include "support/temp_env.h"
#include "support/tenv_sealer.h"

namespace tv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::RunResult;
using tv::testing::TempDir;
using tv::testing::TenvSealer;

// Tests count requests to this path to tell a cached key list from a fetched one.
constexpr const char* kKeysPath = "/api/envelopes/signing-keys/";

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string, so a missing output shows up as a content mismatch and not as an open error.
std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The registry list that publishes the sealer's key.
std::string KeyList(const TenvSealer& s) {
  // The public key is raw bytes, so it is copied into a string before it is encoded as base64.
  const auto& pk = s.signer.public_key();
  // The braces build an array with one object in it: the inner pairs all start with a string, so
  // the library reads them as key and value. json::array keeps the outer level a list even though
  // it holds a single key.
  nlohmann::json keys = nlohmann::json::array({{{"key_id", s.key_id},
                                                {"alg", "Ed25519"},
                                                {"public_key_b64", Base64Encode(std::string(pk.begin(), pk.end()))},
                                                {"status", "active"}}});
  return keys.dump();
}

// The key service's answer for the sealer's envelope.
nlohmann::json Material(const TenvSealer& s) {
  // The values are read from the sealer at the time of the call. The result stays a JSON object,
  // not text, so that a test can alter one field before dumping it.
  return {{"dek_b64", Base64Encode(s.key)},
          {"cipher", "AES-256-GCM"},
          {"chunk_size", s.chunk_size},
          {"nonce_prefix_b64", Base64Encode(s.nonce_prefix)},
          {"envelope_id", s.envelope_id}};
}

// Builds the credentials that Run passes through the environment. The expiry lies 365 days ahead,
// so the token is still current while a test runs, and server_url ties it to the one server given.
std::string SignedInTo(const std::string& server) {
  auth::Credentials creds;
  creds.access_token = "tok";
  creds.token_type = "Bearer";
  creds.expires_at = Time::Now().Add(std::chrono::hours(24 * 365));
  creds.server_url = server;
  return auth::EncodeCredentials(creds).value();
}

// Each test gets its own fake server, scratch directory and sealer, with one sealed envelope ready
// in file_. Run starts the binary against them and returns its exit code and output, and the tests
// then look at the server's recorded requests or at the files left in the scratch directory.
class EnvelopeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address must be set before Seal, because the sealed header carries the issuer that the
    // command compares with the selected server. A later change to sealer_ does not touch file_; a
    // test that needs another header seals a new envelope.
    sealer_.base_url = srv_.Url();
    srv_.Route("GET", kKeysPath, {Answer::Json(200, KeyList(sealer_))});
    file_ = dir_.WriteFile("data/batch.bin", sealer_.Seal()).string();
  }

  // Depends on the sealer's envelope id, so a route made with it answers only for that envelope.
  std::string ReleasePath() const { return "/api/envelopes/" + sealer_.envelope_id + "/key/"; }

  // Runs `tolvenar envelope <args>` in the scratch directory's environment,
  // signed in to `signed_in` when given.
  RunResult Run(std::vector<std::string> args, std::optional<std::string> signed_in = std::nullopt,
                std::map<std::string, std::optional<std::string>> extra = {}) {
    tv::testing::RunOptions opt;
    // The home and config locations point into the scratch directory, so the outcome does not
    // depend on the account that runs the tests. The bus address names a socket path in that same
    // directory, where these tests create no socket. Without signed_in the credentials entry is
    // nullopt, not an empty string.
    opt.env = {{"HOME", dir_.path().string()},
               {"XDG_CONFIG_HOME", (dir_.path() / ".config").string()},
               {"TOLVENAR_CONFIG_DIR", (dir_.path() / "cfg").string()},
               {"TOLVENAR_SERVER", std::nullopt},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()},
               {"TOLVENAR_CREDENTIALS_JSON", signed_in ? std::optional(SignedInTo(*signed_in)) : std::nullopt}};
    // Applied last, so an entry here replaces a default. That is how a test gives TOLVENAR_SERVER
    // a value in place of the nullopt above.
    for (auto& [k, v] : extra) opt.env[k] = v;
    // With empty args the command line is just the binary and "envelope", which is the missing
    // subcommand case.
    args.insert(args.begin(), {TV_BINARY_PATH, "envelope"});
    auto r = tv::testing::RunProcess(args, opt);
    // EXPECT_TRUE is used since a fatal ASSERT cannot appear in a function that returns a value.
    // If the process could not be run, the test is marked failed and the caller goes on with a
    // default RunResult.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : RunResult{};
  }

  // Must stay in step with the TOLVENAR_CONFIG_DIR value that Run sets.
  std::filesystem::path CachePath() const { return dir_.path() / "cfg" / "envelope-signing-keys.json"; }

  FakeServer srv_;
  TempDir dir_;
  TenvSealer sealer_;
  std::string file_;
};

TEST_F(EnvelopeCommandTest, InfoPrintsTheSignedHeaderSortedAndEscaped) {
  // The hook changes the header before it is signed, so the signature covers the odd user agent
  // and still verifies.
  sealer_.edit_before_signing = [](envelope::JsonValue& h) {
    h.as_object()["origin"].as_object()["user_agent"] = envelope::JsonValue("a<b>&c\u2028");
  };
  std::string noted = dir_.WriteFile("noted.bin", sealer_.Seal()).string();
  RunResult r = Run({"info", "--server", srv_.Url(), noted});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, IsEmpty());
  std::vector<std::string> top;
  for (const char* key : {"content", "created_at", "downloader", "envelope_id", "format_version", "issuer", "origin",
                          "signature", "signature_valid"}) {
    // A line break, exactly two spaces and a quote match only top-level keys, as nested ones are
    // indented further. The closing quote keeps "signature" from matching "signature_valid".
    size_t at = r.out.find(std::string("\n  \"") + key + "\": ");
    ASSERT_NE(at, std::string::npos) << key << "\n" << r.out;
    top.push_back(std::to_string(at));
  }
  // The offsets were stored as text, so they are turned back into numbers here; compared as
  // strings, "95" would sort after "120". Rising offsets prove that the keys are printed in sorted
  // order.
  for (size_t i = 1; i < top.size(); ++i) EXPECT_LT(std::stoul(top[i - 1]), std::stoul(top[i])) << r.out;
  EXPECT_THAT(r.out, ::testing::StartsWith("{\n  \"content\": {\n    \""));
  EXPECT_THAT(r.out, ::testing::EndsWith("  \"signature_valid\": true\n}\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\"crypto\"")));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\"key\"")));
  EXPECT_THAT(r.out, HasSubstr(R"("user_agent": "a\u003cb\u003e\u0026c\u2028")"));
}

TEST_F(EnvelopeCommandTest, VerifyWalksFramesAndTheCacheIsRefreshedWhenStale) {
  RunResult r = Run({"verify", file_, "--server", srv_.Url() + "/"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("Verified TENV v1 envelope " + sealer_.envelope_id + " (signing key 7, "));
  EXPECT_THAT(r.out, HasSubstr("content authentication requires 'envelope extract' and its audited key release.\n"));
  auto keys_req = srv_.RequestsTo(kKeysPath);
  ASSERT_EQ(keys_req.size(), 1u);
  // No sign-in was passed to Run, so verify works without credentials and the key list is
  // requested without a token.
  EXPECT_FALSE(keys_req[0].headers.Has("Authorization"));

  // The cache is bound to the server without its trailing "/" and is used
  // while fresh.
  nlohmann::json cache = nlohmann::json::parse(Read(CachePath()));
  EXPECT_EQ(cache["server_url"], srv_.Url());
  // Masking with perms::all and comparing for equality demands mode 0600 exactly; one extra group
  // or other bit fails the test.
  EXPECT_EQ(std::filesystem::status(CachePath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_EQ(Run({"verify", file_, "--server", srv_.Url()}).exit_code, 0);
  EXPECT_EQ(srv_.RequestsTo(kKeysPath).size(), 1u);

  // Five minutes later the list is fetched again and the cache rewritten.
  cache["fetched_at"] = FormatRFC3339(Time::Now().Add(-std::chrono::seconds(301)));
  { std::ofstream(CachePath()) << cache.dump(2) << "\n"; }
  // The stream above is a temporary that closes at the end of its statement, so the backdated
  // cache is fully written before the command reads it. Its age of 301 seconds is one second past
  // the five minutes.
  ASSERT_EQ(Run({"verify", file_, "--server", srv_.Url()}).exit_code, 0);
  EXPECT_EQ(srv_.RequestsTo(kKeysPath).size(), 2u);
  // The old stamp was 301 seconds back, so an age below 60 seconds can only come from a new
  // fetched_at.
  auto rewritten = ParseRFC3339(nlohmann::json::parse(Read(CachePath()))["fetched_at"].get<std::string>());
  ASSERT_TRUE(rewritten);
  EXPECT_LT(Time::Now().Sub(*rewritten), std::chrono::seconds(60));
}

TEST_F(EnvelopeCommandTest, InfoRefusesAnotherIssuerAndUsageErrorsExitOne) {
  // file_ already names the fake server as its issuer, so a second envelope is sealed after the
  // address changes.
  sealer_.base_url = "https://elsewhere.example";
  std::string foreign = dir_.WriteFile("foreign.bin", sealer_.Seal()).string();
  RunResult r = Run({"info", foreign, "--server", srv_.Url()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: TENV signed issuer does not match the selected server\n");
  EXPECT_THAT(r.out, IsEmpty());

  struct Case {
    std::vector<std::string> args;
    // Compared as a suffix, because some errors may print more text first. The bare line break for
    // the unknown flag pins only the exit code and a final newline.
    const char* err_tail;
  } cases[] = {
      {{}, "error: envelope subcommand is required\n"},
      {{"info", file_, file_}, "error: only one envelope file may be provided\n"},
      {{"info", "--server", srv_.Url()}, "error: exactly one envelope file is required\n"},
      {{"info", "--bogus", file_}, "\n"},
      {{"seal"}, "error: unknown envelope subcommand \"seal\"\n"},
  };
  for (const Case& c : cases) {
    RunResult u = Run(c.args);
    EXPECT_EQ(u.exit_code, 1) << ::testing::PrintToString(c.args);
    EXPECT_THAT(u.err, ::testing::EndsWith(c.err_tail)) << u.err;
  }
  // Asking for help succeeds even with no envelope file, while the same subcommand without the
  // flag fails above.
  EXPECT_EQ(Run({"info", "--help"}).exit_code, 0);
  EXPECT_EQ(Run({"help"}).exit_code, 0);
}

TEST_F(EnvelopeCommandTest, ExtractReleasesTheKeyAndWritesTheFiles) {
  srv_.Route("POST", ReleasePath(), {Answer::Json(200, Material(sealer_).dump())});
  RunResult r = Run({"extract", file_}, srv_.Url());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without -o the output goes beside the envelope, in a directory named after the file minus its
  // extension: data/batch.bin gives data/batch.
  std::string out_dir = (std::filesystem::path(file_).parent_path() / "batch").string();
  EXPECT_EQ(r.out, "Extracted authenticated envelope " + sealer_.envelope_id + " to " + out_dir + "\n");
  EXPECT_EQ(Read(std::filesystem::path(out_dir) / "data/a.csv"), "id,value\n1,2\n");
  EXPECT_EQ(Read(std::filesystem::path(out_dir) / "data/deep/b.bin"), std::string(300, '\x07') + "tail");

  auto releases = srv_.RequestsTo(ReleasePath());
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].headers.Get("Authorization"), "Bearer tok");
  nlohmann::json body = nlohmann::json::parse(releases[0].body);
  EXPECT_EQ(body["purpose"], "extract");
  EXPECT_EQ(body["client"], "cli");
  EXPECT_EQ(body["client_version"], "0.1.0");
  // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(body["header_sha256"].get<std::string>().size(), 64u);
  // Offset 1 is right behind the opening brace, so "client" must be the first key sent. The raw
  // text is searched because the parsed object no longer shows the order of the keys.
  EXPECT_EQ(releases[0].body.find("\"client\""), 1u);

  // A second run asks for a fresh release and refuses the filled directory.
  RunResult again = Run({"extract", file_, "-o", out_dir}, srv_.Url());
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.err, HasSubstr("must not already contain files"));
  EXPECT_EQ(srv_.RequestsTo(ReleasePath()).size(), 2u);
}

TEST_F(EnvelopeCommandTest, ExtractChecksTheReleasedMaterialAgainstTheHeader) {
  // Material that cannot be decoded or has the wrong length gets an error of its own, while
  // well-formed values that differ from the header share the mismatch error. The short key has 31
  // bytes, one fewer than AES-256 needs.
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    const char* err;
  } cases[] = {
      {"short key", [&](nlohmann::json& m) { m["dek_b64"] = Base64Encode(std::string(31, 'k')); },
       "error: key service returned an invalid AES-256-GCM key\n"},
      {"unpadded key",
       [&](nlohmann::json& m) {
         std::string k = m["dek_b64"];
         // A 32-byte key encodes to 44 characters, the last one "=". Cutting there leaves 43 that
         // still hold all the key's bits, so this case pins that missing padding is refused.
         m["dek_b64"] = k.substr(0, k.find('='));
       },
       "error: key service returned an invalid AES-256-GCM key\n"},
      {"nonce not base64", [](nlohmann::json& m) { m["nonce_prefix_b64"] = "!!"; },
       "error: key service returned an invalid nonce prefix\n"},
      {"id in upper case",
       [&](nlohmann::json& m) {
         std::string id = m["envelope_id"];
         // toupper is undefined for negative values, hence the cast to unsigned char. The id needs
         // at least one letter for this case to differ from the header.
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["envelope_id"] = id;
       },
       "error: key service response does not match the signed TENV header\n"},
      {"other nonce", [](nlohmann::json& m) { m["nonce_prefix_b64"] = Base64Encode("\x01\x02\x03\x05"); },
       "error: key service response does not match the signed TENV header\n"},
      {"other chunk size", [](nlohmann::json& m) { m["chunk_size"] = 65; },
       "error: key service response does not match the signed TENV header\n"},
  };
  for (const Case& c : cases) {
    nlohmann::json m = Material(sealer_);
    c.edit(m);
    srv_.Route("POST", ReleasePath(), {Answer::Json(200, m.dump())});
    RunResult r = Run({"extract", file_}, srv_.Url());
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // The check must come before any output is created. It also means that the next case does not
    // start with a directory left by this one.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "batch")) << c.name;
  }
}

TEST_F(EnvelopeCommandTest, ExtractPassesKeyServiceRefusalsThrough) {
  // The answers are used in order, one per run: the first extract gets the 403, the second the
  // 429.
  srv_.Route("POST", ReleasePath(),
             {Answer::Json(403, R"({"code":"denied_acl","detail":"no access to this asset"})"), Answer::Json(429, "")});
  RunResult denied = Run({"extract", file_}, srv_.Url());
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_EQ(denied.err, "error: denied_acl: no access to this asset\n");
  RunResult throttled = Run({"extract", file_}, srv_.Url());
  // An empty body offers no code or detail to print, so the message falls back to the HTTP status.
  EXPECT_EQ(throttled.err, "error: envelope API returned HTTP 429\n");
}

TEST_F(EnvelopeCommandTest, ExtractNeverSendsStoredCredentialsToAnotherServer) {
  // This server publishes the right signing key, so the refusal cannot be put down to a failed key
  // lookup.
  FakeServer other;
  other.Route("GET", kKeysPath, {Answer::Json(200, KeyList(sealer_))});
  RunResult flag = Run({"extract", "--server", other.Url(), file_}, srv_.Url());
  EXPECT_EQ(flag.exit_code, 1);
  EXPECT_EQ(flag.err,
            "error: refusing to send stored credentials to a different --server; log in to that server first\n");
  // A server taken from the environment is held to the same rule as the flag, down to the same
  // message.
  RunResult from_env = Run({"extract", file_}, srv_.Url(), {{"TOLVENAR_SERVER", other.Url()}});
  EXPECT_EQ(from_env.err, flag.err);
  // Neither server heard anything, so no token left the machine.
  EXPECT_THAT(other.Requests(), IsEmpty());
  EXPECT_THAT(srv_.Requests(), IsEmpty());

  // The same server spelled differently is the stored one.
  std::string upper = srv_.Url();
  // Only the scheme changes case, and a slash is added below. Getting the key service's own
  // refusal shows that the request was sent to the stored server.
  upper.replace(0, 4, "HTTP");
  srv_.Route("POST", ReleasePath(), {Answer::Json(403, R"({"code":"denied_revoked"})")});
  RunResult same = Run({"extract", "--server", upper + "/", file_}, srv_.Url());
  EXPECT_EQ(same.err, "error: denied_revoked\n");
}

TEST_F(EnvelopeCommandTest, ExtractNeedsASignIn) {
  RunResult r = Run({"extract", file_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("error: not logged in: "));
  EXPECT_THAT(r.err, ::testing::EndsWith(" (run 'tolvenar auth login')\n"));
  // The missing sign-in is noticed before even the public key list is fetched.
  EXPECT_THAT(srv_.Requests(), IsEmpty());
}

}  // namespace
}  // namespace tv::cli
