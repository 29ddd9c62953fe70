// `tolvenar download` against the real binary, the fake platform and moto.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "core/context.h"
#include "core/files.h"
#include "core/http.h"
#include "storage/s3_client.h"
#include "support/fake_s3.h"
#include "support/moto_server.h"
#include "support/run_process.h"

namespace tv::cli {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kBucket = "tv-cli-download";

class DownloadCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto moto = testing::MotoServer::Shared();
    ASSERT_TRUE(moto) << moto.error().Message();
    endpoint_ = (*moto)->endpoint();
    ASSERT_TRUE((*moto)->CreateBucket(kBucket));
    storage::S3Client s3({{"testing", "testing", ""}, "us-east-1", endpoint_, true});
    ASSERT_TRUE(s3.PutObject(Context(), kBucket, "dl/a.txt", http::BodySource::FromView("alpha")));
    ASSERT_TRUE(s3.PutObject(Context(), kBucket, "dl/b.txt", http::BodySource::FromView("bravo!")));
    h_.SignIn();
    auto& p = h_.platform();
    p.Route("GET", "/api/assets/A/content/",
            {Answer::Json(200, R"([{"id":"C0","files":[],"status":"pending","size_bytes":1},)"
                               R"({"id":"C1","status":"available","size_bytes":11,)"
                               R"("files":[{"filename":"a.txt","size":5},{"filename":"b.txt","size":6}]}])")});
    const nlohmann::json files = {{{"filename", "a.txt"}, {"size", 5}}, {{"filename", "b.txt"}, {"size", 6}}};
    p.Route("POST", "/api/transfers/", {Answer::Json(201, SessionJSON("D", endpoint_, kBucket, "dl/", files))});
    p.Route("PATCH", "/api/transfers/D/", {Answer::Json(200, "{}")});
  }

  // A fake store that takes the session's keys and holds `data` as the
  // session's one file `name`, which the platform's session then names.
  std::unique_ptr<testing::FakeS3> ServeOneFile(const std::string& name, const std::string& data) {
    testing::FakeS3Options options;
    options.access_key = "testing";
    options.secret_key = "testing";
    options.session_token = "testing";
    auto fake = std::make_unique<testing::FakeS3>(options);
    fake->CreateBucket(kBucket);
    fake->PutObject(kBucket, "dl/" + name, data);
    const nlohmann::json files = {{{"filename", name}, {"size", data.size()}}};
    h_.platform().Route("POST", "/api/transfers/",
                        {Answer::Json(201, SessionJSON("D", fake->endpoint(), kBucket, "dl/", files))});
    return fake;
  }

  CliHarness h_;
  std::string endpoint_;
};

TEST_F(DownloadCommandTest, Refusals) {
  CliHarness nobody;
  const std::vector<CommandCase> cases = {
      {"stray word",
       {"download", "x"},
       2,
       "",
       "error: unexpected argument \"x\": download has no subcommands; run 'tolvenar download --help' for flags\n"},
      {"no asset", {"download"}, 1, "", "error: --asset is required\nUsage: tolvenar download [flags]\n", true},
      {"not signed in",
       {"download", "--asset", "A"},
       1,
       "",
       "error: not logged in (not logged in (no credentials found))\nRun 'tolvenar auth login' first.\n"},
  };
  for (const CommandCase& c : cases) nobody.Expect(c);
}

TEST_F(DownloadCommandTest, FirstAvailableVersionThenSkippedOnTheSecondRun) {
  h_.platform().Route("POST", "/api/transfers/D/complete/", {Answer::Json(200, R"({"status":"complete"})")});
  const std::string out_dir = (h_.home().path() / "out").string();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    testing::RunResult r = h_.Run({"download", "--asset", "A", "--output", out_dir});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, StartsWith("Fetching content for asset A\u2026\nFound 2 file(s)  (11 B total).\n"
                                  "Requesting download credentials\u2026\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("Done. 2 file(s) written to " + out_dir + "\n"));
  }
  EXPECT_EQ(ReadFile(h_.home().path() / "out" / "a.txt").value(), "alpha");
  EXPECT_EQ(ReadFile(h_.home().path() / "out" / "b.txt").value(), "bravo!");
  auto transfers = h_.platform().RequestsTo("/api/transfers/");
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(transfers[0].body)["content_id"], "C1");
  // Both runs report the content's whole size, also the one that skipped every file.
  auto patches = h_.platform().RequestsTo("/api/transfers/D/");
  ASSERT_EQ(patches.size(), 2u);
  for (const auto& p : patches) EXPECT_EQ(nlohmann::json::parse(p.body)["bytes_transferred"], 11);
  EXPECT_EQ(h_.platform().RequestsTo("/api/transfers/D/complete/").size(), 2u);
}

// A run after the object was replaced writes the new version, whether the
// run before left the file whole or cut short; an object whose size is not
// the declared one fails the command, never "Done.".
TEST_F(DownloadCommandTest, NeverDoneOverAnotherVersion) {
  h_.platform().Route("POST", "/api/transfers/D/complete/", {Answer::Json(200, R"({"status":"complete"})")});
  storage::S3Client s3({{"testing", "testing", ""}, "us-east-1", endpoint_, true});
  struct Case {
    const char* name;
    const char* prefix;
    size_t cut;  // what is left of the first run's file
    std::string v2;
    std::string err;  // empty: the run succeeds
  };
  const Case cases[] = {
      {"whole", "dl-whole/", 5, "ALPHA", ""},
      {"cut short", "dl-cut/", 2, "ALPHA", ""},
      {"another size", "dl-size/", 5, "ALPHA!!",
       "error: download a.txt: The object dl-size/a.txt holds 7 bytes, but the download expects 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string(c.prefix) + "a.txt";
    ASSERT_TRUE(s3.PutObject(Context(), kBucket, key, http::BodySource::FromView("alpha")));
    const nlohmann::json files = {{{"filename", "a.txt"}, {"size", 5}}};
    h_.platform().Route("POST", "/api/transfers/",
                        {Answer::Json(201, SessionJSON("D", endpoint_, kBucket, c.prefix, files))});
    const std::filesystem::path out_dir = h_.home().path() / c.prefix;
    testing::RunResult first = h_.Run({"download", "--asset", "A", "--output", out_dir.string()});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    if (c.cut < 5) std::filesystem::resize_file(out_dir / "a.txt", c.cut);
    ASSERT_TRUE(s3.PutObject(Context(), kBucket, key, http::BodySource::FromView(c.v2)));

    testing::RunResult second = h_.Run({"download", "--asset", "A", "--output", out_dir.string()});
    if (c.err.empty()) {
      EXPECT_EQ(second.exit_code, 0) << second.err;
      EXPECT_THAT(second.out, HasSubstr("Done. 1 file(s) written to "));
      EXPECT_EQ(ReadFile(out_dir / "a.txt").value(), c.v2);
    } else {
      EXPECT_EQ(second.exit_code, 1);
      EXPECT_EQ(second.err, c.err);
      EXPECT_THAT(second.out, Not(HasSubstr("Done.")));
    }
  }
}

TEST_F(DownloadCommandTest, RefusedCompletionIsAWarning) {
  h_.platform().Route("POST", "/api/transfers/D/complete/", {Answer::Json(400, R"({"detail":"nope"})")});
  testing::RunResult r = h_.Run({"download", "--asset", "A", "--output", (h_.home().path() / "o").string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, StartsWith("warning: could not complete transfer record: "));
  EXPECT_THAT(r.out, HasSubstr("Done. 2 file(s) written to "));
}

// A transfer session that takes longer than the idle limit in all, but keeps
// coming, still gives a download.
TEST_F(DownloadCommandTest, SlowSessionStillDownloads) {
  const nlohmann::json files = {{{"filename", "a.txt"}, {"size", 5}}, {{"filename", "b.txt"}, {"size", 6}}};
  h_.platform().Route("POST", "/api/transfers/",
                      {SlowJson(SessionJSON("D", endpoint_, kBucket, "dl/", files), std::chrono::seconds(1), 201)});
  h_.platform().Route("POST", "/api/transfers/D/complete/", {Answer::Json(200, R"({"status":"complete"})")});
  const std::string out_dir = (h_.home().path() / "out").string();
  testing::RunResult r = h_.Run({"download", "--asset", "A", "--output", out_dir}, {{http::kIdleLimitEnv, "3s"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, ::testing::EndsWith("Done. 2 file(s) written to " + out_dir + "\n"));
  EXPECT_EQ(ReadFile(h_.home().path() / "out" / "b.txt").value_or(""), "bravo!");
}

TEST_F(DownloadCommandTest, NoAvailableContent) {
  h_.platform().Route("GET", "/api/assets/A/content/",
                      {Answer::Json(200, R"([{"id":"C0","files":[],"status":"pending"}])")});
  h_.Expect({"none available",
             {"download", "--asset", "A"},
             1,
             "Fetching content for asset A\u2026\n",
             "error: no available content for asset A\n"});
  EXPECT_TRUE(h_.platform().RequestsTo("/api/transfers/").empty());
}

TEST_F(DownloadCommandTest, FailedDownloadReportsTheBytesDone) {
  const nlohmann::json files = {{{"filename", "a.txt"}, {"size", 5}}, {{"filename", "gone.txt"}, {"size", 3}}};
  h_.platform().Route("POST", "/api/transfers/",
                      {Answer::Json(201, SessionJSON("D", endpoint_, kBucket, "dl/", files))});
  testing::RunResult r = h_.Run({"download", "--asset", "A", "--output", (h_.home().path() / "f").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("error: download gone.txt: "));
  auto patches = h_.platform().RequestsTo("/api/transfers/D/");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(patches[0].body)["bytes_transferred"], 5);
  EXPECT_TRUE(h_.platform().RequestsTo("/api/transfers/D/complete/").empty());
}

// A failed read names its operation once, with the store's answer.
TEST_F(DownloadCommandTest, AFailedReadNamesItsOperationOnce) {
  struct Case {
    const char* name;
    int declared;
    std::string err;  // a regular expression; the store's request ids differ from run to run
  };
  const Case cases[] = {
      {"size declared", 3,
       "error: download gone\\.txt: s3 GetObject: range bytes=0-2: HTTP 404 NoSuchKey: The specified key does not "
       "exist\\. \\(request id [A-Za-z0-9]+\\)\n"},
      {"size looked up", 0, "error: download gone\\.txt: s3 HeadObject: HTTP 404 Not Found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json files = {{{"filename", "gone.txt"}, {"size", c.declared}}};
    h_.platform().Route("POST", "/api/transfers/",
                        {Answer::Json(201, SessionJSON("D", endpoint_, kBucket, "dl-gone/", files))});
    testing::RunResult r = h_.Run({"download", "--asset", "A", "--output", (h_.home().path() / "g").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, ::testing::MatchesRegex(c.err));
  }
}

// Runs the binary with `args` in the directory `cwd`, in the background;
// `pid_file` gets its process id before it starts, and the shell runs
// `before` (commands ending in ";") first.
std::future<testing::RunResult> StartIn(const CliHarness& h, const std::filesystem::path& cwd,
                                        const std::filesystem::path& pid_file, const std::vector<std::string>& args,
                                        const std::string& before = "") {
  std::vector<std::string> argv{
      "/bin/sh",     "-c",         before + "cd \"$1\" && echo $$ > \"$2\" && shift 2 && exec \"$@\"",
      "sh",          cwd.string(), pid_file.string(),
      TV_BINARY_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunOptions options;
  options.env = h.Env();
  options.timeout = std::chrono::seconds(60);
  return std::async(std::launch::async, [argv, options] {
    auto r = testing::RunProcess(argv, options);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : testing::RunResult{};
  });
}

constexpr const char* kStopped = "download stopped: run the same command again to continue\n";

// How long a stopped run may take to end: far below every limit of the
// platform calls (the idle guard's 120 s) and of the fakes' answers.
constexpr auto kEndDeadline = std::chrono::seconds(20);

// Set once an answer has begun.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void Open() {
    {
      std::lock_guard<std::mutex> g(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool AwaitOpen() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, kEndDeadline, [&] { return open; });
  }
};

// An answer that never falls silent and never ends while the client reads:
// `head` at once (then `begun` opens), then a space every 100 ms, for at
// most a minute.
testing::Answer Trickling(std::string head, std::shared_ptr<Gate> begun) {
  return testing::Answer::Stream(200, "application/json", [head, begun](const testing::Answer::StreamWrite& write) {
    if (!write(head)) return false;
    begun->Open();
    std::mutex mu;
    std::condition_variable paced;  // never notified: the pace of the pieces
    std::unique_lock<std::mutex> lk(mu);
    for (int i = 0; i < 600; ++i) {
      paced.wait_for(lk, std::chrono::milliseconds(100));
      if (!write(" ")) return false;
    }
    return false;
  });
}

// SIGINT and SIGTERM end the command while it waits on the platform, whether
// the platform is silent or trickles its answer, before and after the
// content list; nothing more is asked of the platform then, and the command
// ends by the signal.
TEST_F(DownloadCommandTest, ASignalEndsAWaitOnThePlatform) {
  struct Case {
    const char* name;
    std::string waits_on;  // the path of the call that never gets its answer
    bool trickles;
  };
  const Case cases[] = {
      {"silent content list", "/api/assets/A/content/", false},
      {"trickling content list", "/api/assets/A/content/", true},
      {"silent transfer session", "/api/transfers/", false},
      {"trickling transfer session", "/api/transfers/", true},
  };
  for (const Case& c : cases) {
    for (int signo : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(c.name) + ", " + sigabbrev_np(signo));
      CliHarness h;
      h.SignIn();
      auto& p = h.platform();
      p.Route("GET", "/api/assets/A/content/",
              {Answer::Json(200, R"([{"id":"C1","status":"available","size_bytes":5,)"
                                 R"("files":[{"filename":"a.txt","size":5}]}])")});
      const nlohmann::json files = {{{"filename", "a.txt"}, {"size", 5}}};
      p.Route("POST", "/api/transfers/", {Answer::Json(201, SessionJSON("D", endpoint_, kBucket, "dl/", files))});
      p.Route("PATCH", "/api/transfers/D/", {Answer::Json(200, "{}")});
      auto begun = std::make_shared<Gate>();
      const char* head = c.waits_on == "/api/transfers/" ? R"({"transfer_id":"D",)" : R"([{"id":"C1",)";
      p.Route("*", c.waits_on, {c.trickles ? Trickling(head, begun) : Answer::Hang()});

      const std::filesystem::path out_dir = h.home().path() / "out";
      const std::filesystem::path pid_file = h.home().path() / "pid";
      auto running = StartIn(h, h.home().path(), pid_file, {"download", "--asset", "A", "--output", out_dir.string()});
      ASSERT_TRUE(p.AwaitRequests(c.waits_on, 1, kEndDeadline));
      if (c.trickles) ASSERT_TRUE(begun->AwaitOpen());
      ASSERT_EQ(::kill(std::stoi(ReadFile(pid_file).value()), signo), 0);
      ASSERT_EQ(running.wait_for(kEndDeadline), std::future_status::ready);
      testing::RunResult r = running.get();
      EXPECT_EQ(r.term_signal, signo) << r.exit_code;
      EXPECT_EQ(r.err, kStopped);
      EXPECT_THAT(r.out, Not(HasSubstr("Done.")));
      std::vector<std::string> asked;
      for (const auto& req : p.Requests()) asked.push_back(req.path);
      std::vector<std::string> want{"/api/assets/A/content/"};
      if (c.waits_on == "/api/transfers/") want.push_back("/api/transfers/");
      EXPECT_EQ(asked, want);
      EXPECT_FALSE(std::filesystem::exists(out_dir / "a.txt"));
    }
  }
}

// True once the process `pid` blocks `signo` (its signal scope is set),
// waiting at most kEndDeadline.
bool AwaitBlocked(pid_t pid, int signo) {
  const auto deadline = std::chrono::steady_clock::now() + kEndDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
    const size_t at = status.find("\nSigBlk:\t");
    if (at != std::string::npos && (std::stoull(status.substr(at + 9, 16), nullptr, 16) >> (signo - 1) & 1) != 0) {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// A signal ends the command while it waits for the lock of the stored
// sign-in that another process holds.
TEST_F(DownloadCommandTest, ASignalEndsAWaitOnTheCredentialsLock) {
  auto lock = LockFile::Open(h_.home().path() / ".config" / "tolvenar" / "credentials.lock");
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_EQ(lock->TryLock().value_or(false), true);
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sigabbrev_np(signo));
    const std::filesystem::path pid_file = h_.home().path() / "pid";
    std::filesystem::remove(pid_file);
    auto running = StartIn(h_, h_.home().path(), pid_file, {"download", "--asset", "A"});
    const auto deadline = std::chrono::steady_clock::now() + kEndDeadline;
    pid_t pid = 0;
    while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string text = ReadFile(pid_file).value_or("");
      if (text.ends_with('\n')) pid = std::stoi(text);
      std::this_thread::yield();
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(AwaitBlocked(pid, signo));
    ASSERT_EQ(::kill(pid, signo), 0);
    ASSERT_EQ(running.wait_for(kEndDeadline), std::future_status::ready);
    testing::RunResult r = running.get();
    EXPECT_EQ(r.term_signal, signo) << r.exit_code;
    EXPECT_EQ(r.err, kStopped);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(h_.platform().Requests().empty());
}

// SIGINT, SIGTERM and SIGHUP (the terminal closed) during the bytes end the
// run by that signal, saying so: what arrived stays with its record, the
// platform is told nothing more, and the next run continues after it.
TEST_F(DownloadCommandTest, AnInterruptedRunIsContinued) {
  h_.platform().Route("POST", "/api/transfers/D/complete/", {Answer::Json(200, R"({"status":"complete"})")});
  const std::string big(256 * 1024, 'i');
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(signo));
    auto served = ServeOneFile("big.bin", big);
    testing::FakeS3& fake = *served;
    fake.AddFault(testing::FakeS3Fault::Of(testing::FakeS3Fault::Kind::kStallAfterHalf, "GetObject"));
    const std::filesystem::path out_dir = h_.home().path() / sigabbrev_np(signo);
    const std::filesystem::path pid_file = h_.home().path() / "pid";
    const size_t reports = h_.platform().RequestsTo("/api/transfers/D/").size();
    auto running = StartIn(h_, h_.home().path(), pid_file, {"download", "--asset", "A", "--output", out_dir.string()});
    ASSERT_TRUE(fake.AwaitHeld(1));
    // The half sent is on its way; the run has it once the file holds it.
    const auto deadline = std::chrono::steady_clock::now() + kEndDeadline;
    std::error_code ec;
    while (std::filesystem::file_size(out_dir / "big.bin", ec) != big.size() / 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(std::filesystem::file_size(out_dir / "big.bin"), big.size() / 2);
    ASSERT_EQ(::kill(std::stoi(ReadFile(pid_file).value()), signo), 0);
    ASSERT_EQ(running.wait_for(kEndDeadline), std::future_status::ready);
    testing::RunResult interrupted = running.get();
    EXPECT_EQ(interrupted.term_signal, signo) << interrupted.exit_code;
    EXPECT_EQ(interrupted.err, kStopped);
    EXPECT_EQ(h_.platform().RequestsTo("/api/transfers/D/").size(), reports);

    testing::RunResult again = h_.Run({"download", "--asset", "A", "--output", out_dir.string()});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("  resume   big.bin                                  from 128.0 KB\n"));
    EXPECT_EQ(ReadFile(out_dir / "big.bin").value(), big);
  }
}

// A hang-up that took the reader of the command's output with it (a pipe
// into a pager or a tee that the closed terminal ended) still ends the run
// by SIGHUP, however its last words fare, and the next run continues.
TEST_F(DownloadCommandTest, AHangUpWithItsOutputGoneStillKeepsTheRun) {
  h_.platform().Route("POST", "/api/transfers/D/complete/", {Answer::Json(200, R"({"status":"complete"})")});
  const std::string big(256 * 1024, 'p');
  auto served = ServeOneFile("big.bin", big);
  testing::FakeS3& fake = *served;
  fake.AddFault(testing::FakeS3Fault::Of(testing::FakeS3Fault::Kind::kStallAfterHalf, "GetObject"));
  const std::filesystem::path home = h_.home().path();
  const std::filesystem::path out_dir = home / "out";
  auto at = [&](const char* name) { return internal::ShellQuote((home / name).string()); };
  // Both streams go to a reader that leaves after the four lines before the
  // bytes; the shell keeps the command's own exit status.
  const std::string script = "{ \"$0\" \"$@\" 2>&1 & echo $! > " + at("pid") + "; wait $!; echo $? > " + at("status") +
                             "; } | { head -n 4 > " + at("lines") + "; exec <&-; echo > " + at("gone") + "; }";
  std::vector<std::string> argv{"/bin/sh", "-c", script,     TV_BINARY_PATH,  "download",
                                "--asset", "A",  "--output", out_dir.string()};
  testing::RunOptions options;
  options.env = h_.Env();
  // The sign-in from the environment: no secret-store client that might
  // take care of SIGPIPE on the command's behalf.
  options.env["TOLVENAR_CREDENTIALS_JSON"] = auth::EncodeCredentials(h_.Record()).value();
  options.timeout = std::chrono::seconds(60);
  auto running = std::async(std::launch::async, [argv, options] { return testing::RunProcess(argv, options); });
  ASSERT_TRUE(fake.AwaitHeld(1));
  const auto deadline = std::chrono::steady_clock::now() + kEndDeadline;
  std::error_code ec;
  while ((std::filesystem::file_size(out_dir / "big.bin", ec) != big.size() / 2 ||
          !std::filesystem::exists(home / "gone")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(std::filesystem::file_size(out_dir / "big.bin"), big.size() / 2);
  ASSERT_TRUE(std::filesystem::exists(home / "gone"));
  ASSERT_EQ(::kill(std::stoi(ReadFile(home / "pid").value()), SIGHUP), 0);
  ASSERT_EQ(running.wait_for(kEndDeadline), std::future_status::ready);
  auto shell = running.get();
  ASSERT_TRUE(shell.has_value()) << shell.error().Message();
  EXPECT_EQ(
      ReadFile(home / "lines").value_or(""),
      "Fetching content for asset A\u2026\nFound 2 file(s)  (11 B total).\nRequesting download credentials\u2026\n"
      "  download big.bin                                  (256.0 KB)\n");
  // The shell's account of a command that a signal ended: 128 + its number.
  EXPECT_EQ(ReadFile(home / "status").value_or(""), std::to_string(128 + SIGHUP) + "\n");

  testing::RunResult again = h_.Run({"download", "--asset", "A", "--output", out_dir.string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("  resume   big.bin                                  from 128.0 KB\n"));
  EXPECT_EQ(ReadFile(out_dir / "big.bin").value(), big);
}

// A run started with SIGHUP ignored (nohup, a service manager) goes on when
// the terminal closes.
TEST_F(DownloadCommandTest, AnIgnoredHangUpLeavesTheRunGoing) {
  h_.platform().Route("POST", "/api/transfers/D/complete/", {Answer::Json(200, R"({"status":"complete"})")});
  h_.platform().Route("PATCH", "/api/transfers/D/", {Answer::Json(200, "{}")});
  auto served = ServeOneFile("a.txt", "alpha");
  testing::FakeS3& fake = *served;
  fake.AddFault(testing::FakeS3Fault::Of(testing::FakeS3Fault::Kind::kHoldUntilReleased, "GetObject"));
  const std::filesystem::path out_dir = h_.home().path() / "out";
  const std::filesystem::path pid_file = h_.home().path() / "pid";
  auto running = StartIn(h_, h_.home().path(), pid_file, {"download", "--asset", "A", "--output", out_dir.string()},
                         "trap '' HUP; ");
  ASSERT_TRUE(fake.AwaitHeld(1));
  // An ignored signal is dropped as it is sent, so the run has let it pass
  // once kill returns.
  ASSERT_EQ(::kill(std::stoi(ReadFile(pid_file).value()), SIGHUP), 0);
  fake.ReleaseHeld();
  testing::RunResult r = running.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("Done. 1 file(s) written to "));
  EXPECT_EQ(ReadFile(out_dir / "a.txt").value(), "alpha");
}

// With the default output "." in a home whose ".tolvenar" is a link to the
// program's state directory elsewhere, the download works and leaves that
// directory as it was.
TEST_F(DownloadCommandTest, TheHomesTolvenarIsNeitherNeededNorTouched) {
  const std::filesystem::path home = h_.home().path();
  const std::filesystem::path moved = home / "disk" / "tolvenar-state";
  std::filesystem::create_directories(moved);
  ASSERT_TRUE(AtomicReplace(moved / "transfers.db", "SQLite format 3", 0600));
  std::filesystem::create_directory_symlink(moved, home / ".tolvenar");
  const std::filesystem::path pid_file = home / "pid";
  testing::RunResult r = StartIn(h_, home, pid_file, {"download", "--asset", "A"}).get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Done. 2 file(s) written to .\n"));
  EXPECT_EQ(ReadFile(home / "a.txt").value(), "alpha");
  std::vector<std::string> state;
  for (const auto& e : std::filesystem::directory_iterator(moved)) state.push_back(e.path().filename().string());
  EXPECT_EQ(state, std::vector<std::string>{"transfers.db"});
}

// Names from the platform reach the terminal with their control characters
// escaped, in the progress lines and the error alike (its parts that name
// the local path too); the file keeps its real name.
TEST_F(DownloadCommandTest, NamesFromThePlatformAreEscaped) {
  storage::S3Client s3({{"testing", "testing", ""}, "us-east-1", endpoint_, true});
  const std::string esc = "esc\x1b]0;owned\x07.txt";
  ASSERT_TRUE(s3.PutObject(Context(), kBucket, "dl-names/" + esc, http::BodySource::FromView("alpha")));
  const nlohmann::json files = {{{"filename", esc}, {"size", 5}}, {{"filename", "nl\ndir/gone.txt"}, {"size", 3}}};
  h_.platform().Route("POST", "/api/transfers/",
                      {Answer::Json(201, SessionJSON("D", endpoint_, kBucket, "dl-names/", files))});
  const std::filesystem::path out_dir = h_.home().path() / "names";
  // A file where the second name needs a directory fails it locally.
  std::filesystem::create_directories(out_dir);
  ASSERT_TRUE(AtomicReplace(out_dir / "nl\ndir", "", 0644));
  testing::RunResult r = h_.Run({"download", "--asset", "A", "--output", out_dir.string()});
  EXPECT_EQ(r.exit_code, 1);
  auto padded = [](const std::string& shown) { return shown + std::string(40 - shown.size(), ' '); };
  const std::string shown_esc = padded("\"esc\\x1b]0;owned\\a.txt\"");
  EXPECT_THAT(r.out, HasSubstr("  download " + shown_esc + " (5 B)\n" + "  wrote    " + shown_esc + " total 5 B\n"));
  EXPECT_THAT(r.err, StartsWith("error: download \"nl\\ndir/gone.txt\": "));
  EXPECT_THAT(r.err, HasSubstr("nl\\ndir"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(ReadFile(out_dir / esc).value(), "alpha");
}

}  // namespace
}  // namespace tv::cli
