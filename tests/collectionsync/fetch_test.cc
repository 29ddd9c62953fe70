// Verified, resumable downloads of one manifest entry, and verified writes
// of a stream, against the fake server on loopback.

#include "collectionsync/fetch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/version_record.h"
#include "support/fake_server.h"
#include "support/open_gate.h"
#include "support/temp_env.h"

namespace tv::collectionsync {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::RecordedRequest;
using tv::testing::TempDir;

namespace fs = std::filesystem;

std::string Sha(std::string_view data) { return crypto::ToHex(crypto::Sha256(data).value()); }

api::CacheManifestEntry EntryFor(const std::string& path, const std::string& body) {
  api::CacheManifestEntry e;
  e.entry_id = "e1";
  e.relative_path = path;
  e.size_bytes = static_cast<int64_t>(body.size());
  e.checksum = api::ManifestChecksum{"sha256", Sha(body)};
  return e;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& d : fs::directory_iterator(dir)) out.push_back(d.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Where the scratch files of the target `path` live, and their key.
const char kScratch[] = ".tolvenar/partial";
std::string Key(const std::string& path) { return Sha(path); }

// A blob server that honours "Range: bytes=N-" with a 206 (or ignores it
// with a 200), optionally cutting the first answer short.
struct Blob {
  std::string body;
  bool honour_range = true;
  std::optional<size_t> first_cut;
  std::string content_range_override;  // when set, sent on every 206

  void Serve(FakeServer& srv, const std::string& path) {
    auto served = std::make_shared<int>(0);
    srv.Handle("GET", path, [this, served](const RecordedRequest& req) {
      Answer a;
      std::string range = req.headers.Get("Range");
      size_t from = 0;
      if (honour_range && range.starts_with("bytes=")) from = std::stoul(range.substr(6));
      if (from > 0) {
        a.status = 206;
        a.body = body.substr(from);
        a.headers.Set("Content-Range", content_range_override.empty()
                                           ? "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                                 "/" + std::to_string(body.size())
                                           : content_range_override);
      } else {
        a.status = 200;
        a.body = body;
      }
      if ((*served)++ == 0 && first_cut) a.cut_off_after = first_cut;
      return a;
    });
  }
};

// A route that sends `body` up to `at` bytes and holds the rest back until
// released, at the latest when the object goes.
class HeldAnswer {
 public:
  HeldAnswer(FakeServer& srv, const std::string& path, const std::string& body, size_t at) {
    auto sent = sent_;
    std::shared_future<void> released = go_->get_future().share();
    srv.Route("GET", path, {Answer::Stream(200, "application/octet-stream", [=](const Answer::StreamWrite& w) {
                if (!w(body.substr(0, at))) return false;
                sent->set_value();
                if (released.wait_for(60s) != std::future_status::ready) return false;
                return w(body.substr(at));
              })});
  }
  ~HeldAnswer() { Release(); }
  // Whether the first part was sent within the deadline.
  bool AwaitSent() { return sent_future_.wait_for(60s) == std::future_status::ready; }
  void Release() {
    if (!released_) go_->set_value();
    released_ = true;
  }

 private:
  std::shared_ptr<std::promise<void>> sent_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> go_ = std::make_shared<std::promise<void>>();
  std::future<void> sent_future_ = sent_->get_future();
  bool released_ = false;
};

// The hold on `file` that another download of this program, whose records
// are `records`, takes while it writes the file in place.
FileRecord HeldBy(VersionRecords& records, const fs::path& file) {
  Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto held = records.Hold(dir.get(), file.filename().string(), file.string());
  EXPECT_TRUE(held && held->usable()) << (held ? "records not usable" : held.error().Message());
  return held ? *std::move(held) : FileRecord();
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.emplace(Root::OpenPath(dir_.path().string()).value()); }

  DownloadOutcome Get(const api::CacheManifestEntry& e, const std::string& path = "/blob",
                      const http::Client& client = http::DefaultClient()) {
    int64_t reported = 0;
    auto out = downloadAtomic(
        Context::Background(), *root_, client, srv_.Url() + path, [&](int64_t n) { reported += n; }, e, records_);
    EXPECT_EQ(reported, out.bytes);
    return out;
  }
  std::string Read(const std::string& rel) { return ReadFile(dir_.path() / rel).value_or("<missing>"); }
  // The scratch files, but for the directory's lock.
  std::vector<std::string> Scratch() {
    std::vector<std::string> out = Names(dir_.path() / kScratch);
    std::erase(out, "lock");
    return out;
  }

  TempDir dir_;
  TempDir records_dir_;
  VersionRecords records_{records_dir_.path()};
  FakeServer srv_;
  std::optional<Root> root_;
};

TEST_F(FetchTest, InterruptedDownloadResumesFromKeptBytesWithAMatchingRange) {
  Blob blob;
  blob.body = std::string(300000, 'a') + std::string(200000, 'b');
  blob.first_cut = 123456;
  blob.Serve(srv_, "/blob");
  auto e = EntryFor("d/f.bin", blob.body);

  auto first = Get(e);
  EXPECT_FALSE(first.status);
  EXPECT_EQ(first.bytes, 123456);
  const std::string key = Key("d/f.bin");
  EXPECT_THAT(Names(dir_.path() / "d"), ::testing::IsEmpty());
  EXPECT_THAT(Scratch(), ::testing::ElementsAre(key + ".identity", key + ".partial"));
  EXPECT_EQ(Read(std::string(kScratch) + "/" + key + ".identity"), "sha256:" + Sha(blob.body) + ":500000");
  EXPECT_EQ(fs::file_size(dir_.path() / kScratch / (key + ".partial")), 123456u);

  auto second = Get(e);
  ASSERT_TRUE(second.status) << second.status.error().Message();
  EXPECT_EQ(second.bytes, 500000 - 123456);
  EXPECT_EQ(srv_.RequestsTo("/blob").back().headers.Get("Range"), "bytes=123456-");
  EXPECT_EQ(Read("d/f.bin"), blob.body);
  EXPECT_THAT(Names(dir_.path() / "d"), ::testing::ElementsAre("f.bin"));
  EXPECT_THAT(Scratch(), ::testing::IsEmpty());
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "d/f.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& r : srv_.RequestsTo("/blob")) EXPECT_FALSE(r.headers.Has("Authorization"));
}

TEST_F(FetchTest, RangeIgnoredByTheServerStartsOverInTheSameAttempt) {
  Blob blob;
  blob.body = std::string(200000, 'x');
  blob.first_cut = 50000;
  blob.honour_range = false;
  blob.Serve(srv_, "/blob");
  auto e = EntryFor("f", blob.body);
  EXPECT_FALSE(Get(e).status);
  auto again = Get(e);
  ASSERT_TRUE(again.status) << again.status.error().Message();
  EXPECT_EQ(again.bytes, 200000);
  EXPECT_EQ(srv_.RequestsTo("/blob").back().headers.Get("Range"), "bytes=50000-");
  EXPECT_EQ(Read("f"), blob.body);
}

TEST_F(FetchTest, A206ThatDoesNotContinueTheKeptBytesIsRefusedAndTheNextAttemptStartsAfresh) {
  Blob blob;
  blob.body = std::string(100000, 'x') + std::string(100000, 'y');
  blob.first_cut = 40000;
  blob.content_range_override = "bytes 0-199999/200000";
  blob.Serve(srv_, "/blob");
  auto e = EntryFor("f", blob.body);
  EXPECT_FALSE(Get(e).status);
  auto wrong = Get(e);
  ASSERT_FALSE(wrong.status);
  EXPECT_THAT(wrong.status.error().Message(), HasSubstr("Content-Range"));
  EXPECT_FALSE(fs::exists(dir_.path() / "f"));
  auto fresh = Get(e);
  ASSERT_TRUE(fresh.status) << fresh.status.error().Message();
  EXPECT_FALSE(srv_.RequestsTo("/blob").back().headers.Has("Range"));
  EXPECT_EQ(Read("f"), blob.body);
}

TEST_F(FetchTest, ChangedIdentityDiscardsKeptBytes) {
  Blob blob;
  blob.body = std::string(100000, 'q');
  blob.first_cut = 30000;
  blob.Serve(srv_, "/blob");
  auto e = EntryFor("f", blob.body);
  EXPECT_FALSE(Get(e).status);
  srv_.Route("GET", "/other", {Answer::Status(200, "new content")});
  auto changed = EntryFor("f", "new content");
  ASSERT_TRUE(Get(changed, "/other").status);
  EXPECT_FALSE(srv_.RequestsTo("/other").back().headers.Has("Range"));
  EXPECT_EQ(Read("f"), "new content");
  EXPECT_THAT(Names(dir_.path()), ::testing::ElementsAre(".tolvenar", "f"));
  EXPECT_THAT(Scratch(), ::testing::IsEmpty());
}

TEST_F(FetchTest, WrongBodiesFailAndNeverReplaceTheTarget) {
  const std::string good = "the right bytes";
  struct Case {
    const char* name;
    std::string body;
    const char* error;
    bool kept;  // the bytes stay for the next attempt
  };
  const std::vector<Case> cases = {
      {"corrupt", "the wrong bytes", "checksum mismatch", false},
      {"short", "the right byte", "size mismatch: got 14 want 15", true},
      {"long", good + " and then some", "size mismatch: got 29 want 15", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : fs::directory_iterator(dir_.path())) fs::remove_all(d.path());
    dir_.WriteFile("f", "earlier file");
    srv_.Route("GET", "/bad", {Answer::Status(200, c.body)});
    auto out = Get(EntryFor("f", good), "/bad");
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().Message(), c.error);
    EXPECT_EQ(Read("f"), "earlier file");
    EXPECT_THAT(Names(dir_.path()), ::testing::ElementsAre(".tolvenar", "f"));
    const std::vector<std::string> kept = {Key("f") + ".identity", Key("f") + ".partial"};
    EXPECT_EQ(Scratch(), c.kept ? kept : std::vector<std::string>());
  }
  // The long body was cut at the expected size, so it is not resumed.
  srv_.Route("GET", "/good", {Answer::Status(200, good)});
  ASSERT_TRUE(Get(EntryFor("f", good), "/good").status);
  EXPECT_FALSE(srv_.RequestsTo("/good").back().headers.Has("Range"));
  EXPECT_EQ(Read("f"), good);
}

TEST_F(FetchTest, RefusedStatusesAndRedirects) {
  srv_.Route("GET", "/gone", {Answer::Status(404, "no")});
  auto gone = Get(EntryFor("f", "x"), "/gone");
  ASSERT_FALSE(gone.status);
  EXPECT_EQ(gone.status.error().Message(), "download HTTP 404");

  srv_.Route("GET", "/moved", {Answer::Redirect(302, srv_.Url() + "/blob")});
  srv_.Route("GET", "/blob", {Answer::Status(200, "x")});
  ASSERT_TRUE(Get(EntryFor("f", "x"), "/moved").status);
  srv_.Route("GET", "/elsewhere", {Answer::Redirect(302, "file:///etc/passwd")});
  EXPECT_FALSE(Get(EntryFor("g", "x"), "/elsewhere").status);
  EXPECT_FALSE(fs::exists(dir_.path() / "g"));
}

TEST_F(FetchTest, StalledTransferFailsAndKeepsItsBytes) {
  srv_.Route("GET", "/stall", {Answer::Hang()});
  const std::chrono::seconds before = http::StallLimit();
  http::SetStallLimit(std::chrono::seconds(1));
  auto out = Get(EntryFor("f", "x"), "/stall", http::Client(http::ClientOptions{.stall_guard = true}));
  http::SetStallLimit(before);
  ASSERT_FALSE(out.status);
  EXPECT_THAT(Names(dir_.path()), ::testing::ElementsAre(".tolvenar"));
  EXPECT_THAT(Scratch(), ::testing::ElementsAre(Key("f") + ".identity", Key("f") + ".partial"));
}

// A FIFO where the identity record belongs is not read, which would wait
// for a writer for ever: it is replaced like a record that does not match.
TEST_F(FetchTest, AFifoInPlaceOfTheIdentityRecordIsReplaced) {
  Blob blob;
  blob.body = "hello";
  blob.Serve(srv_, "/blob");
  fs::create_directories(dir_.path() / kScratch);
  const fs::path fifo = dir_.path() / kScratch / (Key("f.txt") + ".identity");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [&] { return Get(EntryFor("f.txt", blob.body)); });
  if (done.wait_for(60s) != std::future_status::ready) {
    // Let the blocked open return so that the test can end.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    done.wait();
    FAIL() << "the download waited on the FIFO";
  }
  DownloadOutcome out = done.get();
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(Read("f.txt"), "hello");
  EXPECT_THAT(Names(dir_.path()), ::testing::ElementsAre(".tolvenar", "f.txt"));
  EXPECT_THAT(Scratch(), ::testing::IsEmpty());
}

// A process killed during a download leaves its attempt's file. The next
// download of the entry takes it over when it holds more of the same file
// and removes it otherwise; a file that a live attempt still writes stays.
TEST_F(FetchTest, AnAttemptLeftByADeadProcessIsResumedOrRemoved) {
  Blob blob;
  blob.body = std::string(150000, 'a') + std::string(150000, 'b');
  blob.Serve(srv_, "/blob");
  const auto e = EntryFor("f", blob.body);
  const std::string key = Key("f");
  const std::string left = key + ".0b5e1bd4-4d0c-4a7e-9d3f-3c2d3f6f1a01";
  const std::string stale = key + ".6f2c8e1a-95b4-4c1e-8d7a-2b9e4f0c3d12";
  struct Case {
    const char* name;
    bool same_identity;
    bool live;  // its writer still holds it
    std::string range;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"taken over", true, false, "bytes=120000-", {}},
      {"another identity", false, false, "", {}},
      {"still written", true, true, "bytes=50000-", {left}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / ".tolvenar");
    dir_.WriteFile(std::string(kScratch) + "/" + key + ".identity",
                   c.same_identity ? "sha256:" + Sha(blob.body) + ":300000" : "sha256:00:300000");
    dir_.WriteFile(std::string(kScratch) + "/" + key + ".partial", blob.body.substr(0, 50000));
    dir_.WriteFile(std::string(kScratch) + "/" + left, blob.body.substr(0, 120000));
    dir_.WriteFile(std::string(kScratch) + "/" + stale, blob.body.substr(0, 10));
    const int held = ::open((dir_.path() / kScratch / left).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    if (c.live) {
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    auto out = Get(e);
    ::close(held);
    ASSERT_TRUE(out.status) << out.status.error().Message();
    EXPECT_EQ(srv_.RequestsTo("/blob").back().headers.Get("Range"), c.range);
    EXPECT_EQ(Read("f"), blob.body);
    EXPECT_EQ(Scratch(), c.after);
    if (!c.after.empty()) {
      EXPECT_EQ(Read(std::string(kScratch) + "/" + left), blob.body.substr(0, 120000));
    }
  }
}

// Earlier versions kept their scratch files beside the target. Marked as
// the sync's by their identity record, they are taken over (same identity)
// or removed (another one) once; what something of the sync claims, what a
// live attempt writes, and every such name without the record stay.
TEST_F(FetchTest, ScratchFilesOfEarlierVersionsAreTakenOverOnceOrLeftAlone) {
  Blob blob;
  blob.body = std::string(150000, 'a') + std::string(150000, 'b');
  blob.Serve(srv_, "/blob");
  const auto e = EntryFor("f", blob.body);
  const std::string left = "f.partial.0b5e1bd4-4d0c-4a7e-9d3f-3c2d3f6f1a01";
  const std::string stale = "f.partial.6f2c8e1a-95b4-4c1e-8d7a-2b9e4f0c3d12";
  const std::string same = "sha256:" + Sha(blob.body) + ":300000";
  struct Case {
    const char* name;
    std::string identity;  // the content of f.partial.identity; empty: none
    bool live;             // a writer still holds `left`
    std::string claimed;   // the path that an entry or record names
    std::string range;
    std::vector<std::string> after;  // beside f
  };
  const std::vector<Case> cases = {
      {"taken over", same, false, "", "bytes=120000-", {"f"}},
      {"another identity", "sha256:00:300000", false, "", "", {"f"}},
      {"still written", same, true, "", "bytes=50000-", {"f", left}},
      {"record claimed", same, false, "f.partial.identity", "", {"f", "f.partial", left, "f.partial.identity", stale}},
      {"attempt claimed", same, false, left, "bytes=50000-", {"f", left}},
      {"no record", "", false, "", "", {"f", "f.partial", left, stale}},
      {"not a record", "my notes", false, "", "", {"f", "f.partial", left, "f.partial.identity", stale}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : fs::directory_iterator(dir_.path())) fs::remove_all(d.path());
    if (!c.identity.empty()) dir_.WriteFile("f.partial.identity", c.identity);
    dir_.WriteFile("f.partial", blob.body.substr(0, 50000));
    dir_.WriteFile(left, blob.body.substr(0, 120000));
    dir_.WriteFile(stale, blob.body.substr(0, 10));
    const int held = ::open((dir_.path() / left).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    if (c.live) {
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    auto out = downloadAtomic(Context::Background(), *root_, http::DefaultClient(), srv_.Url() + "/blob", nullptr, e,
                              records_, [&](std::string_view path) { return !c.claimed.empty() && path == c.claimed; });
    ::close(held);
    ASSERT_TRUE(out.status) << out.status.error().Message();
    EXPECT_EQ(srv_.RequestsTo("/blob").back().headers.Get("Range"), c.range);
    EXPECT_EQ(Read("f"), blob.body);
    std::vector<std::string> beside = Names(dir_.path());
    std::erase(beside, ".tolvenar");
    std::vector<std::string> want = c.after;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(beside, want);
    for (const std::string& n : beside) {
      if (n == left) {
        EXPECT_EQ(Read(left), blob.body.substr(0, 120000));
      } else if (n == "f.partial") {
        EXPECT_EQ(Read(n), blob.body.substr(0, 50000));
      }
    }
    EXPECT_THAT(Scratch(), ::testing::IsEmpty());
  }
}

// A live attempt holds an exclusive lock on its file through a descriptor
// open for writing (which a byte-range lock, as flock is carried out on
// some network file systems, needs).
TEST_F(FetchTest, AnAttemptLocksItsFileThroughADescriptorOpenForWriting) {
  const std::string body = std::string(60000, 'y') + std::string(40000, 'z');
  std::future<DownloadOutcome> first;
  HeldAnswer slow(srv_, "/slow", body, 60000);  // released before `first` is waited for
  first = std::async(std::launch::async, [&] { return Get(EntryFor("f", body), "/slow"); });
  ASSERT_TRUE(slow.AwaitSent());
  // The descriptors of this process into the destination that hold an
  // exclusive flock, with their access modes.
  const std::string inside = fs::canonical(dir_.path()).string() + "/";
  std::vector<int> modes;
  for (const auto& d : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(d.path(), ec).string();
    if (ec || !target.starts_with(inside)) continue;
    const std::string info = ReadFile(fs::path("/proc/self/fdinfo") / d.path().filename()).value_or("");
    if (info.find("FLOCK") == std::string::npos || info.find("WRITE") == std::string::npos) continue;
    const size_t flags = info.find("flags:");
    ASSERT_NE(flags, std::string::npos);
    modes.push_back(static_cast<int>(std::stoul(info.substr(flags + 6), nullptr, 8) & O_ACCMODE));
  }
  EXPECT_THAT(modes, ::testing::ElementsAre(O_RDWR));
}

// Below a directory of the destination that is a mount point (of another
// file system, or a bind mount of the same one) the scratch files live on
// that mount, so that the final rename stays one rename.
TEST_F(FetchTest, BelowAMountPointTheScratchFilesLiveOnThatMount) {
  Blob blob;
  blob.body = std::string(120000, 'm') + std::string(80000, 'n');
  blob.first_cut = 80000;
  const auto e = EntryFor("m/sub/f", blob.body);
  for (bool bind : {false, true}) {
    SCOPED_TRACE(bind ? "bind mount" : "tmpfs");
    const fs::path mount_point = dir_.path() / "m";
    fs::create_directories(mount_point);
    fs::create_directories(dir_.path() / "elsewhere");
    const int rc = bind ? ::mount((dir_.path() / "elsewhere").c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr)
                        : ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=8m,mode=0755");
    if (rc != 0) GTEST_SKIP() << "mounting is not allowed here: " << std::strerror(errno);
    struct Unmount {
      fs::path at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    blob.Serve(srv_, "/blob");
    EXPECT_FALSE(Get(e).status);
    // Kept on the mount, under the key of the path below the mount point.
    EXPECT_EQ(fs::file_size(mount_point / ".tolvenar/partial" / (Key("sub/f") + ".partial")), 80000u);
    EXPECT_THAT(Scratch(), ::testing::IsEmpty());
    auto second = Get(e);
    ASSERT_TRUE(second.status) << second.status.error().Message();
    EXPECT_EQ(srv_.RequestsTo("/blob").back().headers.Get("Range"), "bytes=80000-");
    EXPECT_EQ(Read("m/sub/f"), blob.body);
    // Below the root, ".tolvenar" is a name that an entry may claim.
    srv_.Route("GET", "/g", {Answer::Status(200, "g")});
    auto claimed =
        downloadAtomic(Context::Background(), *root_, http::DefaultClient(), srv_.Url() + "/g", nullptr,
                       EntryFor("m/g", "g"), records_, [](std::string_view path) { return path == "m/.tolvenar"; });
    ASSERT_FALSE(claimed.status);
    EXPECT_EQ(claimed.status.error().Message(), "no scratch directory on the mount of m/g");
    EXPECT_FALSE(fs::exists(mount_point / "g"));
  }
}

// A second download of the same entry, as another process would run it,
// leaves the file of an attempt under way to its writer.
TEST_F(FetchTest, AnAttemptUnderWayIsLeftToItsWriter) {
  const std::string body = std::string(60000, 'y') + std::string(40000, 'z');
  const auto e = EntryFor("f", body);
  std::future<DownloadOutcome> first;
  HeldAnswer slow(srv_, "/slow", body, 60000);
  srv_.Route("GET", "/fast", {Answer::Status(200, body)});
  first = std::async(std::launch::async, [&] { return Get(e, "/slow"); });
  ASSERT_TRUE(slow.AwaitSent());
  auto second = Get(e, "/fast");
  slow.Release();
  ASSERT_TRUE(second.status) << second.status.error().Message();
  auto out = first.get();
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(Read("f"), body);
  EXPECT_THAT(Names(dir_.path()), ::testing::ElementsAre(".tolvenar", "f"));
  EXPECT_THAT(Scratch(), ::testing::IsEmpty());
}

// A file that another download writes in place while a verified file is
// ready for it is left to that download: replacing it would leave that
// writer's bytes in an unlinked file. The verified bytes are kept as those of
// an interrupted download, and once that one has ended the file is placed.
TEST_F(FetchTest, AFileAnotherDownloadIsWritingIsLeftToItUntilThatOneHasEnded) {
  Blob blob;
  blob.body = std::string(70000, 'v') + std::string(30000, 'w');
  blob.Serve(srv_, "/blob");
  const auto e = EntryFor("d/f.bin", blob.body);
  const fs::path target = dir_.WriteFile("d/f.bin", "written in place");
  const std::string key = Key("d/f.bin");
  VersionRecords another(records_dir_.path());
  {
    FileRecord other = HeldBy(another, target);
    auto refused = Get(e);
    ASSERT_FALSE(refused.status);
    EXPECT_EQ(refused.status.error().Message(),
              "another download is writing d/f.bin; run the sync again once that one has ended");
    EXPECT_NE(As<FileHeldError>(refused.status.error()), nullptr);
    EXPECT_EQ(Read("d/f.bin"), "written in place");
    EXPECT_THAT(Names(dir_.path() / "d"), ::testing::ElementsAre("f.bin"));
    EXPECT_THAT(Scratch(), ::testing::ElementsAre(key + ".identity", key + ".partial"));
    EXPECT_EQ(Read(std::string(kScratch) + "/" + key + ".partial"), blob.body);
  }
  auto placed = Get(e);
  ASSERT_TRUE(placed.status) << placed.status.error().Message();
  // Kept bytes are continued only while they fall short of the file: a
  // complete set is fetched again from the start, never with a range past
  // its end.
  EXPECT_FALSE(srv_.RequestsTo("/blob").back().headers.Has("Range"));
  EXPECT_EQ(Read("d/f.bin"), blob.body);
  EXPECT_THAT(Scratch(), ::testing::IsEmpty());
}

// The file a download placed is none that an earlier record describes: the
// mark of a managed transfer whose process ended while it held the file,
// which would let the transfer take whatever is there as its own, no longer
// counts.
TEST_F(FetchTest, PlacingAFileEmptiesItsRecord) {
  srv_.Route("GET", "/blob", {Answer::Status(200, "placed bytes")});
  const fs::path target = dir_.WriteFile("f", "a transfer's bytes");
  VersionRecords another(records_dir_.path());
  HeldBy(another, target).Mark("t1", 0, std::nullopt);
  ASSERT_TRUE(Get(EntryFor("f", "placed bytes")).status);
  ASSERT_EQ(Read("f"), "placed bytes");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_FALSE(HeldBy(another, target).LeftBy("t1", 0, FileState::Of(st)));
}

TEST(WriteVerified, WritesOnlyVerifiedContentAndLeavesNoTemporaryFile) {
  tv::testing::TempHome home;  // the download records
  TempDir dir;
  const std::string body = "layer bytes";
  auto reader = [](std::string data) {
    auto pos = std::make_shared<size_t>(0);
    return [data, pos](std::span<char> buf) -> Result<size_t> {
      size_t n = std::min(buf.size(), data.size() - *pos);
      std::copy_n(data.data() + *pos, n, buf.data());
      *pos += n;
      return n;
    };
  };
  const std::string dest = (dir.path() / "dest").string();
  auto sum = api::ManifestChecksum{"SHA256", Sha(body)};

  EXPECT_EQ(WriteVerified(dest, "a/b", reader(body), 11, std::nullopt).error().Message(),
            "verified checksum is required");
  EXPECT_FALSE(fs::exists(dest));

  EXPECT_EQ(WriteVerified(dest, "a/b", reader("other bytes"), 11, sum).error().Message(), "checksum mismatch");
  EXPECT_EQ(WriteVerified(dest, "a/b", reader(body), 12, sum).error().Message(), "size mismatch: got 11 want 12");
  EXPECT_TRUE(fs::is_empty(fs::path(dest) / "a"));

  ASSERT_TRUE(WriteVerified(dest, "a/b", reader(body), 0, sum));
  EXPECT_EQ(ReadFile(fs::path(dest) / "a/b").value(), body);
  EXPECT_FALSE(WriteVerified(dest, "../escape", reader(body), 0, sum));

  // A name up to the file system's limit: the temporary file's name is of
  // fixed length, whatever the target's.
  const std::string longest(255, 'n');
  ASSERT_TRUE(WriteVerified(dest, "a/" + longest, reader(body), 0, sum));
  EXPECT_EQ(ReadFile(fs::path(dest) / "a" / longest).value(), body);
  EXPECT_THAT(Names(fs::path(dest) / "a"), ::testing::ElementsAre("b", longest));
}

// A reader of `data`.
ReadFn ReaderOf(std::string data) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), data.size() - *pos);
    std::copy_n(data.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

// A file that another download writes in place is not replaced, and no
// temporary file stays; a file written has no record that counts.
TEST(WriteVerified, AFileAnotherDownloadIsWritingIsNotReplacedAndAWrittenOneHasNoRecord) {
  TempDir dir, records;
  const std::string body = "layer bytes";
  const auto sum = api::ManifestChecksum{"sha256", Sha(body)};
  const std::string dest = (dir.path() / "dest").string();
  const fs::path target = dir.WriteFile("dest/a/b", "written in place");
  VersionRecords another(records.path());
  {
    FileRecord other = HeldBy(another, target);
    other.Mark("t1", 0, std::nullopt);  // as a transfer whose process ended
    Status refused = WriteVerified(dest, "a/b", ReaderOf(body), 11, sum, records.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "another download is writing " + target.string() + "; try again once that one has ended");
    EXPECT_EQ(ReadFile(target).value_or("<missing>"), "written in place");
    EXPECT_THAT(Names(target.parent_path()), ::testing::ElementsAre("b"));
  }
  ASSERT_TRUE(WriteVerified(dest, "a/b", ReaderOf(body), 11, sum, records.path()));
  EXPECT_EQ(ReadFile(target).value_or("<missing>"), body);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_FALSE(HeldBy(another, target).LeftBy("t1", 0, FileState::Of(st)));
}

// A layer's temporary file put aside for a FIFO once its last bytes are
// written (the reader does it as it reports the end) fails the layer at
// once: its read back for the checksum opens no FIFO and waits on none.
TEST(WriteVerified, ATemporaryFileTurnedFifoIsNotWaitedOn) {
  TempDir dir;
  const std::string body = "layer bytes";
  const fs::path d = dir.path() / "dest" / "a";
  // A second name of the FIFO, by which a test that waits lets the wait go.
  const fs::path fifo = dir.path() / "fifo", handle = dir.path() / "fifo-handle";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::link(fifo.c_str(), handle.c_str()), 0);
  bool sent = false;
  auto reader = [&](std::span<char> buf) -> Result<size_t> {
    if (!sent) {
      sent = true;
      std::copy_n(body.data(), body.size(), buf.data());
      return body.size();
    }
    fs::path tmp;
    for (const auto& e : fs::directory_iterator(d)) tmp = e.path();  // the temporary file, alone there
    fs::rename(tmp, dir.path() / "aside");
    fs::rename(fifo, tmp);
    return size_t{0};
  };
  Status st;
  EXPECT_TRUE(tv::testing::EndsWithoutWaitingOn(handle, [&] {
    st = WriteVerified((dir.path() / "dest").string(), "a/b", reader, 11, api::ManifestChecksum{"sha256", Sha(body)});
  })) << "waited on the FIFO";
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("not a regular file"));
  EXPECT_FALSE(fs::exists(d / "b"));
  EXPECT_TRUE(fs::is_empty(d));
}

}  // namespace
}  // namespace tv::collectionsync
