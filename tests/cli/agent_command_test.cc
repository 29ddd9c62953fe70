// `tolvenar agent` against the real binary, the fake platform and moto.

#include <signal.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "core/context.h"
#include "core/files.h"
#include "core/timefmt.h"
#include "storage/s3_client.h"
#include "support/moto_server.h"

namespace tv::cli {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Tests share these two bucket names, so objects are kept apart by a key prefix built from the
// transfer id, such as up/t1/ or exports/t4/. A new test needs an id that no other test uses.
constexpr const char* kBucket = "tv-agent-src";
constexpr const char* kTargetBucket = "tv-agent-tgt";
// The "ep1" in this path is the id that the registration answer in SetUp hands to the agent; the
// two have to change together.
constexpr const char* kHeartbeat = "/api/client-endpoints/ep1/heartbeat/";

// The bucket travels inside the credentials object of a claim, not beside it, which is why
// LostLeaseCancelsTheRunningClaimWithoutCompletion overrides it at that depth.
json Credentials(const std::string& bucket) {
  return {{"access_key_id", "testing"},
          {"secret_access_key", "testing"},
          {"session_token", "testing"},
          {"region", "us-east-1"},
          {"bucket", bucket}};
}

// The order of the list is kept, and the upload test relies on it when it matches the first and
// second progress report to their files. Starting from json::array() makes an empty list come out
// as [] and not as null.
json Files(std::initializer_list<std::pair<const char*, int>> files) {
  json out = json::array();
  for (const auto& [name, size] : files) out.push_back({{"filename", name}, {"size", size}});
  return out;
}

// SetUp lays down a platform on which the agent can register, beat and find no work. A test then
// routes the same method and path again to put work in its way, and that later Route has to take
// over from the one made here, so tests set up their routes before RunOnce.
class AgentCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto moto = testing::MotoServer::Shared();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // endpoint_.
    ASSERT_TRUE(moto) << moto.error().Message();
    endpoint_ = (*moto)->endpoint();
    for (const char* bucket : {kBucket, kTargetBucket}) {
      Status made = (*moto)->CreateBucket(bucket);
      ASSERT_TRUE(made) << made.error().Message();
    }
    // The path is resolved first so that links in the temporary directory's own path cannot make
    // the agent's resolved paths differ from the ones the tests compare with. canonical() needs an
    // existing path, so it is applied to the home and the new name is appended.
    grant_ = fs::canonical(h_.home().path()) / "grant";
    // A sibling of the grant: from grant/dir, the relative link "../../outside" leads here.
    outside_ = fs::canonical(h_.home().path()) / "outside";
    fs::create_directories(grant_);
    fs::create_directories(outside_);
    // Without a stored record the agent exits with 1 before it registers, as
    // RefusalsBeforeRegistering shows.
    h_.SignIn();
    auto& p = h_.platform();
    p.Route("POST", "/api/client-endpoints/",
            {Answer::Json(201, R"({"id":"ep1","name":"box","agent_version":"0.1.0","platform":"linux/amd64",)"
                               R"("status":"online","online":true,"folder_grants_count":1})")});
    p.Route("POST", kHeartbeat, {Answer::Json(200, "{}")});
    // Both work queues start empty, so a test routes only the queue it is about.
    p.Route("GET", "/api/client-filesystem-browse-requests/assignable/", {Answer::Json(200, "[]")});
    p.Route("GET", "/api/client-transfers/assignable/", {Answer::Json(200, "[]")});
    // The grant allows reading and writing, so a refusal in these tests comes from the path and
    // not from a missing right. Browse requests name it by the id "g1".
    const json grants = json::array({{{"id", "g1"},
                                      {"endpoint_id", "ep1"},
                                      {"path", grant_.string()},
                                      {"display_name", "Grant"},
                                      {"can_read", true},
                                      {"can_write", true},
                                      {"created_at", "2030-01-01T00:00:00Z"},
                                      {"updated_at", "2030-01-01T00:00:00Z"}}});
    p.Route("GET", "/api/client-endpoints/ep1/folder-grants/", {Answer::Json(200, grants.dump())});
  }

  // Builds a client of the tests' own for moto, so what the agent stored is read back without
  // going through the agent. It depends on endpoint_, which SetUp fills in.
  storage::S3Client S3() const { return storage::S3Client({{"testing", "testing", ""}, "us-east-1", endpoint_, true}); }

  void Put(const std::string& key, const std::string& body) const {
    // A failed ASSERT returns from Put only. The failure is recorded, but the calling test carries
    // on.
    ASSERT_TRUE(S3().PutObject(Context(), kBucket, key, http::BodySource::FromView(body)));
  }

  // Offers one transfer whose claim is `claim`, with `claim_token` "ct".
  void Offer(const std::string& id, const std::string& type, json claim) {
    auto& p = h_.platform();
    // The listing says only that there is work; the files and targets come with the claim's
    // answer. It is not withdrawn once the transfer is claimed, so a second RunOnce is offered the
    // same transfer again.
    p.Route("GET", "/api/client-transfers/assignable/",
            {Answer::Json(200, json::array({{{"id", id}, {"type", type}, {"total_bytes", 0}}}).dump())});
    claim["transfer_id"] = id;
    claim["type"] = type;
    claim["claim_token"] = "ct";
    // A test that needs a short lease puts its own time into the claim before calling Offer;
    // otherwise the lease outlasts the run by far.
    if (!claim.contains("lease_expires_at")) claim["lease_expires_at"] = "2099-01-01T00:00:00Z";
    p.Route("POST", "/api/transfers/" + id + "/claim/", {Answer::Json(200, claim.dump())});
    p.Route("POST", "/api/transfers/" + id + "/heartbeat/", {Answer::Json(200, "{}")});
    // The PATCH route takes the progress reports. These answers accept whatever the agent sends,
    // so a test that wants a refusal has to route that path again after Offer.
    p.Route("PATCH", "/api/transfers/" + id + "/", {Answer::Json(200, "{}")});
    p.Route("POST", "/api/transfers/" + id + "/complete/", {Answer::Json(200, "{}")});
  }

  // The same shape serves as the "source" of a download and as the "destination" of an upload. An
  // empty endpoint means moto; the lost-lease test passes the fake platform's URL to hold the read
  // there.
  json Source(const std::string& prefix, json files, const std::string& endpoint = "") const {
    return {{"credentials", Credentials(kBucket)},
            {"endpoint", endpoint.empty() ? endpoint_ : endpoint},
            {"prefix", prefix},
            {"files", std::move(files)},
            {"expires_at", "2099-01-01T00:00:00Z"}};
  }

  // Runs `agent -once` (and `extra` environment changes) and expects it to stop cleanly.
  testing::RunResult RunOnce(const std::map<std::string, std::optional<std::string>>& extra = {}) {
    testing::RunResult r = h_.Run({"agent", "-once", "-name", "box"}, extra);
    // EXPECT is used because ASSERT does not compile in a function that returns a value. A failed
    // transfer still ends with exit code 0 and this same output, so tests of failures look at
    // r.err and at the requests the platform received.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Agent registered as \"box\" (endpoint ep1) on " + h_.platform().Url() + "\nAgent stopped.\n");
    return r;
  }

  CliHarness h_;
  std::string endpoint_;
  fs::path grant_;
  fs::path outside_;
};

TEST_F(AgentCommandTest, RefusalsBeforeRegistering) {
  // The fixture's own harness is already signed in, so the "not signed in" case needs a second one
  // without a record.
  CliHarness nobody;
  const std::vector<CommandCase> cases = {
      {"stray word",
       {"agent", "extra"},
       2,
       "",
       "error: unexpected argument \"extra\": agent has no subcommands; run 'tolvenar agent --help' for flags\n"},
      {"not signed in",
       {"agent"},
       1,
       "",
       "error: not logged in (not logged in (no credentials found))\nRun 'tolvenar auth login' first.\n"},
  };
  for (const CommandCase& c : cases) nobody.Expect(c);
  // Covers both cases at once: a bad argument and a missing record are each found before the
  // platform is contacted.
  EXPECT_TRUE(nobody.platform().Requests().empty());
}

TEST_F(AgentCommandTest, RegistersWithTheMachinesPlatform) {
  auto& p = h_.platform();
  // This request carries just an id, a grant and a path, where the next test sends the full
  // record. The run still has to end cleanly.
  p.Route(
      "GET", "/api/client-filesystem-browse-requests/assignable/",
      {Answer::Json(200, json::array({{{"id", "b0"}, {"folder_grant_id", "g1"}, {"path", grant_.string()}}}).dump())});
  p.Route("POST", "/api/client-filesystem-browse-requests/b0/complete/", {Answer::Json(200, R"({"id":"b0"})")});
  RunOnce();
  auto reg = p.RequestsTo("/api/client-endpoints/");
  ASSERT_EQ(reg.size(), 1u);
  const json body = json::parse(reg[0].body);
  EXPECT_EQ(body["name"], "box");
  EXPECT_EQ(body["agent_version"], "0.1.0");
  // The expected value is worked out from the running machine, so the test holds on different
  // architectures: x86_64 becomes linux/amd64, aarch64 becomes linux/arm64, and another name such
  // as riscv64 is kept, giving linux/riscv64.
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const std::string machine = u.machine;
  EXPECT_EQ(body["platform"], machine == "x86_64"    ? "linux/amd64"
                              : machine == "aarch64" ? "linux/arm64"
                                                     : "linux/" + machine);
  EXPECT_EQ(reg[0].headers.Get("Authorization"), "Bearer tok");
}

TEST_F(AgentCommandTest, BrowseInsideAndOutsideTheGrant) {
  fs::create_directories(grant_ / "dir" / "a");
  std::ofstream(grant_ / "dir" / "b.txt") << "abc";
  // A link inside the browsed folder that leads out of the grant. It must be left out of the
  // listing, which is why b1 expects two entries although "dir" holds three.
  fs::create_symlink("../../outside", grant_ / "dir" / "c");
  // Spelled as a path below the grant, yet it resolves to the folder outside, so comparing path
  // prefixes alone would let request b3 through.
  fs::create_symlink(outside_, grant_ / "escape");
  std::ofstream(outside_ / "secret.txt") << "secret";
  auto request = [&](const std::string& id, const std::string& path) {
    return json{{"id", id},
                {"endpoint_id", "ep1"},
                {"folder_grant_id", "g1"},
                {"path", path},
                {"status", "pending"},
                {"entries", json::array()},
                {"error_message", ""},
                {"expires_at", "2099-01-01T00:00:00Z"},
                {"completed_at", nullptr},
                {"created_at", "2030-01-01T00:00:00Z"},
                {"updated_at", "2030-01-01T00:00:00Z"}};
  };
  // b1 ends in "/" and must still yield entry paths without a doubled slash. The others are
  // refused for different reasons: b2 is plainly outside, b3 leaves through a link, and b4 is
  // relative and so lies under no grant.
  const json requests = json::array({request("b1", (grant_ / "dir").string() + "/"), request("b2", outside_.string()),
                                     request("b3", (grant_ / "escape").string()), request("b4", "grant/dir")});
  auto& p = h_.platform();
  p.Route("GET", "/api/client-filesystem-browse-requests/assignable/", {Answer::Json(200, requests.dump())});
  for (const char* id : {"b1", "b2", "b3", "b4"}) {
    p.Route("POST", std::string("/api/client-filesystem-browse-requests/") + id + "/complete/",
            {Answer::Json(200, R"({"id":"x"})")});
  }
  testing::RunResult r = RunOnce();
  EXPECT_THAT(r.err, HasSubstr("filesystem browse failed request=b2"));

  auto completion = [&](const std::string& id) {
    // Each request has to be answered exactly once, refused or not. EXPECT does not stop the
    // lambda, so the empty case is handled before got[0] is read.
    auto got = p.RequestsTo("/api/client-filesystem-browse-requests/" + id + "/complete/");
    EXPECT_EQ(got.size(), 1u) << id;
    return got.empty() ? json() : json::parse(got[0].body);
  };
  const json inside = completion("b1");
  EXPECT_EQ(inside["status"], "completed");
  EXPECT_EQ(inside["error_message"], "");
  // Fatal, because the lines below index both entries, and operator[] on a const json must not be
  // given an index that is not there.
  ASSERT_EQ(inside["entries"].size(), 2u) << inside.dump();
  EXPECT_EQ(inside["entries"][0]["name"], "a");
  EXPECT_EQ(inside["entries"][0]["path"], (grant_ / "dir" / "a").string());
  EXPECT_EQ(inside["entries"][0]["type"], "directory");
  // A directory's entry leaves the size out altogether instead of sending 0.
  EXPECT_FALSE(inside["entries"][0].contains("size"));
  EXPECT_EQ(inside["entries"][1]["name"], "b.txt");
  EXPECT_EQ(inside["entries"][1]["type"], "file");
  EXPECT_EQ(inside["entries"][1]["size"], 3);
  EXPECT_TRUE(ParseRFC3339(inside["entries"][1]["modified_at"].get<std::string>()).has_value());
  // The three kinds of refusal share one message and send an empty array of entries, not null.
  for (const char* id : {"b2", "b3", "b4"}) {
    const json refused = completion(id);
    EXPECT_EQ(refused["status"], "failed") << id;
    EXPECT_EQ(refused["error_message"], "browse path is outside the selected folder grant") << id;
    EXPECT_EQ(refused["entries"], json::array()) << id;
  }
  EXPECT_THAT(p.Requests().back().body, Not(HasSubstr("secret")));
}

TEST_F(AgentCommandTest, UploadClaimReportsEveryFileAndCompletes) {
  fs::create_directories(grant_ / "src" / "x");
  std::ofstream(grant_ / "src" / "x" / "one.txt") << std::string(10, '1');
  std::ofstream(grant_ / "src" / "two.txt") << std::string(20, '2');
  json claim;
  // The object key is the prefix followed by the file name, so "x/one.txt" ends up at
  // up/t1/x/one.txt. The same name is looked up below the source_target path on disk.
  claim["destination"] = Source("up/t1/", Files({{"x/one.txt", 10}, {"two.txt", 20}}));
  claim["source_target"] = {{"kind", "local"}, {"path", (grant_ / "src").string()}};
  Offer("t1", "upload", claim);
  RunOnce();

  // value_or("") turns a failed read into an ordinary mismatch, so a missing object fails the
  // comparison instead of ending the test binary.
  EXPECT_EQ(S3().GetObjectBytes(Context(), kBucket, "up/t1/x/one.txt").value_or(""), std::string(10, '1'));
  EXPECT_EQ(S3().GetObjectBytes(Context(), kBucket, "up/t1/two.txt").value_or(""), std::string(20, '2'));
  auto& p = h_.platform();
  auto reports = p.RequestsTo("/api/transfers/t1/");
  // One report per file. The claim and completion requests lie below this same path, so the count
  // of 2 holds only because RequestsTo matches the whole path and not a prefix.
  ASSERT_EQ(reports.size(), 2u);
  const json first = json::parse(reports[0].body), second = json::parse(reports[1].body);
  EXPECT_EQ(first["bytes_transferred"], 10);
  EXPECT_EQ(first["claim_token"], "ct");
  ASSERT_EQ(first["completed_files"].size(), 1u);
  EXPECT_EQ(first["completed_files"][0]["filename"], "x/one.txt");
  // The byte count runs on over the whole transfer (10, then 10 + 20 = 30), while completed_files
  // starts with the file just finished, not with the one reported before.
  EXPECT_EQ(second["bytes_transferred"], 30);
  EXPECT_EQ(second["completed_files"][0]["filename"], "two.txt");
  EXPECT_EQ(p.RequestsTo("/api/transfers/t1/complete/").size(), 1u);
  EXPECT_EQ(json::parse(p.RequestsTo("/api/transfers/t1/claim/")[0].body)["endpoint_id"], "ep1");
}

TEST_F(AgentCommandTest, DownloadDoesNotFollowALinkPlantedInTheDeliveryFolder) {
  Put("dl/t2/ok.txt", "fine");
  Put("dl/t2/sub/evil.txt", "evil");
  fs::create_directories(grant_ / "deliver");
  // Followed blindly, "sub/evil.txt" would be written to outside/evil.txt, beyond the grant.
  fs::create_symlink(outside_, grant_ / "deliver" / "sub");
  json claim;
  claim["source"] = Source("dl/t2/", Files({{"ok.txt", 4}, {"sub/evil.txt", 4}}));
  claim["delivery_target"] = {{"kind", "local"}, {"path", (grant_ / "deliver").string()}};
  Offer("t2", "download", claim);
  testing::RunResult r = RunOnce();

  // The file listed before the refused one is delivered and stays in place, although the claim as
  // a whole fails.
  EXPECT_EQ(ReadFile(grant_ / "deliver" / "ok.txt").value_or(""), "fine");
  EXPECT_FALSE(fs::exists(outside_ / "evil.txt"));
  EXPECT_THAT(r.err, HasSubstr("transfer failed; abandoning claim (reaper will re-queue)"));
  EXPECT_TRUE(h_.platform().RequestsTo("/api/transfers/t2/complete/").empty());
}

TEST_F(AgentCommandTest, DownloadIntoANewFolderBelowTheGrantCompletes) {
  Put("dl/t5/a/b.txt", "bee");
  json claim;
  // This prefix has no "/" at its end, while the object sits at dl/t5/a/b.txt, so the agent has to
  // join prefix and name with a slash of its own.
  claim["source"] = Source("dl/t5", Files({{"a/b.txt", 3}}));
  // Neither "new" nor "deep" exists yet, nor does the "a" that the file name asks for, so three
  // levels of folders have to be made below the grant.
  claim["delivery_target"] = {{"kind", "local"}, {"path", (grant_ / "new" / "deep").string()}};
  Offer("t5", "download", claim);
  RunOnce();
  EXPECT_EQ(ReadFile(grant_ / "new" / "deep" / "a" / "b.txt").value_or(""), "bee");
  EXPECT_EQ(h_.platform().RequestsTo("/api/transfers/t5/complete/").size(), 1u);
}

// A delivery that a claim run left, whole or cut short, of an object since
// replaced is written again in the new version; an object whose size is not
// the declared one fails the claim, which is then not completed.
TEST_F(AgentCommandTest, DownloadClaimsDeliverOnlyTheStoresVersion) {
  struct Case {
    const char* id;
    size_t cut;  // what is left of the first delivery
    std::string v2;
    bool delivered;
  };
  // In t6 the old delivery is whole and as long as the new object, 4 bytes each, so its size
  // cannot show that it is stale. In t7 only 2 bytes are left, like an interrupted write. In t8
  // the new object has 5 bytes against the 4 declared.
  const Case cases[] = {{"t6", 4, "two!", true}, {"t7", 2, "two!", true}, {"t8", 4, "three", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string prefix = std::string("dl/") + c.id + "/";
    const std::string complete = std::string("/api/transfers/") + c.id + "/complete/";
    Put(prefix + "a.txt", "one!");
    json claim;
    claim["source"] = Source(prefix, Files({{"a.txt", 4}}));
    claim["delivery_target"] = {{"kind", "local"}, {"path", (grant_ / c.id).string()}};
    Offer(c.id, "download", claim);
    RunOnce();
    // The first run has to succeed in full, or the second would not be working over an earlier
    // delivery.
    ASSERT_EQ(ReadFile(grant_ / c.id / "a.txt").value_or(""), "one!");
    ASSERT_EQ(h_.platform().RequestsTo(complete).size(), 1u);
    fs::resize_file(grant_ / c.id / "a.txt", c.cut);
    Put(prefix + "a.txt", c.v2);

    testing::RunResult r = RunOnce();
    if (c.delivered) {
      EXPECT_EQ(ReadFile(grant_ / c.id / "a.txt").value_or(""), c.v2);
      // The platform's request log spans both runs, so 2 means one completion for each. In the
      // failing case it stays at the first run's 1.
      EXPECT_EQ(h_.platform().RequestsTo(complete).size(), 2u);
    } else {
      EXPECT_THAT(r.err, HasSubstr("holds 5 bytes, but the download expects 4"));
      EXPECT_THAT(r.err, HasSubstr("transfer failed; abandoning claim (reaper will re-queue)"));
      EXPECT_EQ(h_.platform().RequestsTo(complete).size(), 1u);
    }
  }
}

// The copy takes the object as the store holds it: a declared size of 0
// leaves the size to the store, and one that is not the object's abandons
// the claim, naming why, with nothing written to the target.
TEST_F(AgentCommandTest, ExternalBucketCopyBetweenTwoBuckets) {
  struct Case {
    const char* id;
    int declared;
    std::string failure;  // empty: copied and completed
  };
  // The object "x,y\n1,2\n" is 8 bytes long: t4 declares exactly that, t4-unsized declares 0 and
  // is copied all the same, and t4-short declares 5 and must fail.
  const Case cases[] = {
      {"t4", 8, ""},
      {"t4-unsized", 0, ""},
      {"t4-short", 5, "copy a/b.csv: The object tenant/t4-short/a/b.csv holds 8 bytes, but the download expects 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string prefix = std::string("tenant/") + c.id + "/";
    const std::string target = std::string("exports/") + c.id + "/a/b.csv";
    Put(prefix + "a/b.csv", "x,y\n1,2\n");
    json claim;
    claim["source"] = Source(prefix, Files({{"a/b.csv", c.declared}}));
    // The prefix begins with "/", while the copy is looked for at exports/<id>/a/b.csv, so the
    // leading slash must not become part of the key.
    claim["delivery_target"] = {{"kind", "external_bucket"},
                                {"endpoint", endpoint_},
                                {"region", "us-east-1"},
                                {"bucket", kTargetBucket},
                                {"prefix", std::string("/exports/") + c.id + "/"}};
    Offer(c.id, "download", claim);
    // The delivery target carries no keys, unlike the source, so the ones for the target bucket
    // come from the agent's environment. nullopt takes AWS_SESSION_TOKEN out, so that a token set
    // on the developer's machine does not mix with them.
    testing::RunResult r = RunOnce(
        {{"AWS_ACCESS_KEY_ID", "testing"}, {"AWS_SECRET_ACCESS_KEY", "testing"}, {"AWS_SESSION_TOKEN", std::nullopt}});
    const size_t completed = h_.platform().RequestsTo(std::string("/api/transfers/") + c.id + "/complete/").size();
    if (c.failure.empty()) {
      EXPECT_EQ(S3().GetObjectBytes(Context(), kTargetBucket, target).value_or(""), "x,y\n1,2\n");
      EXPECT_EQ(completed, 1u);
    } else {
      EXPECT_THAT(r.err, HasSubstr("transfer failed; abandoning claim (reaper will re-queue)"));
      EXPECT_THAT(r.err, HasSubstr(c.failure));
      // The key contains the case's id, so an object copied by an earlier case cannot be mistaken
      // for this one.
      EXPECT_FALSE(S3().GetObjectBytes(Context(), kTargetBucket, target));
      EXPECT_EQ(completed, 0u);
    }
  }
}

// The download's object read is held by the fake until the agent gives up;
// the lease heartbeat is answered 409, which must cancel the held read.
TEST_F(AgentCommandTest, LostLeaseCancelsTheRunningClaimWithoutCompletion) {
  auto& p = h_.platform();
  // The source endpoint below is the fake platform itself, and the bucket name comes first in the
  // request path, so this prefix catches the agent's object read.
  p.Route("GET", testing::PathMatch::Prefix("/held-bucket/"), {Answer::Hang()});
  json claim;
  claim["source"] = Source("held", Files({{"big.bin", 100}}), p.Url());
  claim["source"]["credentials"]["bucket"] = "held-bucket";
  claim["delivery_target"] = {{"kind", "local"}, {"path", (grant_ / "held").string()}};
  // A lease this short brings the lease heartbeat on within seconds. It is counted from here,
  // before the agent has started.
  claim["lease_expires_at"] = FormatRFC3339(Time::Now().Add(std::chrono::seconds(3)));
  Offer("t3", "download", claim);
  // Has to come after Offer, which routes this same path to a 200.
  p.Route("POST", "/api/transfers/t3/heartbeat/", {Answer::Json(409, R"({"detail":"lease lost"})")});
  testing::RunResult r = RunOnce();

  EXPECT_THAT(r.err, HasSubstr("lease lost; cancelling run transfer=t3"));
  EXPECT_THAT(r.err, HasSubstr("transfer failed; abandoning claim (reaper will re-queue) transfer=t3"));
  // After the 409 the lease is gone, so no further beat may be sent for it.
  EXPECT_EQ(p.RequestsTo("/api/transfers/t3/heartbeat/").size(), 1u);
  EXPECT_TRUE(p.RequestsTo("/api/transfers/t3/complete/").empty());
}

TEST_F(AgentCommandTest, SigtermStopsTheAgent) {
  const fs::path pid_file = h_.home().path() / "agent.pid";
  testing::RunOptions options;
  options.env = h_.Env();
  options.timeout = std::chrono::seconds(60);
  // Holds an error until the thread assigns the real outcome. The thread writes it and this
  // function reads it only after join(), so no lock is needed.
  Result<testing::RunResult> r = Fail("not run");
  std::thread agent([&] {
    // After -c and its script, sh takes the next argument as $0 (the pid file) and the one after
    // as $1 (the binary). exec keeps the process id, so the id the shell wrote is the agent's own;
    // without it the signal would reach the shell.
    r = testing::RunProcess(
        {"/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$1\" agent -name box", pid_file.string(), TV_BINARY_PATH}, options);
  });
  // The first heartbeat shows that the agent has registered and is at work, so the signal meets a
  // running agent and not one still starting.
  const bool beating = h_.platform().AwaitRequests(kHeartbeat, 1, std::chrono::seconds(60));
  const pid_t pid = beating ? std::stoi(ReadFile(pid_file).value_or("0")) : 0;
  // kill() with pid 0 would signal the test's own process group, so 0 stands for "no agent to
  // stop" and is skipped. The agent then ends by the 60-second limit.
  if (pid > 0) ::kill(pid, SIGTERM);
  // Joined before the first ASSERT, because returning from the test with a joinable std::thread
  // would call std::terminate.
  agent.join();
  ASSERT_TRUE(beating);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->timed_out);
  // Exit code 0 together with the closing line shows that SIGTERM was handled; its default action
  // would have killed the process without either.
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_THAT(r->out, EndsWith("Agent stopped.\n"));
}

}  // namespace
}  // namespace tv::cli
