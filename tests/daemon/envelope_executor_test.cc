// The envelope key-release executor against the fake platform, and
// "envelope.key" through the real daemon.

#include "daemon/envelope_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/envelope_keys.h"
#include "api/policy.h"
#include "core/codes.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "daemon/daemon_child.h"
#include "support/fake_server.h"
#include "support/ipc_client.h"
#include "support/temp_env.h"
#include "support/tenv_sealer.h"

namespace tv::daemon {
namespace {

using namespace std::chrono_literals;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::TempDir;
using tv::testing::TenvSealer;

// Runs the executor in process against a fake HTTP server, then once more through a daemon on its
// socket. The fixture seals an envelope whose issuer is the fake server, and tests script the key
// endpoint's answer, often from Material, which repeats the sealer's own values so that an
// unedited answer agrees with the header. The answer must be routed before the release that needs
// it. Tests then compare the reply or the error, and where a refusal should come from local checks
// alone they also require that the server recorded no request.
nlohmann::json Material(const TenvSealer& s) {
  return {{"dek_b64", Base64Encode(s.key)},
          {"cipher", "AES-256-GCM"},
          {"chunk_size", s.chunk_size},
          {"nonce_prefix_b64", Base64Encode(s.nonce_prefix)},
          {"envelope_id", s.envelope_id}};
}

// The code a client sees for `err`: a CodedError's, else "" (the handler
// then reports a policy code or ERR_SERVER_ERROR).
std::string CodeOf(const Error& err) {
  const auto* coded = As<CodedError>(err);
  return coded ? coded->code() : "";
}

class EnvelopeExecutorTest : public ::testing::Test {
 protected:
  // The base URL has to be set before Seal, because the issuer is part of what is sealed. With
  // another issuer, releases of this file would be refused as not matching the selected server.
  void SetUp() override {
    sealer_.base_url = srv_.Url();
    file_ = dir_.WriteFile("e.tenv", sealer_.Seal()).string();
  }
  std::string ReleasePath() const { return "/api/envelopes/" + sealer_.envelope_id + "/key/"; }
  Result<ipc::EnvelopeKeyResponsePayload> Release(const std::string& path) {
    return exec_.ReleaseKey(Context(), ipc::EnvelopeKeyPayload{path});
  }

  FakeServer srv_;
  TempDir dir_;
  TenvSealer sealer_;
  std::string file_;
  std::function<Result<auth::Credentials>()> creds_ = [this]() -> Result<auth::Credentials> {
    auth::Credentials c;
    c.access_token = "tok";
    c.server_url = srv_.Url();
    return c;
  };
  // The lambda looks up creds_ when it is called instead of copying it, so a test can assign a new
  // creds_ after construction and the next release uses it.
  APIEnvelopeExecutor exec_{[this](const Context&) { return creds_(); }};
};

TEST_F(EnvelopeExecutorTest, ReleasesTheKeyBoundToTheHeaderItRead) {
  srv_.Route("POST", ReleasePath(), {Answer::Json(200, Material(sealer_).dump())});
  auto reply = Release(file_);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->dek_b64, Base64Encode(sealer_.key));
  EXPECT_EQ(reply->nonce_prefix_b64, Base64Encode(sealer_.nonce_prefix));
  EXPECT_EQ(reply->cipher, "AES-256-GCM");
  EXPECT_EQ(reply->chunk_size, 64u);
  EXPECT_EQ(reply->envelope_id, sealer_.envelope_id);

  auto reqs = srv_.RequestsTo(ReleasePath());
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok");
  // Compared as an exact string, so key order and the lack of spaces count too. The digest sent to
  // the service must be the very one handed back in the reply.
  EXPECT_EQ(reqs[0].body, R"({"client":"sdk","client_version":"0.1.0","header_sha256":")" + reply->header_sha256 +
                              R"(","purpose":"open"})");
  // The digest is that of the header bytes in the file.
  std::string bytes = sealer_.Seal();
  // The header length is a little-endian 32-bit number at offsets 6 to 9, and the header starts at
  // 10: bytes 2C 01 00 00 give 44 + 256 = 300, so the header fills offsets 10 to 309. The uint8_t
  // casts keep bytes above 0x7F from sign-extending. The bytes come from a second Seal, so the
  // digests agree only if sealing repeats the same header.
  uint32_t len = static_cast<uint8_t>(bytes[6]) | static_cast<uint8_t>(bytes[7]) << 8 |
                 static_cast<uint8_t>(bytes[8]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[9])) << 24;
  EXPECT_EQ(reply->header_sha256, crypto::ToHex(*crypto::Sha256(bytes.substr(10, len))));
  // No signing keys are fetched: the signature is the extractor's business.
  EXPECT_EQ(srv_.Requests().size(), 1u);
}

TEST_F(EnvelopeExecutorTest, RefusesWhatIsNotARegularTenvFileOfTheSignedInServer) {
  // The link points at the valid envelope, so only its being a link can get it refused.
  std::filesystem::create_symlink(file_, dir_.path() / "link.tenv");
  std::filesystem::create_directory(dir_.path() / "dir.tenv");
  auto junk = dir_.WriteFile("junk.tenv", "not an envelope at all");
  TenvSealer foreign;
  auto other = dir_.WriteFile("other.tenv", foreign.Seal());
  // In the NUL case the explicit length 5 keeps the NUL and the four letters after it. A plain
  // literal would end at the NUL, append nothing and leave the valid path.
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {(dir_.path() / "missing.tenv").string(), "cannot inspect envelope file"},
      // The system calls would read the valid file before the NUL.
      {file_ + std::string("\0junk", 5), "cannot inspect envelope file"},
      {(dir_.path() / "link.tenv").string(), "envelope path must be a regular file"},
      {(dir_.path() / "dir.tenv").string(), "envelope path must be a regular file"},
      {junk.string(), "invalid TENV magic"},
      {other.string(), "TENV signed issuer does not match the selected server"},
  };
  for (const Case& c : cases) {
    auto reply = Release(c.path);
    ASSERT_FALSE(reply) << c.path;
    EXPECT_EQ(CodeOf(reply.error()), codes::kInvalidInput) << c.path;
    EXPECT_EQ(As<CodedError>(reply.error())->message(), c.message) << c.path;
  }
  // All six refusals were decided before anything was sent to the key service.
  EXPECT_TRUE(srv_.Requests().empty());

  // The file is valid here, so the error can only come from the credentials.
  creds_ = [] { return Result<auth::Credentials>(std::unexpected(auth::ErrNotLoggedIn())); };
  auto reply = Release(file_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(CodeOf(reply.error()), codes::kAuthReauthRequired);
}

TEST_F(EnvelopeExecutorTest, AFifoPutInPlaceOfTheFileIsRefusedWithoutWaiting) {
  // A regular file and a FIFO trade places at one path while requests run,
  // so that some requests inspect the file and then open the FIFO.
  const std::filesystem::path path = dir_.WriteFile("swap.tenv", "not an envelope at all");
  const std::filesystem::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The exchange is atomic, so the path names either the regular file or the FIFO at every moment
  // and a request never finds it missing.
  auto swap = [&] { return ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE); };
  if (swap() != 0) GTEST_SKIP() << "no atomic exchange here: " << std::strerror(errno);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // The bound ends the thread even if stop is never set.
    for (int i = 0; i < 50'000'000 && !stop.load(); ++i) swap();
  });
  // Runs on its own thread so that the test can put a time limit on a request that may block in
  // open.
  auto requests = std::async(std::launch::async, [&] {
    std::map<std::string, int> seen;
    for (int i = 0; i < 3000 && !stop.load(); ++i) {
      auto reply = Release(path.string());
      ++seen[reply ? "released" : reply.error().Message()];
    }
    return seen;
  });
  const bool done = requests.wait_for(60s) == std::future_status::ready;
  stop = true;
  swapper.join();
  if (!done) {
    // Let the blocked open return so that the test can end.
    for (const auto& p : {path, fifo}) {
      // Opening the write end wakes a reader blocked in open. With O_NONBLOCK the call fails
      // instead of blocking when no reader is there. Both names are tried because the swapping may
      // have left the FIFO under either.
      const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    requests.wait();
    FAIL() << "a request waited on the FIFO";
  }
  // Which message comes up depends on what a request met: the FIFO gives the first, the junk file
  // the second. A release would be counted under "released" and match neither.
  for (const auto& [message, n] : requests.get()) {
    EXPECT_THAT(message, ::testing::AnyOf("ERR_INVALID_INPUT: envelope path must be a regular file",
                                          "ERR_INVALID_INPUT: invalid TENV magic"))
        << n << " times";
  }
  EXPECT_TRUE(srv_.Requests().empty());
}

TEST_F(EnvelopeExecutorTest, MapsKeyServiceRefusalsToTheirCodes) {
  // Status 429 wins over the code in the body: denied_acl with 429 becomes the throttled code,
  // though the message still reads "denied_acl". Codes match by exact case, so "DENIED_ACL" stays
  // uncoded. The message is "code: detail", whichever of the two is present, or the HTTP status
  // when the body is empty.
  struct Case {
    int status;
    const char* body;
    std::string code;  // "" when the error stays uncoded
    const char* message;
  } cases[] = {
      {403, R"({"code":"denied_acl","detail":"not yours"})", codes::kEnvelopeDeniedACL, "denied_acl: not yours"},
      {403, R"({"code":"denied_status"})", codes::kEnvelopeDeniedStatus, "denied_status"},
      {410, R"({"code":"denied_expired"})", codes::kEnvelopeDeniedExpired, "denied_expired"},
      {403, R"({"code":"denied_revoked"})", codes::kEnvelopeDeniedRevoked, "denied_revoked"},
      {409, R"({"code":"header_mismatch","detail":"digest differs"})", codes::kEnvelopeHeaderMismatch,
       "header_mismatch: digest differs"},
      {429, R"({"code":"denied_acl"})", codes::kEnvelopeThrottled, "denied_acl"},
      {429, "", codes::kEnvelopeThrottled, "envelope API returned HTTP 429"},
      {403, R"({"code":"DENIED_ACL"})", "", "DENIED_ACL"},
      {500, R"({"detail":"boom"})", "", "boom"},
  };
  for (const Case& c : cases) {
    srv_.Route("POST", ReleasePath(), {Answer::Json(c.status, c.body)});
    auto reply = Release(file_);
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(CodeOf(reply.error()), c.code) << c.body;
    const auto* coded = As<CodedError>(reply.error());
    // message() of a coded error leaves out the code that Message() puts in front, so the table
    // can hold bare texts.
    EXPECT_EQ(coded ? coded->message() : reply.error().Message(), c.message) << c.body;
  }
  srv_.Route("POST", ReleasePath(), {Answer::Json(403, R"({"code":"terms_acceptance_required"})")});
  auto terms = Release(file_);
  ASSERT_FALSE(terms);
  // This refusal is recognised by the policy lookup, not by the table of envelope codes above.
  EXPECT_EQ(api::PolicyRefusalCode(terms.error()), codes::kTermsAcceptanceRequired);
}

TEST_F(EnvelopeExecutorTest, RefusesMaterialThatDoesNotMatchTheHeader) {
  struct Case {
    // Each edit spoils one field, so the message shows which check caught it. The 16-byte key is
    // well-formed base64 but half the 32 bytes AES-256 needs, and 128 differs from the 64 in the
    // header.
    std::function<void(nlohmann::json&)> edit;
    const char* message;
  } cases[] = {
      {[](nlohmann::json& m) { m["dek_b64"] = Base64Encode(std::string(16, 'k')); },
       "key service returned invalid key material"},
      {[](nlohmann::json& m) { m["nonce_prefix_b64"] = Base64Encode("\x01\x02\x03\x04\x05"); },
       "key service returned an invalid nonce prefix"},
      {[](nlohmann::json& m) { m["chunk_size"] = 128; },
       "key service response does not match the signed envelope header"},
      {[](nlohmann::json& m) { m["cipher"] = "AES-128-GCM"; },
       "key service response does not match the signed envelope header"},
  };
  for (const Case& c : cases) {
    // Built anew on each pass so that an earlier edit does not carry over.
    nlohmann::json m = Material(sealer_);
    c.edit(m);
    srv_.Route("POST", ReleasePath(), {Answer::Json(200, m.dump())});
    auto reply = Release(file_);
    ASSERT_FALSE(reply) << c.message;
    EXPECT_EQ(reply.error().Message(), c.message);
    EXPECT_EQ(CodeOf(reply.error()), "");
  }
}

TEST(EnvelopeKeyE2E, TheDaemonAnswersEnvelopeKeyRequests) {
  FakeServer platform;
  TenvSealer sealer;
  sealer.base_url = platform.Url();
  const std::string release = "/api/envelopes/" + sealer.envelope_id + "/key/";
  // The answers are served in order: the first request gets the key, and the identical second one
  // gets the 409.
  platform.Route("POST", release,
                 {Answer::Json(200, Material(sealer).dump()), Answer::Json(409, R"({"code":"header_mismatch"})")});
  TempDir home;
  auto file = home.WriteFile("e.tenv", sealer.Seal());
  const std::string socket = (home.path() / "d.sock").string();
  Daemon daemon(home.path(), socket, SignedInTo(platform));
  auto client = tv::testing::IpcClient::Connect(socket);
  ASSERT_TRUE(client) << client.error().Message() << daemon.Log();

  const std::string req = nlohmann::json{{"path", file.string()}}.dump();
  auto ok = (*client)->Call("envelope.key", req, 20s);
  ASSERT_TRUE(ok) << daemon.Log();
  ASSERT_EQ(ok->env.type, "envelope.key_response") << ok->text;
  EXPECT_EQ(ok->Payload()["dek_b64"], Base64Encode(sealer.key));
  EXPECT_EQ(ok->Payload()["envelope_id"], sealer.envelope_id);
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(ok->Payload()["header_sha256"].get<std::string>().size(), 64u);

  auto refused = (*client)->Call("envelope.key", req, 20s);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->env.type, "daemon.error") << refused->text;
  EXPECT_EQ(refused->Payload()["code"], "ERR_ENVELOPE_HEADER_MISMATCH");
  // Over the socket the message carries the code in front, unlike the bare message() compared in
  // the executor tests.
  EXPECT_EQ(refused->Payload()["message"], "ERR_ENVELOPE_HEADER_MISMATCH: header_mismatch");

  // An empty path is reported as invalid input, the same code the executor gives for files it
  // cannot use.
  auto missing = (*client)->Call("envelope.key", R"({"path":""})", 20s);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Payload()["code"], "ERR_INVALID_INPUT");
  // The key never reaches the daemon's log.
  EXPECT_EQ(daemon.Log().find(Base64Encode(sealer.key)), std::string::npos);
}

}  // namespace
}  // namespace tv::daemon
