// The daemon end to end: the real binary on a temporary socket and HOME.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "core/files.h"
#include "core/timefmt.h"
#include "db/sqlite_db.h"
#include "storage/s3_client.h"
#include "support/fake_server.h"
#include "support/ipc_client.h"
#include "support/moto_server.h"
#include "support/private_keyring.h"
#include "support/temp_env.h"

extern char** environ;

namespace tv::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tv::testing::IpcClient;
using tv::testing::IpcMessage;
using tv::testing::TempDir;

// The daemon binary as a child process: its standard error goes to a file
// that the test reads while it runs.
class DaemonProcess {
 public:
  // `stack_bytes`: the soft stack limit of the child, which its main thread
  // and (by the C library's default) every thread it starts get.
  DaemonProcess(const std::filesystem::path& home, std::vector<std::string> args,
                const std::map<std::string, std::string>& extra_env = {},
                std::optional<rlim_t> stack_bytes = std::nullopt) {
    err_path_ = home / ("daemon-stderr-" + std::to_string(++starts_) + ".log");
    std::map<std::string, std::optional<std::string>> overrides = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
        {"TOLVENAR_CREDENTIALS_JSON", std::nullopt},
        {"TOLVENAR_SERVER", std::nullopt},
    };
    for (const auto& [k, v] : extra_env) overrides[k] = v;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (!overrides.contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    for (const auto& [k, v] : overrides) {
      if (v) env.push_back(k + "=" + *v);
    }
    args.insert(args.begin(), TV_BINARY_PATH);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test binary
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(err_fd, 2);
      rlimit stack;
      if (stack_bytes && ::getrlimit(RLIMIT_STACK, &stack) == 0) {
        stack.rlim_cur = std::min(*stack_bytes, stack.rlim_max);
        if (::setrlimit(RLIMIT_STACK, &stack) != 0) ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err_fd);
    ::close(null_fd);
  }
  ~DaemonProcess() {
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  std::string Err() const { return ReadFile(err_path_).value_or(""); }

  // True once standard error holds `text` (within `timeout`).
  bool AwaitLog(const std::string& text, std::chrono::milliseconds timeout = 60s) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The exit status (-1 for a signal), or nothing when it still runs after
  // `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 60s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

 private:
  static inline int starts_ = 0;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class DaemonTest : public ::testing::Test {
 protected:
  std::string Socket() const { return (home_.path() / "d.sock").string(); }

  std::unique_ptr<DaemonProcess> Start(std::vector<std::string> extra = {},
                                       const std::map<std::string, std::string>& env = {},
                                       std::optional<rlim_t> stack_bytes = std::nullopt) {
    std::vector<std::string> args = {"daemon", "--socket", Socket()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<DaemonProcess>(home_.path(), args, env, stack_bytes);
  }

  // A PATH whose "xdg-open" runs `script` (the stand-in browser).
  std::map<std::string, std::string> BrowserRunning(const std::string& script) {
    home_.WriteFile("bin/xdg-open", "#!/bin/sh\n" + script);
    ::chmod((home_.path() / "bin" / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    return {{"PATH", (home_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }

  // The reply to a metadata request on `c` once `wanted` accepts its message
  // (or the last one after 20 s), asked again meanwhile.
  static Result<IpcMessage> MetadataUntil(IpcClient& c, const std::function<bool(const std::string&)>& wanted) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto r = c.Call("asset.metadata.get", R"({"asset_id":"a1"})");
      if (!r || wanted(r->Payload().value("message", "")) || std::chrono::steady_clock::now() > end) return r;
    }
  }
  static constexpr const char* kChanging = "authentication session is changing";

  std::unique_ptr<IpcClient> Connect() {
    auto c = IpcClient::Connect(Socket());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  static std::string Code(const IpcMessage& m) { return m.Payload().value("code", ""); }

  TempDir home_;
};

TEST_F(DaemonTest, ServesRequestsAndStopsCleanlyOnSigterm) {
  auto d = Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  // The line is written just after the socket starts listening.
  EXPECT_TRUE(d->AwaitLog("msg=listening socket=" + Socket())) << d->Err();

  auto pong = c->Call("daemon.ping", "{}");
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->env.type, "daemon.pong");
  EXPECT_EQ(pong->Payload().value("version", ""), "0.1.0");

  auto unknown = c->Call("no.such.request", "{}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->env.type, "daemon.error");
  EXPECT_EQ(Code(*unknown), "ERR_UNKNOWN_METHOD");

  // The envelope executor is installed: a missing file is its refusal.
  auto missing = c->Call("envelope.key", R"({"path":"/nonexistent/x.tenv"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(Code(*missing), "ERR_INVALID_INPUT");

  // The auth loader and the sign-in executor are installed.
  auto check = c->Call("auth.check", "{}");
  ASSERT_TRUE(check);
  EXPECT_EQ(Code(*check), "ERR_AUTH_REAUTH_REQUIRED");
  EXPECT_EQ(check->Payload().value("message", ""), "ERR_AUTH_REAUTH_REQUIRED: not logged in (no credentials found)");
  // The sign-out keeps the record's server and removes the record. Without a
  // session bus the secret store cannot be reached and so holds nothing: the
  // file was the whole record, and its removal a sign-out.
  const std::filesystem::path config = home_.path() / ".config" / "tolvenar";
  home_.WriteFile(".config/tolvenar/credentials",
                  R"({"access_token":"at","token_type":"Bearer","expires_at":"2099-01-01T00:00:00Z",)"
                  R"("server_url":"https://platform.invalid"})");
  auto logout = c->Call("auth.logout", "{}");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->env.type, "auth.logout_response") << logout->Payload().dump();
  EXPECT_FALSE(std::filesystem::exists(config / "credentials"));
  EXPECT_EQ(ReadFile(config / "server_url").value_or(""), "https://platform.invalid");

  struct stat st;
  ASSERT_EQ(::stat(Socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_.path() / ".tolvenar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home_.path() / ".tolvenar" / "transfers.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  c.reset();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
  EXPECT_THAT(d->Err(), HasSubstr("msg=\"shutting down\" reason=signal signal=SIGTERM"));
  EXPECT_THAT(d->Err(), HasSubstr("msg=\"exited cleanly\""));
}

TEST_F(DaemonTest, ARefusedStartLeavesTheDaemonServingAndStoppable) {
  auto d = Start();
  auto c = Connect();
  auto other = Connect();
  ASSERT_TRUE(c && other);

  // Starts the object store could not complete: refused at once, nothing stored.
  struct Refusal {
    std::string id, file, message;
    int64_t size, chunk_size_mb;
  };
  const Refusal refusals[] = {
      // One file of 2^50 bytes in chunks of 1 MiB.
      {"huge", "/data/huge.bin",
       "transfer huge: file 0 (/data/huge.bin) has 1125899906842624 bytes, more than the 5497558138880 bytes (5 "
       "TiB) of one object",
       int64_t{1} << 50, 1},
      // Seven MiB in chunks of 2 MiB: a store would refuse the completion once
      // every part was sent. The refusal names a chunk size it takes.
      {"small-parts", "/data/seven.bin",
       "transfer small-parts: file 0 (/data/seven.bin) would be sent in 4 parts of 2 MiB, below the 5 MiB that the "
       "object store takes for every part but the last; use a chunk_size_mb of at least 5",
       7 << 20, 2},
  };
  for (const Refusal& r : refusals) {
    nlohmann::json req = {{"transfer_id", r.id},
                          {"direction", "upload"},
                          {"endpoint", "http://127.0.0.1:9"},
                          {"bucket", "b"},
                          {"prefix", "p/"},
                          {"backend", "s3"},
                          {"credentials", {{"access_key", "a"}, {"secret_key", "s"}}},
                          {"files", {{{"path", r.file}, {"size", r.size}}}},
                          {"chunk_size_mb", r.chunk_size_mb}};
    auto refused = c->Call("transfer.start", req.dump());
    ASSERT_TRUE(refused) << refused.error().Message() << d->Err();
    EXPECT_EQ(Code(*refused), "ERR_DAEMON_BUSY");
    EXPECT_EQ(refused->Payload().value("message", ""), r.message);
  }
  auto list = other->Call("transfer.list", "");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Payload(), nlohmann::json::parse(R"({"transfers":[]})"));

  // The id is not held: a cancel of it is answered, and a ping after it.
  auto cancel = other->Call("transfer.cancel", R"({"transfer_id":"huge"})");
  ASSERT_TRUE(cancel) << cancel.error().Message();
  EXPECT_EQ(Code(*cancel), "ERR_TRANSFER_NOT_FOUND");
  ASSERT_TRUE(other->Call("daemon.ping", ""));

  // Payloads the envelope reader once dropped the frame for.
  auto far = c->Call("transfer.cancel", R"({"transfer_id":1e400})");
  ASSERT_TRUE(far) << far.error().Message();
  EXPECT_EQ(Code(*far), "ERR_PARSE_ERROR");
  auto pong = c->Call("daemon.ping", R"("\ud800x")");
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->env.type, "daemon.pong");

  c.reset();
  other.reset();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0) << d->Err();
  EXPECT_THAT(d->Err(), HasSubstr("msg=\"exited cleanly\""));
}

TEST_F(DaemonTest, OversizedIdsAreRefusedAndTheListStaysAnswerable) {
  auto d = Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  // Two ids of 17 MiB: stored, they would make every list after them too
  // large for one frame.
  for (char fill : {'a', 'b'}) {
    nlohmann::json req = {{"transfer_id", std::string(17 << 20, fill)},
                          {"direction", "download"},
                          {"endpoint", "http://127.0.0.1:9"},
                          {"bucket", "b"},
                          {"prefix", "p/"},
                          {"backend", "s3"},
                          {"credentials", {{"access_key", "a"}, {"secret_key", "s"}}},
                          {"files", {{{"path", (home_.path() / "out.bin").string()}, {"size", 1}}}}};
    auto refused = c->Call("transfer.start", req.dump(), 120s);
    ASSERT_TRUE(refused) << refused.error().Message() << d->Err().substr(0, 4000);
    EXPECT_EQ(Code(*refused), "ERR_DAEMON_BUSY");
    EXPECT_EQ(refused->Payload().value("message", ""),
              "transfer_id has 17825792 bytes, more than the 256 of a transfer id");
  }
  auto other = Connect();
  ASSERT_TRUE(other);
  auto list = other->Call("transfer.list", "", 120s);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Payload(), nlohmann::json::parse(R"({"transfers":[]})"));
  EXPECT_LT(d->Err().size(), size_t{64} << 10) << "the log repeats the ids";
}

// What months of uploads of dataset trees leave in the store: twenty
// transfers of 10,000 files with 207-byte paths and one of 50,000 files,
// 52 MB of paths in all. The daemon never forgets a transfer; its list is
// answered all the same, with every transfer, before and after a restart.
TEST_F(DaemonTest, AListOfTransfersBeyondAFrameIsAnsweredWithEveryOne) {
  struct Stored {
    std::string id;
    std::string status;  // as stored
    int64_t files;
    int64_t done;  // chunks complete, one byte each
  };
  std::vector<Stored> stored = {{"tr-big", "paused", 50000, 123}};
  for (int k = 0; k < 20; ++k) {
    stored.push_back({"tr-" + std::to_string(100 + k),
                      k == 5    ? "failed"
                      : k == 10 ? "active"
                                : "complete",
                      10000, k * 100});
  }
  // Each file one chunk of one byte; the paths as SQLite makes them below.
  const std::string tail(240, 'x');
  auto path_of = [&](const std::string& id, int64_t file) {
    std::string p = "/home/researcher/projects/imaging/dataset-" + id + "/session-2026-03-14/tiles/tile-" +
                    std::to_string(1000000 + file) + "-" + tail;
    p.resize(203);
    return p + ".tif";  // 207 bytes
  };
  {
    // The transfers through the store; their 250,000 files and chunks, row
    // by row, would take minutes here, so SQLite writes them itself.
    ASSERT_EQ(::mkdir((home_.path() / ".tolvenar").c_str(), 0700), 0);
    const std::string path = (home_.path() / ".tolvenar" / "transfers.db").string();
    int64_t clock = 1;
    auto store = db::SqliteDB::Open(path, [&] { return clock++; });
    ASSERT_TRUE(store) << store.error().Message();
    for (const Stored& t : stored) {
      db::Transfer row{t.id, t.status, "s3", "upload", "http://127.0.0.1:9", "b", "", "up/", t.files, 1 << 20, t.files};
      ASSERT_TRUE((*store)->ReplacePlan(row, {}, {}));
    }
    ASSERT_TRUE((*store)->Close());
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
    for (const Stored& t : stored) {
      const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                               std::to_string(t.files - 1) + ") ";
      const std::string sql =
          "BEGIN; INSERT INTO transfer_files (transfer_id, file_index, src_path, size_bytes) " + rows + "SELECT '" +
          t.id + "', i, substr('/home/researcher/projects/imaging/dataset-" + t.id +
          "/session-2026-03-14/tiles/tile-' || (1000000 + i) || '-" + tail + "', 1, 203) || '.tif', 1 FROM n; " +
          "INSERT INTO chunks (transfer_id, chunk_index, file_index, byte_offset, byte_length, status) " + rows +
          "SELECT '" + t.id + "', i, i, 0, 1, CASE WHEN i < " + std::to_string(t.done) +
          " THEN 'complete' ELSE 'pending' END FROM n; COMMIT;";
      char* err = nullptr;
      ASSERT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    }
    ASSERT_EQ(sqlite3_close(conn), SQLITE_OK);
  }

  // The daemon starts over a store of an earlier run, as after a restart.
  auto d = Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  auto list = c->Call("transfer.list", "{}", 120s);
  ASSERT_TRUE(list) << list.error().Message() << d->Err().substr(0, 4000);
  ASSERT_EQ(list->env.type, "transfer.list_response") << list->text.substr(0, 500);
  EXPECT_LE(list->text.size(), size_t{32} << 20);
  const nlohmann::json payload = list->Payload();
  const nlohmann::json& got = payload["transfers"];
  ASSERT_EQ(got.size(), stored.size());
  bool finished_with_paths = false, finished_without = false;
  for (size_t k = got.size(); k-- > 0;) {  // newest first
    const Stored& t = stored[k];
    SCOPED_TRACE(t.id);
    EXPECT_EQ(got[k]["transfer_id"], t.id);
    // Recovery takes over what was under way as paused.
    EXPECT_EQ(got[k]["status"], t.status == "active" ? "paused" : t.status);
    EXPECT_EQ(got[k]["bytes_total"], t.files);
    EXPECT_EQ(got[k]["chunk_count"], t.files);
    EXPECT_EQ(got[k]["bytes_done"], t.done);
    const bool finished = t.status == "complete" || t.status == "failed";
    if (!got[k].contains("src_paths")) {
      EXPECT_TRUE(finished) << "an unfinished transfer lost its paths to a finished one";
      finished_without = true;
      continue;
    }
    EXPECT_FALSE(finished && finished_without) << "an older transfer kept its paths, a newer one did not";
    finished_with_paths = finished_with_paths || finished;
    const nlohmann::json& paths = got[k]["src_paths"];
    ASSERT_EQ(paths.size(), static_cast<size_t>(t.files));
    EXPECT_EQ(paths[0], path_of(t.id, 0));
    EXPECT_EQ(paths[t.files - 1], path_of(t.id, t.files - 1));
  }
  EXPECT_TRUE(finished_with_paths && finished_without);
  c.reset();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0) << d->Err().substr(0, 4000);
}

TEST_F(DaemonTest, ShutdownRequestWaitsForConnectedClients) {
  auto d = Start();
  auto stayer = Connect();
  auto asker = Connect();
  ASSERT_TRUE(stayer && asker);
  ASSERT_TRUE(stayer->Call("daemon.ping", "{}"));  // the connection is served

  ASSERT_TRUE(asker->SendRequest("s1", "daemon.shutdown", "{}"));
  EXPECT_TRUE(asker->WaitClosed());
  ASSERT_TRUE(d->AwaitLog("msg=\"shutting down\" reason=ipc"));
  // A second signal while draining is taken, not acted on.
  d->Signal(SIGINT);
  EXPECT_FALSE(d->Wait(300ms));
  EXPECT_THAT(d->Err(), Not(HasSubstr("exited cleanly")));

  stayer.reset();
  EXPECT_EQ(d->Wait(), 0);
  EXPECT_THAT(d->Err(), HasSubstr("msg=\"exited cleanly\""));
  // No new connection is accepted once it shut down.
  EXPECT_FALSE(IpcClient::Connect(Socket(), 200ms));
}

// The browser comes back with a code at once; the platform takes the code
// exchange and never answers. SIGTERM ends the sign-in: it is answered, the
// fence reopens, and the daemon exits once its clients have gone.
TEST_F(DaemonTest, SigtermEndsASignInWhoseTokenAnswerNeverComes) {
  tv::testing::FakeServer platform;
  platform.Route("POST", "/o/token/", {tv::testing::Answer::Hang()});
  auto d = Start({}, BrowserRunning(tv::testing::ApprovingBrowserLines("c")));
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SendRequest("login", "auth.login", R"({"server_url":")" + platform.Url() + R"("})"));
  ASSERT_TRUE(platform.AwaitRequests("/o/token/", 1, 60s)) << d->Err();
  auto refused = b->Call("asset.metadata.get", R"({"asset_id":"a1"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Payload().value("message", ""), kChanging);

  d->Signal(SIGTERM);
  auto ended = a->AwaitReply("login", 20s);
  ASSERT_TRUE(ended) << "the sign-in was not ended: " << ended.error().Message();
  EXPECT_EQ(Code(*ended), "ERR_AUTH_LOGIN_FAILED");
  auto served = MetadataUntil(*b, [](const std::string& m) { return m != kChanging; });
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_NE(served->Payload().value("message", ""), kChanging);
  a.reset();
  b.reset();
  ASSERT_EQ(d->Wait(20s), 0) << "the daemon did not end";
  EXPECT_THAT(d->Err(), HasSubstr("msg=\"exited cleanly\""));
}

// A console that goes away while its sign-in waits for the browser (none
// comes back): the sign-in ends with it, the other clients' lanes are served
// again at once, and SIGTERM with no client left ends the daemon.
TEST_F(DaemonTest, AClientThatHangsUpDuringItsSignInFreesTheLanesAndTheDaemon) {
  tv::testing::FakeServer platform;
  auto d = Start({}, BrowserRunning("exit 0\n"));
  auto b = Connect();
  ASSERT_TRUE(b);
  {
    auto a = Connect();
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->SendRequest("login", "auth.login", R"({"server_url":")" + platform.Url() + R"("})"));
    auto changing = MetadataUntil(*b, [](const std::string& m) { return m == kChanging; });
    ASSERT_TRUE(changing);
    ASSERT_EQ(changing->Payload().value("message", ""), kChanging) << "the sign-in did not begin";
  }  // a hangs up
  auto served = MetadataUntil(*b, [](const std::string& m) { return m != kChanging; });
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_NE(served->Payload().value("message", ""), kChanging) << "the lanes are still fenced";
  b.reset();
  d->Signal(SIGTERM);
  ASSERT_EQ(d->Wait(20s), 0) << "the daemon did not end";
  EXPECT_THAT(d->Err(), HasSubstr("msg=\"exited cleanly\""));
}

// A console that asks for an asset's download and leaves while the
// platform holds the content listing: the request runs on to its end, which
// the idle limit gives it, and SIGTERM then ends the daemon.
TEST_F(DaemonTest, SigtermEndsTheDaemonWhileADepartedClientsDownloadWaitsOnASilentPlatform) {
  tv::testing::FakeServer platform;
  platform.Route("GET", "/api/assets/A/content/", {tv::testing::Answer::Hang()});
  auth::Credentials creds;
  creds.access_token = "tok";
  creds.token_type = "Bearer";
  creds.expires_at = Time::Now().Add(std::chrono::hours(24));
  creds.server_url = platform.Url();
  auto d = Start({}, {{"TOLVENAR_CALL_TIMEOUT", "2s"}, {"TOLVENAR_CREDENTIALS_JSON", *auth::EncodeCredentials(creds)}});
  {
    auto c = Connect();
    ASSERT_TRUE(c);
    const nlohmann::json download = {{"asset_id", "A"}, {"dest_dir", (home_.path() / "out").string()}};
    ASSERT_TRUE(c->SendRequest("dl", "asset.download", download.dump()));
    ASSERT_TRUE(platform.AwaitRequests("/api/assets/A/content/", 1, 60s)) << d->Err();
  }  // the client leaves
  d->Signal(SIGTERM);
  ASSERT_TRUE(d->AwaitLog("msg=\"shutting down\" reason=signal"));
  ASSERT_EQ(d->Wait(60s), 0) << "the daemon did not end\n" << d->Err().substr(0, 4000);
  EXPECT_THAT(d->Err(), HasSubstr("msg=\"exited cleanly\""));
}

// A keyring whose collection is locked, with no display to ask for its
// password, keeps its item: the sign-out is refused and says where, though
// the file is gone.
TEST_F(DaemonTest, ASignOutThatTheKeyringRefusesIsReported) {
  auto keyring = tv::testing::PrivateKeyring::Start();
  ASSERT_TRUE(keyring) << keyring.error().Message();
  const tv::testing::PrivateKeyring& k = **keyring;
  ASSERT_TRUE(k.Store("tolvenar", "auth", R"({"access_token":"kept"})"));
  ASSERT_TRUE(k.LockLogin());
  home_.WriteFile(".config/tolvenar/credentials",
                  R"({"access_token":"at","token_type":"Bearer","expires_at":"2099-01-01T00:00:00Z"})");
  auto d = Start({}, {{"DBUS_SESSION_BUS_ADDRESS", k.address()}});
  auto c = Connect();
  ASSERT_TRUE(c);
  // Each ask of a locked keyring starts a password prompt that fails.
  auto logout = c->Call("auth.logout", "{}", 60s);
  ASSERT_TRUE(logout) << logout.error().Message();
  EXPECT_EQ(Code(*logout), "ERR_AUTH_LOGIN_FAILED");
  EXPECT_THAT(logout->Payload().value("message", ""), HasSubstr("delete credentials: [secret service delete: "));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config" / "tolvenar" / "credentials"));
  auto held = k.Holds("tolvenar", "auth");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_TRUE(*held);
}

// A configuration directory that the save would refuse is refused before
// the browser opens or the platform is asked anything.
TEST_F(DaemonTest, ASignInIntoADirectoryOthersMayWriteIsRefusedFirst) {
  tv::testing::FakeServer platform;
  const std::filesystem::path dir = home_.path() / ".config" / "tolvenar";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  const std::filesystem::path opened = home_.path() / "opened";
  auto d = Start({}, BrowserRunning("touch " + opened.string() + "\n" + tv::testing::ApprovingBrowserLines("c")));
  auto c = Connect();
  ASSERT_TRUE(c);
  auto login = c->Call("auth.login", R"({"server_url":")" + platform.Url() + R"("})", 60s);
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(Code(*login), "ERR_AUTH_LOGIN_FAILED");
  EXPECT_THAT(login->Payload().value("message", ""),
              HasSubstr("bad owner or permissions on " + dir.string() + ": mode 0775 lets its group write to it"));
  EXPECT_THAT(login->Payload().value("message", ""), Not(HasSubstr("create credential lock directory")));
  EXPECT_TRUE(platform.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(opened));
}

// Values nested almost as deep as the parser once went, in the fields that
// requests copy, write out or read leniently, on the smallest stack that
// desktop sessions give a process (and so each of its threads): every one is
// answered, and the daemon serves on.
TEST_F(DaemonTest, DeeplyNestedRequestsAreAnsweredOnASmallStack) {
  constexpr int kLevels = 9999;
  std::string arrays = std::string(kLevels, '[') + std::string(kLevels, ']');
  std::string objects;
  for (int i = 0; i < kLevels; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kLevels, '}');
  struct Case {
    std::string type;
    std::string payload;
    std::string code;  // empty: any error (read leniently, it is judged later)
  };
  const std::vector<Case> cases = {
      {"transfer.server_list", R"({"status":)" + arrays + "}", ""},
      {"transfer.server_list", R"({"q":)" + objects + "}", ""},
      {"asset.upload", R"({"metadata":)" + objects + "}", "ERR_PARSE_ERROR"},
      {"asset.metadata.set", R"({"asset_id":"a1","metadata":)" + objects + "}", "ERR_PARSE_ERROR"},
      {"asset.relationship.create", R"({"qualifiers":)" + objects + "}", "ERR_PARSE_ERROR"},
      {"search.query", R"({"query":)" + objects + "}", "ERR_PARSE_ERROR"},
  };
  auto d = Start({}, {}, rlim_t{1} << 20);
  auto c = Connect();
  ASSERT_TRUE(c);
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type + " " + k.payload.substr(0, 16));
    const std::string id = "deep-" + std::to_string(n++);
    ASSERT_TRUE(c->SendRequest(id, k.type, k.payload));
    auto reply = c->AwaitReply(id, 30s);
    ASSERT_TRUE(reply) << reply.error().Message() << "\n" << d->Err().substr(0, 4000);
    EXPECT_EQ(reply->env.type, "daemon.error");
    if (!k.code.empty()) {
      EXPECT_EQ(Code(*reply), k.code);
      EXPECT_EQ(reply->Payload().value("message", ""), "json: exceeded max depth");
    }
  }
  auto pong = c->Call("daemon.ping", "");
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->env.type, "daemon.pong");
}

TEST_F(DaemonTest, StartUpFailuresEndWithStatusOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after "daemon"
    std::string message;
    std::map<std::string, std::string> env = {};
  };
  const std::vector<Case> cases = {
      {"unknown level",
       {"--log-level", "verbose", "--socket", Socket()},
       "invalid --log-level \"verbose\": level string \"verbose\": unknown name\n"},
      {"empty socket", {"--socket", ""}, "error: --socket is required\n"},
      {"idle limit that does not read",
       {"--socket", Socket()},
       "error: invalid TOLVENAR_CALL_TIMEOUT \"90x\": want a duration above zero such as 90s or 2m, or a number of "
       "seconds\n",
       {{"TOLVENAR_CALL_TIMEOUT", "90x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"daemon"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    DaemonProcess d(home_.path(), args, c.env);
    EXPECT_EQ(d.Wait(), 1);
    EXPECT_EQ(d.Err(), c.message);
    // Nothing was created on the way out.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".tolvenar"));
    EXPECT_FALSE(std::filesystem::exists(Socket()));
  }
}

TEST_F(DaemonTest, StateDirectoryBlockedByFile) {
  home_.WriteFile(".tolvenar", "not a directory");
  auto d = Start();
  EXPECT_EQ(d->Wait(), 1);
  EXPECT_THAT(d->Err(), HasSubstr("level=ERROR msg=\"create db dir\" err="));
  EXPECT_FALSE(std::filesystem::exists(Socket()));
}

// A state directory that another user could have planted links in is not
// used: the daemon names it and stops before it opens anything there.
class StateDirTest : public DaemonTest {
 protected:
  void ExpectRefused(mode_t mode, uid_t owner, const std::string& reason) {
    const std::filesystem::path state = home_.path() / ".tolvenar";
    std::filesystem::create_directory(state);
    ASSERT_EQ(::chmod(state.c_str(), mode), 0);
    ASSERT_EQ(::chown(state.c_str(), owner, static_cast<gid_t>(-1)), 0);
    auto d = Start();
    EXPECT_EQ(d->Wait(), 1);
    EXPECT_THAT(d->Err(), HasSubstr("level=ERROR msg=\"create db dir\" err=\"bad owner or permissions on " +
                                    state.string() + ": " + reason + "\""));
    EXPECT_TRUE(std::filesystem::is_empty(state));
    EXPECT_FALSE(std::filesystem::exists(Socket()));
  }
};

TEST_F(StateDirTest, WritableByOthersIsRefused) {
  ExpectRefused(0777, ::geteuid(), "mode 0777 lets others write to it");
}

TEST_F(StateDirTest, OwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  ExpectRefused(0700, 65534, "owned by uid 65534, not by uid 0");
}

// A store path that someone turned into a link to a place of their choosing:
// the daemon refuses it and creates nothing there.
TEST_F(DaemonTest, LinkAtTheStorePathIsRefused) {
  const std::filesystem::path state = home_.path() / ".tolvenar";
  std::filesystem::create_directory(state);
  ::chmod(state.c_str(), 0700);
  std::filesystem::create_directory(home_.path() / "elsewhere");
  const std::filesystem::path target = home_.path() / "elsewhere" / "transfers.db";
  std::filesystem::create_symlink(target, state / "transfers.db");
  auto d = Start();
  EXPECT_EQ(d->Wait(), 1);
  EXPECT_THAT(d->Err(), HasSubstr("level=ERROR msg=\"open db\" err=\"transfer store file " +
                                  std::filesystem::canonical(state).string() + "/transfers.db is a symbolic link\""));
  EXPECT_TRUE(std::filesystem::is_empty(home_.path() / "elsewhere"));
  EXPECT_TRUE(std::filesystem::is_symlink(state / "transfers.db"));
  EXPECT_FALSE(std::filesystem::exists(Socket()));
}

TEST_F(DaemonTest, SecondDaemonOnTheSameStoreExitsBeforeTouchingSocketOrStore) {
  auto first = Start();
  ASSERT_TRUE(first->AwaitLog("msg=listening")) << first->Err();
  const std::string other = (home_.path() / "other.sock").string();
  DaemonProcess second(home_.path(), {"daemon", "--socket", other});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.Err(), HasSubstr("level=ERROR msg=\"another daemon is using the transfer store\" path="));
  EXPECT_THAT(second.Err(), Not(HasSubstr("open db")));
  EXPECT_FALSE(std::filesystem::exists(other));
  // The first one goes on as before.
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Call("daemon.ping", "{}"));
}

TEST_F(DaemonTest, RefusesRegularFileAtSocketPath) {
  home_.WriteFile("d.sock", "keep me");
  // Also shows that an upper-case level name is accepted.
  auto d = Start({"--log-level", "WARN"});
  EXPECT_EQ(d->Wait(), 1);
  EXPECT_THAT(d->Err(), HasSubstr("level=ERROR msg=listen err="));
  EXPECT_THAT(d->Err(), Not(HasSubstr("listening")));
  EXPECT_EQ(ReadFile(Socket()).value_or(""), "keep me");
}

TEST_F(DaemonTest, ReplacesStaleSocketOfEarlierRun) {
  {
    auto first = Start();
    ASSERT_TRUE(Connect());
    first->Signal(SIGKILL);
    EXPECT_EQ(first->Wait(), -1);
  }
  ASSERT_TRUE(std::filesystem::exists(Socket()));  // left behind by the killed daemon
  auto second = Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Call("daemon.ping", "{}"));
}

// Transfers against a real S3-protocol server.
class DaemonTransferTest : public DaemonTest {
 protected:
  void SetUp() override {
    auto moto = tv::testing::MotoServer::Shared();
    if (!moto) GTEST_SKIP() << "no S3 test server: " << moto.error().Message();
    endpoint_ = (*moto)->endpoint();
    bucket_ = "daemon-" + std::to_string(::getpid()) + "-" + std::to_string(++buckets_);
    ASSERT_TRUE((*moto)->CreateBucket(bucket_));
  }

  // A file of `size` bytes that differ from chunk to chunk.
  std::filesystem::path MakeFile(const std::string& name, size_t size) {
    std::string data(size, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      data[i] = static_cast<char>(x);
    }
    return home_.WriteFile(name, data);
  }

  nlohmann::json Creds() const { return {{"access_key", "test"}, {"secret_key", "test"}}; }

  std::string StartUpload(const std::string& id, const std::filesystem::path& file) {
    nlohmann::json req = {
        {"transfer_id", id},
        {"direction", "upload"},
        {"endpoint", endpoint_},
        {"bucket", bucket_},
        {"region", "us-east-1"},
        {"prefix", "up/"},
        {"backend", "s3"},
        {"credentials", Creds()},
        {"files", {{{"path", file.string()}, {"size", std::filesystem::file_size(file)}}}},
        {"chunk_size_mb", 1},
    };
    return req.dump();
  }

  std::string Stored(const std::string& key) const {
    storage::S3Client client({{"test", "test", ""}, "us-east-1", endpoint_, true});
    auto bytes = client.GetObjectBytes(Context::Background(), bucket_, key);
    return bytes ? *bytes : "<" + bytes.error().Message() + ">";
  }

  static auto EventFor(const std::string& type, const std::string& id) {
    return [type, id](const IpcMessage& m) { return m.env.type == type && m.Payload().value("transfer_id", "") == id; };
  }

  tv::testing::AnyPartSize any_part_size_;  // chunks of 1 MiB, in the daemon too
  static inline int buckets_ = 0;
  std::string endpoint_, bucket_;
};

TEST_F(DaemonTransferTest, UploadRunsToCompletion) {
  auto file = MakeFile("small.bin", 2 * 1024 * 1024 + 123);
  auto d = Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  auto accepted = c->Call("transfer.start", StartUpload("t-small", file));
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->env.type, "transfer.accepted") << accepted->Payload().dump();
  EXPECT_EQ(accepted->Payload().value("chunk_count", 0), 3);

  EXPECT_TRUE(c->AwaitEvent(EventFor("transfer.progress", "t-small"), 30s));
  auto done = c->AwaitEvent(EventFor("transfer.file_complete", "t-small"), 30s);
  ASSERT_TRUE(done);
  EXPECT_THAT(done->Payload().value("checksum", ""), ::testing::StartsWith("blake3:"));
  ASSERT_TRUE(c->AwaitEvent(EventFor("transfer.complete", "t-small"), 30s));
  EXPECT_TRUE(Stored("up/small.bin") == *ReadFile(file)) << "stored object differs";
}

TEST_F(DaemonTransferTest, ALocalPathWithANulIsRefusedAndNamesNoOtherFile) {
  // What the text before the NUL names: an existing file the client never
  // asked for.
  auto precious = home_.WriteFile("precious.txt", "keep me");
  const std::string with_nul = precious.string() + std::string("\0.download", 10);
  storage::S3Client s3({{"test", "test", ""}, "us-east-1", endpoint_, true});
  ASSERT_TRUE(s3.PutObject(Context::Background(), bucket_, "dl/obj", http::BodySource::FromView("object bytes")));

  auto d = Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  for (const std::string direction : {"download", "upload"}) {
    SCOPED_TRACE(direction);
    const std::string id = "t-nul-" + direction;
    nlohmann::json req = {
        {"transfer_id", id}, {"direction", direction}, {"endpoint", endpoint_},
        {"bucket", bucket_}, {"region", "us-east-1"},  {"prefix", direction == "download" ? "dl/" : "up/"},
        {"backend", "s3"},   {"credentials", Creds()}, {"files", {{{"path", with_nul}, {"size", 7}, {"name", "obj"}}}}};
    auto refused = c->Call("transfer.start", req.dump());
    ASSERT_TRUE(refused) << refused.error().Message();
    EXPECT_EQ(Code(*refused), "ERR_DAEMON_BUSY");
    EXPECT_EQ(refused->Payload().value("message", ""), "transfer " + id + ": files[0].path holds a NUL byte");
  }
  auto list = c->Call("transfer.list", "");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Payload(), nlohmann::json::parse(R"({"transfers":[]})"));
  EXPECT_EQ(ReadFile(precious).value_or("?"), "keep me");
  EXPECT_THAT(Stored("up/obj"), ::testing::StartsWith("<"));  // nothing was uploaded
}

// A console that sends its requests and quits at once: a cancel still
// aborts the open multipart upload on the store, and a start still starts.
// The sign-in in front holds the reader until the daemon has seen the client
// go, so that the two requests behind it are read after the hang-up, every
// time.
TEST_F(DaemonTransferTest, RequestsOfAClientThatClosesAtOnceAreCarriedOut) {
  auto file = MakeFile("big.bin", 40 * 1024 * 1024 + 7);
  storage::S3Client s3({{"test", "test", ""}, "us-east-1", endpoint_, true});
  const std::string object = "bytes of the object to download";
  ASSERT_TRUE(s3.PutObject(Context::Background(), bucket_, "dl/obj", http::BodySource::FromView(object)));
  tv::testing::FakeServer platform;
  auto d = Start({}, BrowserRunning("exit 0\n"));
  auto a = Connect();
  ASSERT_TRUE(a);
  auto accepted = a->Call("transfer.start", StartUpload("t-up", file));
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->env.type, "transfer.accepted") << accepted->Payload().dump();
  ASSERT_TRUE(a->AwaitEvent(EventFor("transfer.progress", "t-up"), 30s));
  ASSERT_TRUE(a->SendRequest("pause", "transfer.pause", R"({"transfer_id":"t-up"})"));
  ASSERT_TRUE(a->AwaitEvent(EventFor("transfer.paused", "t-up"), 30s)) << d->Err();
  auto open = s3.ListMultipartUploads(Context::Background(), bucket_, "up/");
  ASSERT_TRUE(open) << open.error().Message();
  ASSERT_EQ(open->size(), 1u) << "no upload left open by the pause";

  const nlohmann::json download = {
      {"transfer_id", "t-dl"},
      {"direction", "download"},
      {"endpoint", endpoint_},
      {"bucket", bucket_},
      {"region", "us-east-1"},
      {"prefix", "dl/"},
      {"backend", "s3"},
      {"credentials", Creds()},
      {"files", {{{"path", (home_.path() / "obj.out").string()}, {"size", 0}, {"name", "obj"}}}}};
  {
    auto b = Connect();
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->SendRequest("login", "auth.login", R"({"server_url":")" + platform.Url() + R"("})"));
    ASSERT_TRUE(b->SendRequest("cancel", "transfer.cancel", R"({"transfer_id":"t-up"})"));
    ASSERT_TRUE(b->SendRequest("start", "transfer.start", download.dump()));
  }  // b quits

  auto failed = a->AwaitEvent(EventFor("transfer.failed", "t-up"), 30s);
  ASSERT_TRUE(failed) << d->Err();
  EXPECT_EQ(failed->Payload().value("code", ""), "cancelled");
  open = s3.ListMultipartUploads(Context::Background(), bucket_, "up/");
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_TRUE(open->empty()) << "the cancel left its multipart upload open";
  ASSERT_TRUE(a->AwaitEvent(EventFor("transfer.complete", "t-dl"), 30s)) << "the start was dropped\n" << d->Err();
  EXPECT_EQ(ReadFile(home_.path() / "obj.out").value_or("<none>"), object);
  EXPECT_THAT(d->Err(), HasSubstr("msg=\"transfer started\" transfer_id=t-dl"));
}

TEST_F(DaemonTransferTest, KilledDaemonResumesTransferAsPaused) {
  auto file = MakeFile("big.bin", 40 * 1024 * 1024 + 7);
  {
    auto d = Start();
    auto c = Connect();
    ASSERT_TRUE(c);
    auto accepted = c->Call("transfer.start", StartUpload("t-big", file));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->env.type, "transfer.accepted") << accepted->Payload().dump();
    ASSERT_TRUE(c->AwaitEvent(EventFor("transfer.progress", "t-big"), 30s));
    d->Signal(SIGKILL);
    EXPECT_EQ(d->Wait(), -1);
    const auto seen = c->Events();
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), EventFor("transfer.complete", "t-big")))
        << "finished before the kill; make the file larger";
  }

  auto d = Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  auto list = c->Call("transfer.list", "{}");
  ASSERT_TRUE(list);
  nlohmann::json row;
  const nlohmann::json listed = list->Payload();
  for (const auto& t : listed["transfers"]) {
    if (t.value("transfer_id", "") == "t-big") row = t;
  }
  ASSERT_FALSE(row.is_null()) << listed.dump();
  EXPECT_EQ(row.value("status", ""), "paused");
  EXPECT_THAT(d->Err(), HasSubstr("transfer_id=t-big"));

  nlohmann::json resume = {{"transfer_id", "t-big"}, {"credentials", Creds()}};
  ASSERT_TRUE(c->SendRequest("r1", "transfer.resume", resume.dump()));
  ASSERT_TRUE(c->AwaitEvent(EventFor("transfer.complete", "t-big"), 120s));
  EXPECT_TRUE(c->NoReply("r1", 10ms));
  EXPECT_TRUE(Stored("up/big.bin") == *ReadFile(file)) << "stored object differs";

  c.reset();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

}  // namespace
}  // namespace tv::daemon
