// One download at a time writes a file, whichever kind writes it: the real
// daemon binary on a temporary socket and the real `tolvenar download`,
// sharing one home (and so the records that lock a file), a scripted
// platform, and a fake object store whose held answers order the two; onto
// an ext4 and an exFAT image of their own.

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/blake3.h"
#include "core/files.h"
#include "daemon/daemon_child.h"
#include "daemon/platform_fixtures.h"
#include "support/fake_s3.h"
#include "support/fake_server.h"
#include "support/folding_mount.h"
#include "support/ipc_client.h"
#include "support/run_process.h"
#include "support/temp_env.h"

namespace tv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tv::testing::Answer;
using tv::testing::FakeS3;
using tv::testing::FakeS3Fault;
using tv::testing::FakeServer;
using tv::testing::FoldingMount;
using tv::testing::IpcClient;
using tv::testing::IpcMessage;
using tv::testing::RunResult;

constexpr const char* kBucket = "one-writer";
constexpr const char* kFile = "big.bin";  // every asset's one file
constexpr int64_t kChunk = 1 << 20;       // chunk_size_mb 1
// The ranges of one file that a run of the daemon has in flight at once.
constexpr int kInFlight = 10;
constexpr auto kDeadline = 60s;

// Bytes that differ from offset to offset, so that a misplaced range shows.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

// The objects: A of four chunks, B of two, and a long A of more chunks
// than a run has in flight.
const std::string& BytesA() {
  static const auto* bytes = new std::string(Pattern((3 << 20) + 4321, 1));
  return *bytes;
}
const std::string& BytesB() {
  static const auto* bytes = new std::string(Pattern((1 << 20) + 777, 7));
  return *bytes;
}
const std::string& LongA() {
  static const auto* bytes = new std::string(Pattern((12 << 20) + 4321, 13));
  return *bytes;
}

int Chunks(const std::string& bytes) { return static_cast<int>((bytes.size() + kChunk - 1) / kChunk); }

// The Range header of every chunk of an object of `size` bytes.
std::set<std::string> AllRanges(int64_t size) {
  std::set<std::string> ranges;
  for (int64_t from = 0; from < size; from += kChunk) {
    ranges.insert("bytes=" + std::to_string(from) + "-" + std::to_string(std::min(from + kChunk, size) - 1));
  }
  return ranges;
}

// Whether `file` holds exactly `want`; where not, its size and the first
// offset that differs (never the bytes themselves).
::testing::AssertionResult Holds(const std::string& file, const std::string& want) {
  auto got = ReadFile(file);
  if (!got) return ::testing::AssertionFailure() << got.error().Message();
  if (*got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got->size() && at < want.size() && (*got)[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << file << " (" << got->size() << " bytes) is not its object (" << want.size()
                                       << " bytes) from offset " << at << " on";
}

// What the file holds now, or nothing where it is missing.
std::optional<std::string> Now(const std::string& file) {
  auto got = ReadFile(file);
  return got ? std::optional<std::string>(std::move(*got)) : std::nullopt;
}

std::string DaemonRefusal(const std::string& file) {
  return "another download is writing " + file + "; resume this download once that one has ended";
}
std::string CommandRefusal(const std::string& file) {
  return std::string("download ") + kFile + ": another download is writing " + file +
         "; run this download again once that one has ended";
}

// Lets go of every answer the store holds when a case ends, however it
// ends, so that no download waits on it.
struct ReleaseAtEnd {
  FakeS3& s3;
  ~ReleaseAtEnd() {
    s3.ClearFaults();
    s3.ReleaseHeld();
  }
};

// Who writes a file.
enum class Writer { kDaemon, kCommand };

// One mounted disk, one daemon signed in to one scripted platform, in one
// home that `tolvenar download` runs in too. Each case brings a store of its
// own (so that its held answers are its own) and its own assets and folder.
class OneWriterTest : public ::testing::TestWithParam<FoldingMount::Kind> {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<FoldingMount>(home_.path(), GetParam());
    TV_SKIP_UNLESS_MOUNTED(*disk_);
    platform_.Handle("POST", "/api/transfers/", [sessions = sessions_](const tv::testing::RecordedRequest& r) {
      std::lock_guard<std::mutex> g(sessions->mu);
      auto it = sessions->by_content.find(nlohmann::json::parse(r.body).value("content_id", ""));
      return it == sessions->by_content.end() ? Answer::Json(404, "{}") : Answer::Json(201, it->second);
    });
    signed_in_ = SignedInTo(platform_);
    daemon_ = std::make_unique<Daemon>(home_.path(), Socket(), signed_in_);
    auto client = IpcClient::Connect(Socket());
    ASSERT_TRUE(client) << client.error().Message() << daemon_->Log();
    client_ = std::move(*client);
  }

  std::string Socket() const { return (home_.path() / "d.sock").string(); }
  fs::path Dest(const std::string& name) const { return disk_->path() / name; }

  // Asset `id`, whose content version "C-<id>" is one file kFile of
  // `bytes`, stored in `s3` under "obj/<id>/"; its download session is
  // "tr-<id>", which the command reports its progress to.
  void Asset(FakeS3& s3, const std::string& id, const std::string& bytes) {
    s3.PutObject(kBucket, "obj/" + id + "/" + kFile, bytes);
    platform_.Route("GET", "/api/assets/" + id + "/content/",
                    {Answer::Json(200, R"([{"id":"C-)" + id + R"(","status":"available","files":[]}])")});
    platform_.Route("PATCH", "/api/transfers/tr-" + id + "/", {Answer::Json(200, "{}")});
    platform_.Route("POST", "/api/transfers/tr-" + id + "/complete/", {Answer::Json(200, R"({"status":"complete"})")});
    nlohmann::json files = nlohmann::json::array({{{"filename", kFile}, {"size", bytes.size()}}});
    std::lock_guard<std::mutex> g(sessions_->mu);
    sessions_->by_content["C-" + id] = SessionJSON({"tr-" + id, s3.endpoint(), kBucket, "obj/" + id + "/", files});
  }

  // Asks the daemon for asset `id` into `dest`; `file` is the path its
  // acceptance gives the file.
  void Start(const std::string& id, const fs::path& dest, std::string* file) {
    nlohmann::json req = {{"asset_id", id}, {"dest_dir", dest.string()}, {"chunk_size_mb", 1}};
    auto accepted = client_->Call("asset.download", req.dump(), kDeadline);
    ASSERT_TRUE(accepted) << accepted.error().Message() << daemon_->Log();
    ASSERT_EQ(accepted->env.type, "asset.download_accepted") << accepted->text;
    ASSERT_EQ(accepted->Payload()["transfer_id"], "tr-" + id);
    *file = accepted->Payload()["files"][0].value("local_path", "");
  }

  // The next end of asset id's transfer, of whichever kind.
  Result<IpcMessage> EndOf(const std::string& id) {
    return client_->AwaitEvent(
        [transfer = "tr-" + id](const IpcMessage& m) {
          const std::string& t = m.env.type;
          return (t == "asset.download_complete" || t == "asset.download_failed" || t == "transfer.complete" ||
                  t == "transfer.failed") &&
                 m.Payload().value("transfer_id", "") == transfer;
        },
        kDeadline);
  }

  void Pause(const std::string& id) {
    const std::string request = "pause-" + id;
    ASSERT_TRUE(client_->SendRequest(request, "transfer.pause", nlohmann::json{{"transfer_id", "tr-" + id}}.dump()));
    // The requests of one connection run in turn: this answer comes once
    // the pause has been taken (a refused one has been answered by then).
    auto pong = client_->Call("daemon.ping", "{}", kDeadline);
    ASSERT_TRUE(pong) << pong.error().Message() << daemon_->Log();
    ASSERT_TRUE(client_->NoReply(request, 1ms)) << "the pause was refused";
  }

  // Asks for asset id (LongA) into `dest` and pauses it once part of it is
  // stored: with every range in flight held, the run hands out no more
  // until one ends, so the pause meets it there and those ranges are
  // stored. `stored`: the bytes the paused transfer holds.
  void StartAndPause(FakeS3& s3, const std::string& id, const fs::path& dest, int64_t* stored) {
    s3.AddFault(HoldGets(kInFlight));
    std::string local;
    ASSERT_NO_FATAL_FAILURE(Start(id, dest, &local));
    ASSERT_EQ(local, (dest / kFile).string());
    ASSERT_TRUE(s3.AwaitHeld(kInFlight, kDeadline)) << daemon_->Log();
    ASSERT_NO_FATAL_FAILURE(Pause(id));
    s3.ReleaseHeld();
    auto paused = client_->AwaitEvent(
        [&](const IpcMessage& m) {
          return m.env.type == "transfer.paused" && m.Payload().value("transfer_id", "") == "tr-" + id;
        },
        kDeadline);
    ASSERT_TRUE(paused) << paused.error().Message() << daemon_->Log();
    *stored = paused->Payload().value("bytes_done", int64_t{0});
    ASSERT_GT(*stored, 0) << paused->text;
    ASSERT_LT(*stored, static_cast<int64_t>(LongA().size())) << paused->text;
  }

  void Resume(const std::string& id) {
    nlohmann::json req = {{"transfer_id", "tr-" + id},
                          {"credentials", {{"access_key", "testing"}, {"secret_key", "testing"}}}};
    ASSERT_TRUE(client_->SendRequest("resume-" + id, "transfer.resume", req.dump()));
  }

  // `tolvenar download` of asset `id` into `dest`, in the daemon's home and
  // signed in as it is; XDG_STATE_HOME is the same in both, inherited.
  std::future<Result<RunResult>> Command(const std::string& id, const fs::path& dest) const {
    tv::testing::RunOptions options;
    options.env = {{"HOME", home_.path().string()},
                   {"XDG_CONFIG_HOME", (home_.path() / ".config").string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string()},
                   {"TOLVENAR_CREDENTIALS_JSON", signed_in_},
                   {"TOLVENAR_SERVER", std::nullopt},
                   {"TOLVENAR_CLIENT_ID", std::nullopt}};
    options.timeout = 2 * kDeadline;
    std::vector<std::string> argv{TV_BINARY_PATH, "download", "--asset", id, "--output", dest.string()};
    return std::async(std::launch::async, [argv, options] { return tv::testing::RunProcess(argv, options); });
  }
  void RunCommand(const std::string& id, const fs::path& dest, RunResult* out) const {
    auto running = Command(id, dest);
    ASSERT_EQ(running.wait_for(3 * kDeadline), std::future_status::ready);
    auto run = running.get();
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_FALSE(run->timed_out) << run->err;
    *out = *run;
  }

  // Whether the last file asset id's transfer reported complete was
  // reported with the checksum of `bytes`.
  ::testing::AssertionResult Reported(const std::string& id, const std::string& bytes) const {
    std::optional<std::string> sum;
    for (const IpcMessage& m : client_->Events()) {
      if (m.env.type == "transfer.file_complete" && m.Payload().value("transfer_id", "") == "tr-" + id) {
        sum = m.Payload().value("checksum", "");
      }
    }
    const std::string want = "blake3:" + Blake3Hex(bytes);
    if (!sum) return ::testing::AssertionFailure() << "tr-" << id << " reported no file complete";
    if (*sum != want) {
      return ::testing::AssertionFailure()
             << "tr-" << id << " reported its file as " << *sum << ", its object is " << want;
    }
    return ::testing::AssertionSuccess();
  }

  // Asset id downloaded into `dest` by `writer`, to its end, which must
  // leave kFile holding `bytes` exactly.
  void DownloadToItsEnd(Writer writer, const std::string& id, const fs::path& dest, const std::string& bytes) {
    if (writer == Writer::kDaemon) {
      std::string file;
      ASSERT_NO_FATAL_FAILURE(Start(id, dest, &file));
      auto end = EndOf(id);
      ASSERT_TRUE(end) << end.error().Message() << daemon_->Log();
      ASSERT_EQ(end->env.type, "asset.download_complete") << end->text;
      EXPECT_TRUE(Reported(id, bytes));
    } else {
      RunResult run;
      ASSERT_NO_FATAL_FAILURE(RunCommand(id, dest, &run));
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_THAT(run.out, HasSubstr("Done."));
    }
    ASSERT_TRUE(Holds((dest / kFile).string(), bytes));
  }

  static size_t Gets(const FakeS3& s3, const std::string& id) { return RangesOf(s3, id).size(); }
  // The Range of every GetObject of asset id's object since the requests
  // were last cleared, one entry for each request.
  static std::multiset<std::string> RangesOf(const FakeS3& s3, const std::string& id) {
    const std::string target = "/" + std::string(kBucket) + "/obj/" + id + "/" + kFile;
    std::multiset<std::string> ranges;
    for (const auto& r : s3.Requests()) {
      if (r.op == "GetObject" && r.target.substr(0, r.target.find('?')) == target) ranges.insert(r.Header("Range"));
    }
    return ranges;
  }

  static FakeS3Fault HoldGets(int n) { return FakeS3Fault::Of(FakeS3Fault::Kind::kHoldUntilReleased, "GetObject", n); }
  // The store's keys are those of every session and resume; it serves
  // every range a run has in flight at once, held ones too.
  static tv::testing::FakeS3Options Store() {
    return {.access_key = "testing", .secret_key = "testing", .session_token = "", .threads = 4 * kInFlight};
  }

  // Declared in the order they are needed: the daemon, which holds files
  // of the disk open, ends before the disk is unmounted.
  tv::testing::TempDir home_;
  FakeServer platform_;
  struct Sessions {
    std::mutex mu;
    std::map<std::string, std::string> by_content;  // content id -> session
  };
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  std::string signed_in_;
  std::unique_ptr<FoldingMount> disk_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<IpcClient> client_;
};

// Two console downloads into one folder at once: while A's transfer holds
// the file (every range of it held by the store), B's fails at once naming
// the file, before it asks for a byte or writes one; A then completes with
// its own bytes, and B, resumed once A has ended, overwrites them with its
// own. Whichever of the two transfer ids sorts first.
TEST_P(OneWriterTest, TwoDaemonDownloadsOfOneFileTakeTurns) {
  struct Case {
    std::string holder, other;  // asset ids
  };
  for (const Case& c : {Case{"a-1", "a-2"}, Case{"b-2", "b-1"}}) {
    SCOPED_TRACE(c.holder + " holds the file, " + c.other + " comes second");
    [&] {
      FakeS3 s3(Store());
      s3.CreateBucket(kBucket);
      ReleaseAtEnd release{s3};
      Asset(s3, c.holder, BytesA());
      Asset(s3, c.other, BytesB());
      const fs::path dest = Dest(c.holder);

      s3.AddFault(HoldGets(Chunks(BytesA())));
      std::string file;
      ASSERT_NO_FATAL_FAILURE(Start(c.holder, dest, &file));
      ASSERT_EQ(file, (dest / kFile).string());
      ASSERT_TRUE(s3.AwaitHeld(Chunks(BytesA()), kDeadline)) << daemon_->Log();
      const std::optional<std::string> before = Now(file);

      std::string second;
      ASSERT_NO_FATAL_FAILURE(Start(c.other, dest, &second));
      EXPECT_EQ(second, file);
      auto refused = EndOf(c.other);
      ASSERT_TRUE(refused) << refused.error().Message() << daemon_->Log();
      ASSERT_EQ(refused->env.type, "asset.download_failed") << refused->text;
      EXPECT_EQ(refused->Payload().value("code", ""), "storage_error");
      EXPECT_EQ(refused->Payload().value("message", ""), DaemonRefusal(file));
      EXPECT_EQ(Gets(s3, c.other), 0u) << "the refused download asked for its object";
      EXPECT_TRUE(Now(file) == before) << "the refused download changed the file";

      s3.ReleaseHeld();
      auto kept = EndOf(c.holder);
      ASSERT_TRUE(kept) << kept.error().Message() << daemon_->Log();
      EXPECT_EQ(kept->env.type, "asset.download_complete") << kept->text;
      EXPECT_TRUE(Holds(file, BytesA()));
      EXPECT_TRUE(Reported(c.holder, BytesA()));

      ASSERT_NO_FATAL_FAILURE(Resume(c.other));
      auto again = EndOf(c.other);
      ASSERT_TRUE(again) << again.error().Message() << daemon_->Log();
      EXPECT_EQ(again->env.type, "transfer.complete") << again->text;
      EXPECT_TRUE(Holds(file, BytesB()));
      EXPECT_TRUE(Reported(c.other, BytesB()));
    }();
  }
}

// A console download and `tolvenar download` into one folder at once,
// either holding the file first (its store answers held): the other is
// refused naming the file (the command exits 1, the transfer fails) and
// leaves it as it was; the first, let go, ends with its own bytes in it.
TEST_P(OneWriterTest, TheDaemonAndTheCommandTakeTurnsAtOneFile) {
  for (const Writer holder : {Writer::kDaemon, Writer::kCommand}) {
    const std::string name = holder == Writer::kDaemon ? "daemon-first" : "command-first";
    SCOPED_TRACE(name);
    [&] {
      FakeS3 s3(Store());
      s3.CreateBucket(kBucket);
      ReleaseAtEnd release{s3};
      const std::string a = name + "-a", b = name + "-b";
      Asset(s3, a, BytesA());
      Asset(s3, b, BytesB());
      const fs::path dest = Dest(name);
      const std::string file = (dest / kFile).string();

      if (holder == Writer::kDaemon) {
        s3.AddFault(HoldGets(Chunks(BytesA())));
        std::string local;
        ASSERT_NO_FATAL_FAILURE(Start(a, dest, &local));
        ASSERT_EQ(local, file);
        ASSERT_TRUE(s3.AwaitHeld(Chunks(BytesA()), kDeadline)) << daemon_->Log();
        const std::optional<std::string> before = Now(file);

        RunResult refused;
        ASSERT_NO_FATAL_FAILURE(RunCommand(b, dest, &refused));
        EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
        EXPECT_THAT(refused.err, HasSubstr(CommandRefusal(file)));
        EXPECT_EQ(Gets(s3, b), 0u) << "the refused command asked for its object";
        EXPECT_TRUE(Now(file) == before) << "the refused command changed the file";

        s3.ReleaseHeld();
        auto done = EndOf(a);
        ASSERT_TRUE(done) << done.error().Message() << daemon_->Log();
        EXPECT_EQ(done->env.type, "asset.download_complete") << done->text;
        EXPECT_TRUE(Holds(file, BytesA()));
        EXPECT_TRUE(Reported(a, BytesA()));
        return;
      }

      s3.AddFault(HoldGets(1));
      auto running = Command(a, dest);
      ReleaseAtEnd answered{s3};  // before the command is waited for
      ASSERT_TRUE(s3.AwaitHeld(1, kDeadline));
      const std::optional<std::string> before = Now(file);

      std::string local;
      ASSERT_NO_FATAL_FAILURE(Start(b, dest, &local));
      EXPECT_EQ(local, file);
      auto refused = EndOf(b);
      ASSERT_TRUE(refused) << refused.error().Message() << daemon_->Log();
      ASSERT_EQ(refused->env.type, "asset.download_failed") << refused->text;
      EXPECT_EQ(refused->Payload().value("code", ""), "storage_error");
      EXPECT_EQ(refused->Payload().value("message", ""), DaemonRefusal(file));
      EXPECT_EQ(Gets(s3, b), 0u) << "the refused download asked for its object";
      EXPECT_TRUE(Now(file) == before) << "the refused download changed the file";

      s3.ReleaseHeld();
      ASSERT_EQ(running.wait_for(3 * kDeadline), std::future_status::ready);
      auto run = running.get();
      ASSERT_TRUE(run) << run.error().Message();
      EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
      EXPECT_THAT(run->out, HasSubstr("Done."));
      EXPECT_TRUE(Holds(file, BytesA()));
    }();
  }
}

// A transfer paused with part of its file written, which another download
// (the command, or another console download) then writes whole: resumed,
// it finds the file changed and fetches every range of it again, from byte
// 0, instead of keeping the ranges it had stored; it ends with its own
// bytes in the file and reports them.
TEST_P(OneWriterTest, APausedDownloadWhoseFileAnotherWroteFetchesItWholeAgain) {
  for (const Writer writer : {Writer::kCommand, Writer::kDaemon}) {
    const std::string name = writer == Writer::kCommand ? "by-command" : "by-daemon";
    SCOPED_TRACE(name);
    [&] {
      FakeS3 s3(Store());
      s3.CreateBucket(kBucket);
      ReleaseAtEnd release{s3};
      const std::string a = name + "-a", b = name + "-b";
      Asset(s3, a, LongA());
      Asset(s3, b, BytesB());
      const fs::path dest = Dest(name);
      const std::string file = (dest / kFile).string();
      ASSERT_GT(Chunks(LongA()), kInFlight);

      int64_t stored = 0;
      ASSERT_NO_FATAL_FAILURE(StartAndPause(s3, a, dest, &stored));

      ASSERT_NO_FATAL_FAILURE(DownloadToItsEnd(writer, b, dest, BytesB()));

      s3.ClearRequests();
      ASSERT_NO_FATAL_FAILURE(Resume(a));
      auto end = EndOf(a);
      ASSERT_TRUE(end) << end.error().Message() << daemon_->Log();
      EXPECT_EQ(end->env.type, "asset.download_complete") << end->text;
      EXPECT_TRUE(Holds(file, LongA()));
      EXPECT_TRUE(Reported(a, LongA()));
      const std::multiset<std::string> fetched = RangesOf(s3, a);
      EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()), AllRanges(LongA().size()));
    }();
  }
}

// A transfer that the daemon's end (a crash: SIGKILL) stopped while it held
// its file, with part of it stored, is taken over by the next daemon: where
// `tolvenar download` wrote the file meanwhile, the resumed transfer fetches
// every range again and ends with its own bytes; where nothing did (the
// control), it keeps the ranges it had stored and fetches only the rest.
TEST_P(OneWriterTest, ATransferTheDaemonsEndStoppedFetchesItsFileAgainOnlyWhereAnotherWroteIt) {
  for (const bool written : {true, false}) {
    const std::string name = written ? "written" : "untouched";
    SCOPED_TRACE(name);
    [&] {
      FakeS3 s3(Store());
      s3.CreateBucket(kBucket);
      ReleaseAtEnd release{s3};
      const std::string a = name + "-a", b = name + "-b";
      Asset(s3, a, LongA());
      Asset(s3, b, BytesB());
      const fs::path dest = Dest(name);
      const std::string file = (dest / kFile).string();

      // The first ranges stored through a pause, then the rest held while
      // the resumed run holds the file, and the daemon killed there.
      int64_t stored = 0;
      ASSERT_NO_FATAL_FAILURE(StartAndPause(s3, a, dest, &stored));
      const int rest = Chunks(LongA()) - static_cast<int>(stored / kChunk);
      s3.AddFault(HoldGets(rest));
      ASSERT_NO_FATAL_FAILURE(Resume(a));
      ASSERT_TRUE(s3.AwaitHeld(rest, kDeadline)) << daemon_->Log();
      client_.reset();
      daemon_->Kill();
      s3.ClearFaults();
      s3.ReleaseHeld();

      if (written) ASSERT_NO_FATAL_FAILURE(DownloadToItsEnd(Writer::kCommand, b, dest, BytesB()));
      daemon_ = std::make_unique<Daemon>(home_.path(), Socket(), signed_in_);
      auto client = IpcClient::Connect(Socket());
      ASSERT_TRUE(client) << client.error().Message() << daemon_->Log();
      client_ = std::move(*client);
      s3.ClearRequests();
      ASSERT_NO_FATAL_FAILURE(Resume(a));
      auto end = EndOf(a);
      ASSERT_TRUE(end) << end.error().Message() << daemon_->Log();
      EXPECT_EQ(end->env.type, "transfer.complete") << end->text;
      EXPECT_TRUE(Holds(file, LongA()));
      EXPECT_TRUE(Reported(a, LongA()));
      const std::multiset<std::string> fetched = RangesOf(s3, a);
      if (written) {
        EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()), AllRanges(LongA().size()));
      } else {
        std::multiset<std::string> missing;
        for (int64_t from = (Chunks(LongA()) - rest) * kChunk; from < static_cast<int64_t>(LongA().size());
             from += kChunk) {
          missing.insert("bytes=" + std::to_string(from) + "-" +
                         std::to_string(std::min<int64_t>(from + kChunk, LongA().size()) - 1));
        }
        EXPECT_EQ(fetched, missing) << "the ranges stored before the daemon ended were fetched again";
      }
    }();
  }
}

// The control: a download started once the other has ended overwrites the
// file, whichever kinds the two are, and leaves its own bytes there.
TEST_P(OneWriterTest, ADownloadStartedAfterAnotherEndedOverwritesIt) {
  struct Case {
    std::string name;
    Writer first, second;
  };
  for (const Case& c : {Case{"daemon-daemon", Writer::kDaemon, Writer::kDaemon},
                        Case{"daemon-command", Writer::kDaemon, Writer::kCommand},
                        Case{"command-daemon", Writer::kCommand, Writer::kDaemon}}) {
    SCOPED_TRACE(c.name);
    [&] {
      FakeS3 s3(Store());
      s3.CreateBucket(kBucket);
      const std::string a = c.name + "-a", b = c.name + "-b";
      Asset(s3, a, BytesA());
      Asset(s3, b, BytesB());
      const fs::path dest = Dest(c.name);
      ASSERT_NO_FATAL_FAILURE(DownloadToItsEnd(c.first, a, dest, BytesA()));
      ASSERT_NO_FATAL_FAILURE(DownloadToItsEnd(c.second, b, dest, BytesB()));
    }();
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, OneWriterTest, ::testing::Values(FoldingMount::Kind::kExt4, FoldingMount::Kind::kExfat),
                         [](const ::testing::TestParamInfo<FoldingMount::Kind>& info) {
                           return std::string(FoldingMount::Name(info.param));
                         });

}  // namespace
}  // namespace tv::daemon
