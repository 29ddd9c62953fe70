// A console upload end to end: the real daemon binary on a temporary socket,
// a scripted platform, and a real S3-protocol server receiving the bytes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "core/blake3.h"
#include "daemon/daemon_child.h"
#include "daemon/platform_fixtures.h"
#include "storage/s3_client.h"
#include "support/fake_server.h"
#include "support/ipc_client.h"
#include "support/moto_server.h"
#include "support/temp_env.h"

extern char** environ;

namespace tv::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::IpcClient;
using tv::testing::IpcMessage;
using tv::testing::TempDir;

// The platform side of preparing asset A with content version C.
void RouteAssetPreparation(FakeServer& platform) {
  // The ids are fixed, so each upload in a test concerns the same asset A and version C, and the
  // tests tell uploads apart by transfer id.
  platform.Route("POST", "/api/assets/", {Answer::Json(201, R"({"id":"A"})")});
  platform.Route("POST", "/api/assets/A/content/", {Answer::Json(201, R"({"id":"C","files":[],"status":"pending"})")});
  platform.Route("GET", "/api/assets/A/content/", {Answer::Json(200, R"([{"id":"C","files":[],"status":"pending"}])")});
  // Needed for the rollback, which deletes the asset again when no session can be opened.
  platform.Route("DELETE", "/api/assets/A/", {Answer::Status(204)});
}

// An "asset.upload" of one local file for a new asset.
std::string UploadOne(const std::filesystem::path& local, const std::string& name, size_t size,
                      int64_t chunk_size_mb = 0) {
  // The extra braces around the file make "files" an array holding one object.
  nlohmann::json req = {{"title", "Data"},
                        {"owner_type", "user"},
                        {"owner_id", "u1"},
                        {"files", {{{"local_path", local.string()}, {"filename", name}, {"size", size}}}}};
  // A zero leaves the key out, so the daemon picks the part size itself.
  if (chunk_size_mb > 0) req["chunk_size_mb"] = chunk_size_mb;
  return req.dump();
}

// Accepts either ending under both the asset and the transfer names, so an upload that ends the
// wrong way fails at once on its type instead of running into the timeout. The prefix also fits
// "asset.upload_accepted", which the tests take as the reply to their call, not as an event.
bool IsTerminal(const IpcMessage& m) {
  return m.env.type.starts_with("asset.upload_") || m.env.type == "transfer.complete" ||
         m.env.type == "transfer.failed";
}

// Runs three uploads through one daemon with the same request. Their order is fixed by the list of
// session answers, so a step cannot be moved or dropped without changing that list.
TEST(AssetUploadE2E, UploadsToObjectStorageCompletesAndRollsBackRefusedSessions) {
  auto moto = tv::testing::MotoServer::Shared();
  if (!moto) GTEST_SKIP() << "no S3 test server: " << moto.error().Message();
  // The S3 server is shared between tests, so each test creates a bucket with a name of its own.
  const std::string bucket = "asset-e2e";
  ASSERT_TRUE((*moto)->CreateBucket(bucket));
  const std::string endpoint = (*moto)->endpoint();

  FakeServer platform;
  RouteAssetPreparation(platform);
  // First upload: session tr1; second: refused; third: session tr3.
  platform.Route(
      "POST", "/api/transfers/",
      {Answer::Json(201, SessionJSON({"tr1", endpoint, bucket, "up/tr1/"})), Answer::Json(500, R"({"detail":"no"})"),
       Answer::Json(201, SessionJSON({"tr3", endpoint, bucket, "up/tr3/"}))});
  platform.Route("PATCH", tv::testing::PathMatch::Prefix("/api/transfers/"), {Answer::Json(200, "{}")});
  platform.Route("POST", "/api/transfers/tr1/complete/", {Answer::Json(200, R"({"status":"complete"})")});
  // The HTTP status says success while the body says failed, so the daemon has to read the body to
  // learn how the transfer ended.
  platform.Route("POST", "/api/transfers/tr3/complete/", {Answer::Json(200, R"({"status":"failed"})")});

  TempDir home;
  const std::string a(3000, 'x');
  const std::string b = "hello";
  auto fa = home.WriteFile("src/a.bin", a);
  auto fb = home.WriteFile("src/b.txt", b);
  const std::string socket = (home.path() / "d.sock").string();
  // Declared after the platform and the temporary directory, so it is destroyed before them and
  // does not outlive the server and files it works with.
  Daemon daemon(home.path(), socket, SignedInTo(platform));

  auto c1 = IpcClient::Connect(socket);
  ASSERT_TRUE(c1) << c1.error().Message() << daemon.Log();
  auto c2 = IpcClient::Connect(socket);
  ASSERT_TRUE(c2);
  // Both clients are subscribed once a request has been answered on each.
  ASSERT_TRUE((*c2)->Call("daemon.ping", "{}"));

  nlohmann::json req = {{"title", "Data"},
                        {"owner_type", "user"},
                        {"owner_id", "u1"},
                        {"files",
                         {{{"local_path", fa.string()}, {"filename", "a.bin"}, {"size", a.size()}},
                          {{"local_path", fb.string()}, {"filename", "b.txt"}, {"size", b.size()}}}}};

  // 1. Two files reach the object store and the platform hears of both.
  auto accepted = (*c1)->Call("asset.upload", req.dump(), 20s);
  ASSERT_TRUE(accepted) << daemon.Log();
  ASSERT_EQ(accepted->env.type, "asset.upload_accepted") << accepted->text;
  EXPECT_EQ(accepted->Payload()["transfer_id"], "tr1");
  EXPECT_EQ(accepted->Payload()["asset_id"], "A");
  EXPECT_EQ(accepted->Payload()["content_id"], "C");
  // 3000 bytes of a.bin plus 5 of b.txt give 3005.
  EXPECT_EQ(accepted->Payload()["total_bytes"], a.size() + b.size());
  // Only the first client asked for the upload, but both must receive its final event.
  for (auto* c : {c1->get(), c2->get()}) {
    auto done = c->AwaitEvent(IsTerminal, 60s);
    ASSERT_TRUE(done) << daemon.Log();
    EXPECT_EQ(done->env.type, "asset.upload_complete") << done->text;
    EXPECT_EQ(done->Payload()["transfer_id"], "tr1");
  }
  storage::S3Client s3 = MotoClient(endpoint);
  // A failed read turns into "?", which differs from both files, so it shows up as a mismatch.
  EXPECT_EQ(s3.GetObjectBytes(Context(), bucket, "up/tr1/a.bin").value_or("?"), a);
  EXPECT_EQ(s3.GetObjectBytes(Context(), bucket, "up/tr1/b.txt").value_or("?"), b);
  // Matches this path alone; requests to the complete/ path below it are counted separately
  // further down.
  auto patches = platform.RequestsTo("/api/transfers/tr1/");
  ASSERT_FALSE(patches.empty());
  // Earlier reports may show partial progress, so only the last one is held to the full totals. It
  // must list both files in the order of the request, each with the checksum of its whole content.
  auto last = nlohmann::json::parse(patches.back().body);
  EXPECT_EQ(last["bytes_transferred"], a.size() + b.size());
  EXPECT_EQ(last["completed_files"],
            (nlohmann::json{{{"filename", "a.bin"}, {"size", a.size()}, {"checksum", "blake3:" + Blake3Hex(a)}},
                            {{"filename", "b.txt"}, {"size", b.size()}, {"checksum", "blake3:" + Blake3Hex(b)}}}));
  EXPECT_EQ(platform.RequestsTo("/api/transfers/tr1/complete/").size(), 1u);
  // After a successful upload the asset must stay, so no DELETE may have been sent. The version
  // requests go to A/content/ and do not count here.
  EXPECT_TRUE(platform.RequestsTo("/api/assets/A/").empty());

  // 2. A refused session trashes the asset this request created.
  auto refused = (*c1)->Call("asset.upload", req.dump(), 20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->env.type, "daemon.error");
  EXPECT_EQ(refused->Payload()["code"], "ERR_SERVER_ERROR");
  // Only the prefix is checked, which names the step that failed; the rest of the text is left
  // open.
  EXPECT_THAT(refused->Payload()["message"].get<std::string>(), StartsWith("initiate upload: "));
  // The one request is the DELETE for the asset made moments before. The count was zero after the
  // first upload, so it belongs to this refusal.
  EXPECT_EQ(platform.RequestsTo("/api/assets/A/").size(), 1u);

  // 3. A transfer the platform closes as failed reaches every client as a failed upload.
  auto third = (*c1)->Call("asset.upload", req.dump(), 20s);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->env.type, "asset.upload_accepted") << third->text;
  // Each client already took the event of tr1 in the first step, and the refused upload gave its
  // error as a reply, so the next terminal event is the one for tr3.
  for (auto* c : {c1->get(), c2->get()}) {
    auto failed = c->AwaitEvent(IsTerminal, 60s);
    ASSERT_TRUE(failed) << daemon.Log();
    EXPECT_EQ(failed->env.type, "asset.upload_failed") << failed->text;
    EXPECT_EQ(failed->Payload()["transfer_id"], "tr3");
    EXPECT_EQ(failed->Payload()["code"], "ERR_TRANSFER_FAILED");
  }
}

TEST(AssetUploadE2E, ALocalPathWithANulIsRefusedBeforeThePlatformHearsOfIt) {
  FakeServer platform;
  RouteAssetPreparation(platform);
  // A session is scripted although none should be opened. If the check were missing, the upload
  // would get this far and leave requests that the test can see.
  platform.Route("POST", "/api/transfers/",
                 {Answer::Json(201, SessionJSON({"trn", "http://127.0.0.1:9", "b", "up/trn/"}))});
  TempDir home;
  auto file = home.WriteFile("src/a.bin", "abc");
  const std::string socket = (home.path() / "d.sock").string();
  Daemon daemon(home.path(), socket, SignedInTo(platform));
  auto c = IpcClient::Connect(socket);
  ASSERT_TRUE(c) << c.error().Message() << daemon.Log();

  // The text before the NUL names a file that exists.
  nlohmann::json req = {
      {"title", "Data"},
      {"owner_type", "user"},
      {"owner_id", "u1"},
      {"files", {{{"local_path", file.string() + std::string("\0.part", 6)}, {"filename", "a.bin"}, {"size", 3}}}}};
  // The explicit length 6 counts the NUL and the five characters of ".part"; without it the string
  // would end at the NUL and be empty. Functions that take C strings stop at the NUL too, so an
  // unchecked path would quietly open a.bin.
  auto refused = (*c)->Call("asset.upload", req.dump(), 20s);
  ASSERT_TRUE(refused) << daemon.Log();
  EXPECT_EQ(refused->env.type, "daemon.error");
  // The message names the index and the field, so a console sending several files can tell which
  // one was refused.
  EXPECT_EQ(refused->Payload(),
            (nlohmann::json{{"code", "ERR_INVALID_INPUT"}, {"message", "files[0].local_path holds a NUL byte"}}));
  EXPECT_TRUE(platform.Requests().empty()) << "no asset, version or session was made";
  // The refusal must leave no trace in the daemon either: no transfer is listed.
  auto list = (*c)->Call("transfer.list", "{}");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Payload(), nlohmann::json::parse(R"({"transfers":[]})"));
  // The file named by the text before the NUL must be left as it was.
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
}

// How the platform answers the completion decides the console's asset event.
TEST(AssetUploadE2E, CompletionAnswersReachTheConsoleAsAssetEvents) {
  auto moto = tv::testing::MotoServer::Shared();
  if (!moto) GTEST_SKIP() << "no S3 test server: " << moto.error().Message();
  const std::string bucket = "asset-e2e-completion";
  ASSERT_TRUE((*moto)->CreateBucket(bucket));
  const std::string endpoint = (*moto)->endpoint();

  // One scripted pair of platform answers and what the console should see for it. An empty code
  // means that success is expected, and complete_calls is the exact number of completion requests.
  struct Case {
    std::string transfer_id;
    Answer patch;
    Answer complete;
    std::string event;
    std::string code;  // of a failed upload
    size_t complete_calls;
  };
  const std::vector<Case> cases = {
      // A completion repeated after the platform already closed the transfer.
      {"tr-done", Answer::Json(200, "{}"), Answer::Json(409, R"({"detail":"Transfer already completed."})"),
       "asset.upload_complete", "", 1},
      // The progress report with the checksums is refused: nothing is completed.
      {"tr-401", Answer::Json(401, R"({"detail":"Token expired."})"), Answer::Json(200, R"({"status":"complete"})"),
       "asset.upload_failed", "ERR_AUTH_REAUTH_REQUIRED", 0},
  };
  FakeServer platform;
  RouteAssetPreparation(platform);
  std::vector<Answer> sessions;
  // Sessions are collected in the order of the cases, because the platform hands them out one per
  // upload. The loop further down has to run through the cases in the same order.
  for (const Case& c : cases) {
    sessions.push_back(Answer::Json(201, SessionJSON({c.transfer_id, endpoint, bucket, "up/" + c.transfer_id + "/"})));
    platform.Route("PATCH", "/api/transfers/" + c.transfer_id + "/", {c.patch});
    platform.Route("POST", "/api/transfers/" + c.transfer_id + "/complete/", {c.complete});
  }
  platform.Route("POST", "/api/transfers/", sessions);

  TempDir home;
  auto f = home.WriteFile("src/f.txt", "payload");
  const std::string socket = (home.path() / "d.sock").string();
  Daemon daemon(home.path(), socket, SignedInTo(platform));
  auto client = IpcClient::Connect(socket);
  ASSERT_TRUE(client) << client.error().Message() << daemon.Log();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.transfer_id);
    // 7 is the length of "payload"; the size in the request has to match the file.
    auto accepted = (*client)->Call("asset.upload", UploadOne(f, "f.txt", 7), 20s);
    ASSERT_TRUE(accepted) << daemon.Log();
    ASSERT_EQ(accepted->env.type, "asset.upload_accepted") << accepted->text;
    // Stops the test on a mismatch, since an upload paired with the wrong session would make the
    // later checks misleading.
    ASSERT_EQ(accepted->Payload()["transfer_id"], c.transfer_id);
    auto done = (*client)->AwaitEvent(IsTerminal, 30s);
    ASSERT_TRUE(done) << daemon.Log();
    EXPECT_EQ(done->env.type, c.event) << done->text;
    EXPECT_EQ(done->Payload()["transfer_id"], c.transfer_id);
    EXPECT_EQ(done->Payload()["asset_id"], "A");
    if (!c.code.empty()) {
      EXPECT_EQ(done->Payload()["code"], c.code) << done->text;
    }
    // For tr-done the count of 1 shows that the 409 was taken as success without another try. For
    // tr-401 the 0 shows that the refused report ended the upload before completion was asked for,
    // although the platform would have answered "complete".
    EXPECT_EQ(platform.RequestsTo("/api/transfers/" + c.transfer_id + "/complete/").size(), c.complete_calls);
  }
}

// A daemon that dies mid-upload hands the transfer to the next run as paused;
// resumed there with new credentials, it finishes through the rebuilt
// completion and the platform completes it once.
TEST(AssetUploadE2E, UploadCutByACrashResumesAfterRestartAndCompletesOnce) {
  auto moto = tv::testing::MotoServer::Shared();
  if (!moto) GTEST_SKIP() << "no S3 test server: " << moto.error().Message();
  const std::string bucket = "asset-e2e-crash";
  ASSERT_TRUE((*moto)->CreateBucket(bucket));
  const std::string endpoint = (*moto)->endpoint();

  FakeServer platform;
  RouteAssetPreparation(platform);
  platform.Route("POST", "/api/transfers/", {Answer::Json(201, SessionJSON({"trK", endpoint, bucket, "up/trK/"}))});
  platform.Route("PATCH", "/api/transfers/trK/", {Answer::Json(200, "{}")});
  platform.Route("POST", "/api/transfers/trK/complete/", {Answer::Json(200, R"({"status":"complete"})")});

  // S3 asks for at least 5 MiB in every part but the last, so the 1 MiB parts used below depend on
  // this being in force before the daemons start.
  tv::testing::AnyPartSize any_part_size;  // in the daemons started below
  TempDir home;
  // 16 parts of 1 MiB: the first run is cut off long before the last one.
  std::string data(16 << 20, '\0');
  // Fills the file with a pattern instead of zeros, so that mixing up neighbouring parts changes
  // the checksum. Moving on by 1 MiB adds 128 to the byte value, modulo 256, so neighbouring parts
  // differ in every byte. The pattern repeats after 2 MiB, which makes parts two apart equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto f = home.WriteFile("src/big.bin", data);
  const std::string socket = (home.path() / "d.sock").string();
  const std::string signed_in = SignedInTo(platform);
  // Builds a predicate for one event type of this transfer. The type is captured by value because
  // the predicate is used after this call has returned.
  auto is_trk = [](const std::string& type) {
    return [type](const IpcMessage& m) { return m.env.type == type && m.Payload()["transfer_id"] == "trK"; };
  };

  {
    // The inner scope ends the first daemon and its client before the second one starts on the
    // same home directory and socket.
    Daemon first(home.path(), socket, signed_in);
    auto client = IpcClient::Connect(socket);
    ASSERT_TRUE(client) << client.error().Message() << first.Log();
    auto accepted = (*client)->Call("asset.upload", UploadOne(f, "big.bin", data.size(), 1), 20s);
    ASSERT_TRUE(accepted) << first.Log();
    ASSERT_EQ(accepted->env.type, "asset.upload_accepted") << accepted->text;
    // 16 MiB in parts of 1 MiB gives 16.
    EXPECT_EQ(accepted->Payload()["chunk_count"], 16);
    // Waiting for progress before the kill makes sure that something has been stored; otherwise
    // the check for bytes_done above zero could fail after the restart.
    ASSERT_TRUE((*client)->AwaitEvent(is_trk("transfer.progress"), 30s)) << first.Log();
    first.Kill();
  }
  // If the first run had already completed the transfer, nothing would be left to resume and the
  // checks below would prove nothing.
  ASSERT_TRUE(platform.RequestsTo("/api/transfers/trK/complete/").empty());

  // Starts in the same home directory, which is where the second run finds the unfinished
  // transfer.
  Daemon second(home.path(), socket, signed_in);
  auto client = IpcClient::Connect(socket);
  ASSERT_TRUE(client) << client.error().Message() << second.Log();
  auto listed = (*client)->Call("transfer.list", "{}", 10s);
  ASSERT_TRUE(listed) << second.Log();
  ASSERT_EQ(listed->env.type, "transfer.list_response") << listed->text;
  auto rows = listed->Payload()["transfers"];
  ASSERT_EQ(rows.size(), 1u) << listed->text;
  EXPECT_EQ(rows[0]["transfer_id"], "trK");
  // The new run does not carry on by itself; the transfer waits for a resume request that brings
  // credentials.
  EXPECT_EQ(rows[0]["status"], "paused");
  EXPECT_EQ(rows[0]["bytes_total"], data.size());
  // The parts stored before the crash count; the rest is still to come.
  EXPECT_GT(rows[0]["bytes_done"].get<int64_t>(), 0);
  EXPECT_LT(rows[0]["bytes_done"].get<int64_t>(), static_cast<int64_t>(data.size()));

  nlohmann::json resume = {
      {"transfer_id", "trK"},
      {"credentials", {{"access_key", "testing"}, {"secret_key", "testing"}, {"session_token", "testing"}}}};
  // Sent without waiting, because a resume that works gets no direct reply, as the NoReply check
  // below confirms. The outcome arrives as an event.
  ASSERT_TRUE((*client)->SendRequest("resume-1", "transfer.resume", resume.dump()));
  auto done = (*client)->AwaitEvent(IsTerminal, 60s);
  ASSERT_TRUE(done) << second.Log();
  // This run never registered the upload, so its events keep their own names.
  EXPECT_EQ(done->env.type, "transfer.complete") << done->text;
  EXPECT_EQ(done->Payload()["transfer_id"], "trK");
  EXPECT_EQ(done->Payload()["bytes_total"], data.size());
  // Zero waiting time is enough in these checks: the terminal event has arrived, so earlier
  // messages are already with the client. Events passed over while waiting for it can still be
  // fetched.
  EXPECT_TRUE((*client)->NoReply("resume-1", 0ms));
  EXPECT_TRUE((*client)->AwaitEvent(is_trk("transfer.progress"), 0ms));
  auto file_done = (*client)->AwaitEvent(is_trk("transfer.file_complete"), 0ms);
  ASSERT_TRUE(file_done);
  const std::string checksum = "blake3:" + Blake3Hex(data);
  // The checksum covers the whole file, including the parts that the first run had stored.
  EXPECT_EQ(file_done->Payload()["checksum"], checksum);
  for (const IpcMessage& m : (*client)->Events()) EXPECT_FALSE(m.env.type.starts_with("asset.")) << m.text;

  // The platform stays up across both runs, so this count covers the two daemons together.
  EXPECT_EQ(platform.RequestsTo("/api/transfers/trK/complete/").size(), 1u);
  auto patches = platform.RequestsTo("/api/transfers/trK/");
  ASSERT_FALSE(patches.empty());
  EXPECT_EQ(nlohmann::json::parse(patches.back().body)["completed_files"],
            (nlohmann::json{{{"filename", "big.bin"}, {"size", data.size()}, {"checksum", checksum}}}));
  storage::S3Client s3 = MotoClient(endpoint);
  // Compares inside EXPECT_TRUE, since EXPECT_EQ would print both 16 MiB strings on a mismatch.
  // Equal content shows that the parts of both runs were joined in the right order.
  EXPECT_TRUE(s3.GetObjectBytes(Context(), bucket, "up/trK/big.bin").value_or("?") == data);
}

}  // namespace
}  // namespace tv::daemon
