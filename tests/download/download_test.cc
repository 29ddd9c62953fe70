#include "download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/blake3.h"
#include "core/crypto.h"
#include "core/files.h"
#include "storage/backend.h"
#include "storage/s3_client.h"
#include "storage/s3_error.h"
#include "support/fake_s3.h"
#include "support/folding_mount.h"
#include "support/gated_output.h"
#include "support/moto_server.h"
#include "support/temp_env.h"
#include "support/test_data.h"

namespace tv::download {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tv::testing::FakeS3;
using tv::testing::FakeS3Fault;
using tv::testing::GatedOutput;
using tv::testing::MotoServer;
using tv::testing::TempDir;

const std::string kObject = "0123456789";

api::FileEntry Entry(std::string name, int64_t size) { return {std::move(name), size, "", "", ""}; }

api::DownloadSession Session(const std::string& endpoint, const std::string& access, const std::string& secret,
                             const std::string& bucket, const std::string& prefix, std::vector<api::FileEntry> files) {
  api::DownloadSession s;
  s.credentials = {access, secret, "", "", bucket};  // empty region: us-east-1
  s.endpoint = endpoint;
  s.prefix = prefix;
  s.files = std::move(files);
  return s;
}

std::string Padded(const std::string& name) { return name + std::string(40 - name.size(), ' '); }

int Mode(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

std::string ReadAll(ObjectStream& s) {
  std::string out;
  char buf[7];
  for (;;) {
    auto n = s.Read(buf);
    EXPECT_TRUE(n) << n.error().Message();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(HumanSizeTest, Table) {
  struct Case {
    int64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},     {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {5368709120, "5.0 GB"}, {INT64_MAX, "8.0 EB"}};
  for (const Case& c : cases) EXPECT_EQ(HumanSize(c.bytes), c.text) << c.bytes;
}

// Writes `content` over the file at `path` from its start (creating it and
// its parents), as another program would: the file keeps its inode.
void WriteAt(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  ASSERT_TRUE(f.flush());
}

// The BLAKE3 checksum of `data` as a session's entry carries it.
std::string Blake3Of(std::string_view data) { return "blake3:" + Blake3Hex(data); }

// What an earlier run left of a row's file.
enum class Prior {
  kNone,        // nothing
  kRecorded,    // an earlier run that ended when it had written `local`
  kUnrecorded,  // `local` as it stands, with no record (as an earlier release left it)
};

// One row of the skip/resume/restart table. The object holds kObject.
struct Row {
  const char* name;
  Prior prior;
  const char* local;
  int64_t declared;
  std::string checksum;
  std::string line;  // the first output line
  int64_t bytes;     // reported
  // The requests of the run: "HeadObject", or "GetObject <range>" and
  // " pinned" when it carries If-Match with the object's ETag.
  std::vector<std::string> requests;
};

std::vector<Row> Rows() {
  const std::string sum = Blake3Of(kObject);
  const std::string fresh = "GetObject bytes=0-9";
  return {
      {"done.bin",
       Prior::kRecorded,
       "0123456789",
       10,
       "",
       "  skip     " + Padded("done.bin") + " (already complete)\n",
       0,
       {"HeadObject"}},
      {"part.bin",
       Prior::kRecorded,
       "01234",
       10,
       "",
       "  resume   " + Padded("part.bin") + " from 5 B\n",
       5,
       {"HeadObject", "GetObject bytes=5-9 pinned"}},
      {"old-done.bin",
       Prior::kUnrecorded,
       "0123456789",
       10,
       "",
       "  download " + Padded("old-done.bin") + " (10 B)\n",
       10,
       {fresh}},
      {"old-part.bin",
       Prior::kUnrecorded,
       "0123",
       10,
       "",
       "  download " + Padded("old-part.bin") + " (10 B)\n",
       10,
       {fresh}},
      {"summed.bin",
       Prior::kUnrecorded,
       "0123456789",
       10,
       sum,
       "  skip     " + Padded("summed.bin") + " (already complete)\n",
       0,
       {"HeadObject"}},
      {"summed-wrong.bin",
       Prior::kUnrecorded,
       "0123456780",
       10,
       sum,
       "  download " + Padded("summed-wrong.bin") + " (10 B)\n",
       10,
       {"HeadObject", fresh + " pinned"}},
      {"long.bin",
       Prior::kUnrecorded,
       "0123456789xy",
       10,
       "",
       "  download " + Padded("long.bin") + " (10 B)\n",
       10,
       {fresh}},
      {"nosize.bin",
       Prior::kUnrecorded,
       "xyz",
       0,
       "",
       "  download nosize.bin\n",
       10,
       {"HeadObject", fresh + " pinned"}},
      {"new.bin", Prior::kNone, nullptr, 10, "", "  download " + Padded("new.bin") + " (10 B)\n", 10, {fresh}},
  };
}

class DownloadTableTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // The user's records, kept apart from every output directory.
  TempDir state_;
  tv::testing::ScopedEnv state_env_{"XDG_STATE_HOME", state_.path().string()};

  // Runs every row against the store at `endpoint` (objects "p/<name>" hold
  // kObject); `before` is called once the row's earlier state is in place,
  // and `check` sees each row's requests when the store records them. An
  // earlier run that ends early reads `breaker`, which holds the same
  // objects in the same bucket and breaks the body off after its first half.
  void RunRows(const std::string& endpoint, const std::string& access, const std::string& secret,
               const std::string& bucket, FakeS3& breaker, const std::function<void(const Row&)>& before,
               const std::function<void(const Row&)>& check) {
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.name);
      TempDir dir;
      api::FileEntry entry{row.name, row.declared, "", row.checksum, ""};
      const Options options{Session(endpoint, access, secret, bucket, "p/", {entry}), dir.path().string(), nullptr};
      if (row.prior == Prior::kRecorded && std::strlen(row.local) == kObject.size()) {
        Outcome earlier = download::Run(Context(), options);
        ASSERT_TRUE(earlier.status) << earlier.status.error().Message();
      } else if (row.prior == Prior::kRecorded) {
        breaker.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kTruncateBody, "GetObject"));
        Options broken = options;
        broken.session.endpoint = breaker.endpoint();
        broken.session.credentials.access_key_id = breaker.options().access_key;
        broken.session.credentials.secret_access_key = breaker.options().secret_key;
        ASSERT_FALSE(download::Run(Context(), broken).status);
        ASSERT_EQ(*ReadFile(dir.path() / row.name), row.local);
      } else if (row.prior == Prior::kUnrecorded) {
        dir.WriteFile(row.name, row.local);
      }
      before(row);
      ::testing::internal::CaptureStdout();
      Options printing = options;
      printing.out = stdout;
      Outcome out = download::Run(Context(), printing);
      std::string printed = ::testing::internal::GetCapturedStdout();
      ASSERT_TRUE(out.status) << out.status.error().Message();
      EXPECT_EQ(out.bytes, row.bytes);
      std::string expected = row.line;
      if (row.bytes > 0) expected += "  wrote    " + Padded(row.name) + " total 10 B\n";
      EXPECT_EQ(printed, expected);
      auto content = ReadFile(dir.path() / row.name);
      ASSERT_TRUE(content);
      EXPECT_EQ(*content, kObject);
      if (row.local == nullptr) {
        EXPECT_EQ(Mode(dir.path() / row.name), 0644);
      }
      check(row);
    }
  }

  mode_t old_umask_ = 0;
};

TEST_F(DownloadTableTest, AgainstMoto) {
  auto server = MotoServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)->CreateBucket("tv-download"));
  storage::S3Client client({{"testing", "testing", ""}, "us-east-1", (*server)->endpoint(), true});
  for (const Row& row : Rows()) {
    ASSERT_TRUE(
        client.PutObject(Context(), "tv-download", std::string("p/") + row.name, http::BodySource::FromView(kObject)));
  }
  FakeS3 breaker;
  breaker.CreateBucket("tv-download");
  for (const Row& row : Rows()) breaker.PutObject("tv-download", std::string("p/") + row.name, kObject);
  RunRows((*server)->endpoint(), "testing", "testing", "tv-download", breaker, [](const Row&) {}, [](const Row&) {});
}

class FakeDownloadTest : public DownloadTableTest {
 public:
  FakeDownloadTest() { fake_.CreateBucket("bkt"); }
  api::DownloadSession FakeSession(const std::string& prefix, std::vector<api::FileEntry> files) const {
    return Session(fake_.endpoint(), fake_.options().access_key, fake_.options().secret_key, "bkt", prefix,
                   std::move(files));
  }
  // The requests since the last ClearRequests, as the table writes them.
  std::vector<std::string> Seen(const std::string& bucket, const std::string& key) const {
    std::vector<std::string> out;
    const std::string etag = "\"" + crypto::ToHex(*crypto::Md5(*fake_.Object(bucket, key))) + "\"";
    for (const auto& r : fake_.Requests()) {
      std::string text = r.op;
      if (r.op == "GetObject") text += " " + r.Header("Range");
      if (!r.Header("If-Match").empty())
        text += r.Header("If-Match") == etag ? " pinned" : " If-Match " + r.Header("If-Match");
      out.push_back(text);
    }
    return out;
  }
  FakeS3 fake_;
};

TEST_F(FakeDownloadTest, TableCountsRequests) {
  for (const Row& row : Rows()) fake_.PutObject("bkt", std::string("p/") + row.name, kObject);
  RunRows(
      fake_.endpoint(), fake_.options().access_key, fake_.options().secret_key, "bkt", fake_,
      [&](const Row&) { fake_.ClearRequests(); },
      [&](const Row& row) { EXPECT_EQ(Seen("bkt", std::string("p/") + row.name), row.requests); });
}

// A store that answers the continuing read with the whole object: the file
// is written again from the start, not the whole object appended to its part.
TEST_F(FakeDownloadTest, ResumeAnsweredWith200RestartsTheFile) {
  fake_.PutObject("bkt", "p/f.bin", kObject);
  TempDir dir;
  const Options options{FakeSession("p", {Entry("f.bin", 10)}), dir.path().string(), stdout};
  fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kTruncateBody, "GetObject"));
  ASSERT_FALSE(download::Run(Context(), {options.session, options.output_dir, nullptr}).status);
  ASSERT_EQ(*ReadFile(dir.path() / "f.bin"), "01234");
  fake_.ClearRequests();
  fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kIgnoreRange, "GetObject"));
  ::testing::internal::CaptureStdout();
  Outcome out = download::Run(Context(), options);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(out.bytes, 10);
  EXPECT_EQ(*ReadFile(dir.path() / "f.bin"), kObject);
  EXPECT_THAT(printed, HasSubstr("  wrote    " + Padded("f.bin") + " total 10 B\n"));
  EXPECT_EQ(Seen("bkt", "p/f.bin"),
            (std::vector<std::string>{"HeadObject", "GetObject bytes=5-9 pinned", "GetObject bytes=0-9 pinned"}));
}

// Through a store or proxy that ignores every Range, a file fetched from its
// start is the whole object of the 200 answer, held to the object's size;
// one continued from its middle starts again from 0.
TEST_F(FakeDownloadTest, AStoreThatIgnoresRangeStillDeliversTheFile) {
  fake_.PutObject("bkt", "p/f.bin", kObject);
  struct Case {
    const char* name;
    int64_t declared;
    bool partial;         // a first run left 4 bytes of the file
    std::string failure;  // empty: the file is the object
  };
  const Case cases[] = {
      {"new file", 10, false, ""},
      {"size from the store", 0, false, ""},
      {"continued file", 10, true, ""},
      {"another size", 12, false,
       "download f.bin: s3 GetObject: range bytes=0-11: The object p/f.bin holds 10 bytes, but the download expects "
       "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Options options{FakeSession("p", {Entry("f.bin", c.declared)}), dir.path().string(), nullptr};
    if (c.partial) {
      ASSERT_TRUE(download::Run(Context(), options).status);
      std::filesystem::resize_file(dir.path() / "f.bin", 4);
    }
    fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kIgnoreRange, "GetObject", 2));
    Outcome out = download::Run(Context(), options);
    fake_.ClearFaults();
    if (c.failure.empty()) {
      ASSERT_TRUE(out.status) << out.status.error().Message();
      EXPECT_EQ(out.bytes, 10);
      EXPECT_EQ(ReadFile(dir.path() / "f.bin").value_or("?"), kObject);
    } else {
      ASSERT_FALSE(out.status);
      EXPECT_EQ(out.status.error().Message(), c.failure);
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "f.bin"));
    }
  }
}

TEST_F(FakeDownloadTest, BrokenBodyKeepsWhatArrivedForTheNextRun) {
  const std::string big(4000, 'z');
  fake_.PutObject("bkt", "f.bin", big);
  fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kTruncateBody, "GetObject"));
  TempDir dir;
  ::testing::internal::CaptureStdout();
  Outcome first = download::Run(Context(), {FakeSession("", {Entry("f.bin", 4000)}), dir.path().string(), stdout});
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(first.status);
  EXPECT_THAT(first.status.error().Message(), HasSubstr("download f.bin: "));
  auto kept = ReadFile(dir.path() / "f.bin");
  ASSERT_TRUE(kept);
  ASSERT_GT(kept->size(), 0u);
  ASSERT_LT(kept->size(), big.size());

  ::testing::internal::CaptureStdout();
  Outcome second = download::Run(Context(), {FakeSession("", {Entry("f.bin", 4000)}), dir.path().string(), stdout});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(second.status) << second.status.error().Message();
  EXPECT_EQ(second.bytes, static_cast<int64_t>(big.size() - kept->size()));
  EXPECT_EQ(*ReadFile(dir.path() / "f.bin"), big);
}

TEST_F(FakeDownloadTest, NestedNamesAndUnsafeNames) {
  fake_.PutObject("bkt", "p/a/b/c.txt", "abc");
  TempDir dir;
  std::string out_dir = (dir.path() / "out/deeper").string();
  ::testing::internal::CaptureStdout();
  Outcome out = download::Run(
      Context(), {FakeSession("p///", {Entry("a/b/c.txt", 3), Entry("../x", 1), Entry("y", 1)}), out_dir, stdout});
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(), "refusing download: unsafe filename \"../x\"");
  EXPECT_EQ(out.bytes, 3);
  EXPECT_EQ(*ReadFile(dir.path() / "out/deeper/a/b/c.txt"), "abc");
  EXPECT_EQ(Mode(dir.path() / "out/deeper"), 0755);
  EXPECT_EQ(Mode(dir.path() / "out/deeper/a/b"), 0755);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out/x"));
  EXPECT_EQ(fake_.Requests().size(), 1u);

  // A refusal of the store leaves an existing partial file alone.
  dir.WriteFile("out/deeper/y", "");
  fake_.ClearRequests();
  ::testing::internal::CaptureStdout();
  Outcome missing = download::Run(Context(), {FakeSession("p", {Entry("y", 1)}), out_dir, stdout});
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(missing.status);
  EXPECT_THAT(missing.status.error().Message(), HasSubstr("download y: s3 GetObject: "));
  const auto* s3 = As<storage::S3Error>(missing.status.error());
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->code(), "NoSuchKey");
}

// A confined run never writes outside its root, whatever the output
// directory's text: a component "..\0x" is a plain name to every lexical
// check but ".." to the system calls.
TEST_F(FakeDownloadTest, RunWithinKeepsEveryWriteBelowTheRoot) {
  fake_.PutObject("bkt", "p/f.txt", "abc");
  TempDir dir;
  const std::filesystem::path root = std::filesystem::canonical(dir.path()) / "grant";
  std::filesystem::create_directories(root);
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string output_dir;
    const char* error;
  };
  const Case cases[] = {
      {"a NUL after \"..\"", root.string() + "/new/.." + nul + "x/.." + nul + "x/escaped", "path holds a NUL byte"},
      {"a sibling that shares the root's prefix", root.string() + "-escaped", "Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options{FakeSession("p", {Entry("f.txt", 3)}), c.output_dir, nullptr};
    Outcome out = RunWithin(Context(), options, root.string());
    ASSERT_FALSE(out.status);
    EXPECT_THAT(out.status.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(out.bytes, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "escaped"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "grant-escaped"));
    EXPECT_TRUE(std::filesystem::is_empty(root));
  }

  Options inside{FakeSession("p", {Entry("f.txt", 3)}), (root / "new/sub").string(), nullptr};
  Outcome ok = RunWithin(Context(), inside, root.string());
  ASSERT_TRUE(ok.status) << ok.status.error().Message();
  EXPECT_EQ(*ReadFile(root / "new/sub/f.txt"), "abc");
}

// Only a regular file of the declared size counts as complete: a directory
// in the file's place is not skipped but fails the run, for a plain and a
// confined run alike.
TEST_F(FakeDownloadTest, ADirectoryInTheFilesPlaceIsNotAFinishedFile) {
  for (const bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined" : "plain");
    TempDir dir;
    const std::filesystem::path out_dir = std::filesystem::canonical(dir.path());
    std::filesystem::create_directories(out_dir / "report");
    struct stat st;
    ASSERT_EQ(::stat((out_dir / "report").c_str(), &st), 0);
    if (st.st_size <= 0) GTEST_SKIP() << "directories have no size on this file system";
    fake_.PutObject("bkt", "p/report", std::string(static_cast<size_t>(st.st_size), 'r'));
    Options options{FakeSession("p", {Entry("report", st.st_size)}), out_dir.string(), nullptr};
    Outcome out =
        confined ? download::RunWithin(Context(), options, out_dir.string()) : download::Run(Context(), options);
    ASSERT_FALSE(out.status) << "a directory was taken for the finished file";
    EXPECT_THAT(out.status.error().Message(), HasSubstr("download report: "));
    EXPECT_TRUE(std::filesystem::is_directory(out_dir / "report"));
  }
}

// A FIFO planted in a confined run's folder where a file is to go is not
// opened for writing, which would wait for a reader for ever: the file fails.
TEST_F(FakeDownloadTest, RunWithinDoesNotWaitOnAFifoInTheFilesPlace) {
  fake_.PutObject("bkt", "p/f.txt", "abc");
  TempDir dir;
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  const std::filesystem::path fifo = root / "f.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Options options{FakeSession("p", {Entry("f.txt", 3)}), root.string(), nullptr};
  auto done = std::async(std::launch::async, [&] { return RunWithin(Context(), options, root.string()); });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Let the blocked open return so that the test can end.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    done.wait();
    if (fd >= 0) ::close(fd);
    FAIL() << "the download waited on the FIFO";
  }
  Outcome out = done.get();
  ASSERT_FALSE(out.status);
  EXPECT_THAT(out.status.error().Message(), HasSubstr("download f.txt: open f.txt: "));
}

// A link planted where a file of the session goes is never written
// through: the file fails, naming it, and the link's target keeps its bytes.
// An output directory that the caller names through a link is the caller's
// choice, and is written into.
TEST_F(FakeDownloadTest, ALinkAtTheFileIsNotWrittenThrough) {
  const std::string object = tv::testing::Pattern(1 << 20, 3);
  fake_.PutObject("bkt", "p/d.bin", object);
  TempDir dir, outside;
  const std::filesystem::path secret = outside.WriteFile("secret", "keep!!");
  std::filesystem::create_symlink(secret, dir.path() / "d.bin");
  Outcome out = download::Run(Context(), {FakeSession("p", {Entry("d.bin", 1 << 20)}), dir.path().string()});
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(), "download d.bin: open d.bin: symbolic link at the file, not written through");
  EXPECT_EQ(*ReadFile(secret), "keep!!");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "d.bin"));

  const std::filesystem::path linked = dir.path() / "linked";
  std::filesystem::create_directory_symlink(outside.path(), linked);
  Outcome through = download::Run(Context(), {FakeSession("p", {Entry("d.bin", 1 << 20)}), linked.string()});
  ASSERT_TRUE(through.status) << through.status.error().Message();
  EXPECT_EQ(*ReadFile(outside.path() / "d.bin"), object);
}

// A directory of the output directory swapped for a link to an outside
// directory while an earlier file is fetched: the next file is refused, not
// written outside. The store holds the first file's read until the swap is
// done.
TEST_F(FakeDownloadTest, ADirectorySwappedForALinkMidRunIsNotFollowed) {
  fake_.PutObject("bkt", "p/a.bin", "first");
  fake_.PutObject("bkt", "p/sub/b.bin", "second");
  TempDir dir, outside;
  std::filesystem::create_directory(dir.path() / "sub");
  fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kHoldUntilReleased, "GetObject"));
  const Options options{FakeSession("p", {Entry("a.bin", 5), Entry("sub/b.bin", 6)}), dir.path().string()};
  auto run = std::async(std::launch::async, [&] { return download::Run(Context(), options); });
  struct Release {
    FakeS3& fake;
    ~Release() { fake.ReleaseHeld(); }
  } release{fake_};  // also when an assertion ends the test early
  ASSERT_TRUE(fake_.AwaitHeld(1));
  std::filesystem::rename(dir.path() / "sub", dir.path() / "sub.old");
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "sub");
  fake_.ReleaseHeld();
  Outcome out = run.get();
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(),
            "download sub/b.bin: create parent dir: open sub: symbolic link not followed out of the destination");
  EXPECT_EQ(out.bytes, 5);
  EXPECT_EQ(*ReadFile(dir.path() / "a.bin"), "first");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// A file that an earlier run left, whole or cut short, of a version the
// store no longer holds is written again from its first byte: never kept for
// its size, never continued with the bytes of the new version.
TEST_F(DownloadTableTest, AnotherVersionIsWrittenFromItsFirstByte) {
  auto server = MotoServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)->CreateBucket("tv-download-versions"));
  storage::S3Client client({{"testing", "testing", ""}, "us-east-1", (*server)->endpoint(), true});
  const std::string v1(24 * 1024, '1');
  struct Case {
    const char* name;
    size_t cut;  // what the earlier run leaves of v1
    std::string v2;
  };
  const Case cases[] = {
      {"partial.bin", 6 * 1024, std::string(24 * 1024, '2')},
      {"partial-of-a-longer.bin", 6 * 1024, std::string(30 * 1024, '3')},
      {"complete.bin", 24 * 1024, std::string(24 * 1024, '4')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("v/") + c.name;
    ASSERT_TRUE(client.PutObject(Context(), "tv-download-versions", key, http::BodySource::FromView(v1)));
    TempDir dir;
    auto session = [&](const std::string& version) {
      return Session((*server)->endpoint(), "testing", "testing", "tv-download-versions", "v",
                     {Entry(c.name, static_cast<int64_t>(version.size()))});
    };
    ASSERT_TRUE(download::Run(Context(), {session(v1), dir.path().string(), nullptr}).status);
    std::filesystem::resize_file(dir.path() / c.name, c.cut);
    ASSERT_TRUE(client.PutObject(Context(), "tv-download-versions", key, http::BodySource::FromView(c.v2)));

    ::testing::internal::CaptureStdout();
    Outcome out = download::Run(Context(), {session(c.v2), dir.path().string(), stdout});
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out.status) << out.status.error().Message();
    EXPECT_EQ(*ReadFile(dir.path() / c.name), c.v2);
    EXPECT_EQ(out.bytes, static_cast<int64_t>(c.v2.size()));
    EXPECT_THAT(printed, ::testing::StartsWith("  download " + Padded(c.name)));
  }
}

// The run that an interruption ended leaves the bytes of the first version;
// once the object is replaced, the next run writes the file from its start,
// every range held to the new version.
TEST_F(FakeDownloadTest, InterruptedThenReplacedStartsAgain) {
  const std::string v1(4000, 'z');
  const std::string v2(4000, 'y');
  fake_.PutObject("bkt", "f.bin", v1);
  fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kTruncateBody, "GetObject"));
  TempDir dir;
  const Options options{FakeSession("", {Entry("f.bin", 4000)}), dir.path().string(), nullptr};
  ASSERT_FALSE(download::Run(Context(), options).status);
  ASSERT_GT(ReadFile(dir.path() / "f.bin")->size(), 0u);
  fake_.PutObject("bkt", "f.bin", v2);
  fake_.ClearRequests();

  Outcome out = download::Run(Context(), options);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(*ReadFile(dir.path() / "f.bin"), v2);
  EXPECT_EQ(out.bytes, 4000);
  EXPECT_EQ(Seen("bkt", "f.bin"), (std::vector<std::string>{"HeadObject", "GetObject bytes=0-3999 pinned"}));
}

// A declared size that is not the object's fails the file before a byte of
// it is written, whether the file is new or one of that size is there.
TEST_F(FakeDownloadTest, ADeclaredSizeOtherThanTheObjectsFails) {
  fake_.PutObject("bkt", "p/f.bin", kObject);
  struct Case {
    const char* name;
    const char* local;  // nullptr: none
    int64_t declared;
  };
  const Case cases[] = {
      {"larger", nullptr, 12},
      {"smaller", nullptr, 8},
      {"a file of the declared size is there", "01234567", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.local != nullptr) dir.WriteFile("f.bin", c.local);
    Outcome out = download::Run(Context(), {FakeSession("p", {Entry("f.bin", c.declared)}), dir.path().string()});
    ASSERT_FALSE(out.status);
    EXPECT_NE(As<storage::ObjectMismatchError>(out.status.error()), nullptr) << out.status.error().Message();
    EXPECT_THAT(out.status.error().Message(),
                HasSubstr(fmt::format("The object p/f.bin holds 10 bytes, but the download expects {}", c.declared)));
    EXPECT_EQ(out.bytes, 0);
    if (c.local == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "f.bin"));
    } else {
      EXPECT_EQ(*ReadFile(dir.path() / "f.bin"), c.local);
    }
  }
}

// A finished file is checked against the session's checksum where it has
// the form the downloader computes; a mismatch fetches the file once more
// before the file fails, and a later run does not keep the failed file.
TEST_F(FakeDownloadTest, TheSessionsChecksumIsChecked) {
  fake_.PutObject("bkt", "p/f.bin", kObject);
  std::string upper = Blake3Of(kObject);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string other = Blake3Of("another file");
  struct Case {
    const char* name;
    std::string checksum;
    bool corrupt_first;
    size_t gets;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"the file's, in capitals", upper, false, 1, ""},
      {"the first answer corrupted", Blake3Of(kObject), true, 2, ""},
      {"another file's", other, false, 2, "checksum mismatch: got " + Blake3Of(kObject) + " want " + other},
      {"a form not computed", "sha256:" + std::string(64, '0'), false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fake_.ClearRequests();
    if (c.corrupt_first) fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kCorruptBody, "GetObject"));
    const Options options{FakeSession("p", {{"f.bin", 10, "", c.checksum, ""}}), dir.path().string(), stdout};
    ::testing::internal::CaptureStdout();
    Outcome out = download::Run(Context(), options);
    std::string printed = ::testing::internal::GetCapturedStdout();
    size_t gets = 0;
    for (const auto& r : fake_.Requests()) gets += r.op == "GetObject";
    EXPECT_EQ(gets, c.gets);
    EXPECT_EQ(printed.find("  again    ") != std::string::npos, c.gets > 1) << printed;
    if (c.error.empty()) {
      ASSERT_TRUE(out.status) << out.status.error().Message();
      EXPECT_EQ(*ReadFile(dir.path() / "f.bin"), kObject);
      continue;
    }
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().Message(), "download f.bin: " + c.error);
    EXPECT_THAT(printed, Not(HasSubstr("  wrote    ")));
    Outcome again = download::Run(Context(), {options.session, options.output_dir});
    ASSERT_FALSE(again.status);
    EXPECT_EQ(again.status.error().Message(), "download f.bin: " + c.error);
  }
}

// The program keeps its own files in ".tolvenar" of a directory (the
// daemon's store in the home, the downloader's records, the sync's state):
// no file of a session is written there, in any letter case, whatever the
// store holds under that name. Below the top, the name is a plain one.
TEST_F(FakeDownloadTest, NamesInTheProgramsOwnDirectoryAreRefused) {
  const std::string store = std::string("SQLite format 3") + '\0' + "rows";
  for (const char* name : {".tolvenar/transfers.db", ".TOLVENAR/transfers.db", ".tolvenar", ".tolvenar/download/x",
                           ".Tolvenar/manifest.json"}) {
    SCOPED_TRACE(name);
    fake_.PutObject("bkt", std::string("p/") + name, "platform bytes");
    TempDir home;
    home.WriteFile(".tolvenar/transfers.db", store);
    Outcome out = download::Run(Context(), {FakeSession("p", {Entry(name, 14)}), home.path().string()});
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().Message(),
              fmt::format("refusing download: filename \"{}\" lies in the program's own directory .tolvenar", name));
    EXPECT_EQ(*ReadFile(home.path() / ".tolvenar/transfers.db"), store);
  }
  EXPECT_TRUE(fake_.Requests().empty());

  fake_.PutObject("bkt", "p/sub/.tolvenar/transfers.db", "platform bytes");
  fake_.PutObject("bkt", "p/.tolvenar.txt", "platform bytes");
  TempDir dir;
  Outcome out = download::Run(
      Context(),
      {FakeSession("p", {Entry("sub/.tolvenar/transfers.db", 14), Entry(".tolvenar.txt", 14)}), dir.path().string()});
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(*ReadFile(dir.path() / "sub/.tolvenar/transfers.db"), "platform bytes");
  EXPECT_EQ(*ReadFile(dir.path() / ".tolvenar.txt"), "platform bytes");
}

// The records live apart from every destination: whatever ".tolvenar" is in
// the output directory (a link to a directory, a plain file, the program's
// own state directory), a download works, a broken one continues, and the
// destination's ".tolvenar" is left as it was.
TEST_F(FakeDownloadTest, RecordsNeitherDependOnNorTouchTheDestinationsTolvenar) {
  const std::string big(4000, 'b');
  fake_.PutObject("bkt", "big.bin", big);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& out, const std::filesystem::path& elsewhere)> plant;
  };
  const Case cases[] = {
      {"a link to a directory",
       [](const auto& out, const auto& elsewhere) {
         std::filesystem::create_directory_symlink(elsewhere, out / ".tolvenar");
       }},
      {"a plain file", [](const auto& out, const auto&) { WriteAt(out / ".tolvenar", "mine"); }},
      {"the program's state directory",
       [](const auto& out, const auto&) { WriteAt(out / ".tolvenar/transfers.db", "SQLite format 3"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path out = dir.path() / "out";
    const std::filesystem::path elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(elsewhere);
    c.plant(out, elsewhere);
    auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (e.path().filename() != "big.bin") names.push_back(e.path().lexically_relative(dir.path()).string());
      }
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> before = listing();
    const Options options{FakeSession("", {Entry("big.bin", 4000)}), out.string(), stdout};

    fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kTruncateBody, "GetObject"));
    ::testing::internal::CaptureStdout();
    Outcome broken = download::Run(Context(), options);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(broken.status);
    EXPECT_THAT(broken.status.error().Message(), HasSubstr("download big.bin: write "));
    auto kept = ReadFile(out / "big.bin");
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2000u);

    ::testing::internal::CaptureStdout();
    Outcome out_run = download::Run(Context(), options);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out_run.status) << out_run.status.error().Message();
    EXPECT_THAT(printed, ::testing::StartsWith("  resume   " + Padded("big.bin") + " from 2.0 KB\n"));
    EXPECT_EQ(*ReadFile(out / "big.bin"), big);
    EXPECT_EQ(listing(), before);
  }
}

// A record counts only while the file is as the run that kept it left it:
// a file that something else wrote since is neither continued nor kept for
// its record. The store still holds the first version.
TEST_F(FakeDownloadTest, AFileWrittenSinceItsRecordIsNotTrusted) {
  const std::string v1(4000, '1');
  fake_.PutObject("bkt", "f.bin", v1);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;  // null: none
    bool checksum;
    const char* line;
  };
  const Case cases[] = {
      {"untouched", nullptr, false, "skip    "},
      {"rewritten from its start, shorter", [](const auto& f) { WriteAt(f, std::string(1500, '2')); }, false,
       "download"},
      {"edited in place at the same size",
       [](const auto& f) {
         const int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_TRUE(PWrite(fd, "22", 100));
         ::close(fd);
       },
       false, "download"},
      {"edited in place, the session carrying its checksum",
       [](const auto& f) {
         const int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_TRUE(PWrite(fd, "2", 3999));
         ::close(fd);
       },
       true, "download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const api::FileEntry entry{"f.bin", 4000, "", c.checksum ? Blake3Of(v1) : "", ""};
    const Options options{FakeSession("", {entry}), dir.path().string(), stdout};
    ASSERT_TRUE(download::Run(Context(), {options.session, options.output_dir, nullptr}).status);
    if (c.change) c.change(dir.path() / "f.bin");

    ::testing::internal::CaptureStdout();
    Outcome out = download::Run(Context(), options);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out.status) << out.status.error().Message();
    EXPECT_THAT(printed, ::testing::StartsWith(std::string("  ") + c.line + " " + Padded("f.bin")));
    EXPECT_EQ(*ReadFile(dir.path() / "f.bin"), v1);
  }
}

// Two runs into one directory at once: the one that comes second while the
// first writes the file fails at once, naming the file, and never reports it
// written; the first writes its object's bytes; a later run of the second
// then writes the second's.
TEST_F(FakeDownloadTest, OneRunAtATimeWritesAFile) {
  const std::string x(4000, 'x');
  const std::string y(4000, 'y');
  fake_.PutObject("bkt", "a/big.bin", x);
  fake_.PutObject("bkt", "b/big.bin", y);
  struct Case {
    const char* name;
    const char* first;   // prefix of the first run's object
    const char* second;  // of the second run's
    bool partial;        // the first continues what an earlier run of it left
  };
  const Case cases[] = {
      {"two assets, one order", "a", "b", false},
      {"two assets, the other order", "b", "a", false},
      {"one asset twice, continuing a file", "a", "a", true},
  };
  auto bytes_of = [&](const char* prefix) { return std::string(prefix) == "a" ? x : y; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out_dir = dir.path().string();
    const Options first{FakeSession(c.first, {Entry("big.bin", 4000)}), out_dir, nullptr};
    const Options second{FakeSession(c.second, {Entry("big.bin", 4000)}), out_dir, nullptr};
    if (c.partial) {
      fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kTruncateBody, "GetObject"));
      ASSERT_FALSE(download::Run(Context(), first).status);
    }
    GatedOutput gate;
    Options held = first;
    held.out = gate.file();
    auto running = std::async(std::launch::async, [&] { return download::Run(Context(), held); });
    ASSERT_TRUE(gate.AwaitHeld());

    Outcome refused = download::Run(Context(), second);
    gate.Release();
    Outcome done = running.get();
    ASSERT_FALSE(refused.status) << "the second run wrote the file the first was writing";
    EXPECT_EQ(refused.status.error().Message(), "download big.bin: another download is writing " + out_dir +
                                                    "/big.bin; run this download again once that one has ended");
    EXPECT_EQ(refused.bytes, 0);
    ASSERT_TRUE(done.status) << done.status.error().Message();
    EXPECT_EQ(*ReadFile(dir.path() / "big.bin"), bytes_of(c.first));

    Outcome later = download::Run(Context(), second);
    ASSERT_TRUE(later.status) << later.status.error().Message();
    EXPECT_EQ(*ReadFile(dir.path() / "big.bin"), bytes_of(c.second));
  }
}

// Names from the platform reach the output lines and the errors with their
// control characters escaped; the file on disk keeps the real name.
TEST_F(FakeDownloadTest, NamesArePrintedWithTheirControlCharactersEscaped) {
  const std::string esc = "esc\x1b[2Jred.bin";
  const std::string nl = "nl\nname.bin";
  fake_.PutObject("bkt", "p/" + esc, "abc");
  TempDir dir;
  ::testing::internal::CaptureStdout();
  Outcome out =
      download::Run(Context(), {FakeSession("p", {Entry(esc, 3), Entry(nl, 3)}), dir.path().string(), stdout});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(out.status);
  const std::string shown_esc = "\"esc\\x1b[2Jred.bin\"";
  const std::string shown_nl = "\"nl\\nname.bin\"";
  EXPECT_EQ(printed, "  download " + Padded(shown_esc) + " (3 B)\n" + "  wrote    " + Padded(shown_esc) +
                         " total 3 B\n" + "  download " + Padded(shown_nl) + " (3 B)\n");
  EXPECT_THAT(out.status.error().Message(), StartsWith("download " + shown_nl + ": s3 GetObject: "));
  auto written = ReadFile(dir.path() / esc);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "abc");
}

// Two files of one session that the output directory takes for one file
// (letter case, final sigma, also in a directory's name, or two links of one
// file) never end as one: the later is not touched and the run fails naming
// both, the earlier keeps its bytes, and the file after them still arrives.
// With `link`, the directory holds the two names as links of one file
// beforehand, as a file system that folds them would take them. `names`:
// the pairs the directory folds.
void ExpectOneFileForTwoNamesFails(FakeDownloadTest& t, FakeS3& fake, const std::filesystem::path& dir, bool link,
                                   const std::vector<tv::testing::FoldedNames>& names = {
                                       std::begin(tv::testing::kFoldedNames), std::end(tv::testing::kFoldedNames)}) {
  int n = 0;
  for (const auto& c : names) {
    if (link && n > 0) break;  // links are names of one file whatever their spelling
    const std::filesystem::path out_dir = dir / std::to_string(n++);
    std::filesystem::create_directories(out_dir);
    fake.PutObject("bkt", std::string("p/") + c.first, "the first file's bytes");
    fake.PutObject("bkt", std::string("p/") + c.second, "the second's");
    fake.PutObject("bkt", "p/other.bin", "other");
    if (link) {
      std::ofstream(out_dir / c.first) << "an older copy";
      std::filesystem::create_hard_link(out_dir / c.first, out_dir / c.second);
    }
    ::testing::internal::CaptureStdout();
    Outcome out =
        download::Run(Context(), {t.FakeSession("p", {Entry(c.first, 22), Entry(c.second, 12), Entry("other.bin", 5)}),
                                  out_dir.string(), stdout});
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(out.status) << c.second;
    EXPECT_EQ(out.status.error().Message(),
              fmt::format("download {}: filenames \"{}\" and \"{}\" are one file at the destination; downloading "
                          "both would overwrite one",
                          c.second, c.first, c.second));
    EXPECT_EQ(out.bytes, 27) << c.second;
    EXPECT_EQ(ReadFile(out_dir / c.first).value_or("<missing>"), "the first file's bytes") << c.first;
    EXPECT_EQ(ReadFile(out_dir / "other.bin").value_or("<missing>"), "other") << c.second;
  }
}

TEST_F(FakeDownloadTest, TwoFilesThatTheDestinationTakesForOneNeverEndAsOne) {
  TempDir dir;
  ExpectOneFileForTwoNamesFails(*this, fake_, dir.path(), /*link=*/true);
}

TEST_F(FakeDownloadTest, OnAFileSystemThatFoldsNamesTwoFilesNeverEndAsOne) {
  TempDir dir;
  tv::testing::FoldingMount disk(dir.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  ExpectOneFileForTwoNamesFails(*this, fake_, disk.path(), /*link=*/false);
}

// NTFS through lowntfs-3g with ignore_case lists every file in lower case,
// whatever spelling made it, and keeps one inode per file.
TEST_F(FakeDownloadTest, OnAFileSystemThatFoldsNamesAsNtfsDoesTwoFilesNeverEndAsOne) {
  TempDir dir;
  tv::testing::FoldingMount disk(dir.path(), tv::testing::FoldingMount::Kind::kNtfs);
  TV_SKIP_UNLESS_MOUNTED(disk);
  ExpectOneFileForTwoNamesFails(*this, fake_, disk.path(), /*link=*/false, disk.folded_names());
}

// The same session run again into its output directory, where every file
// is there under its own name, skips them all: no user is refused a re-run.
void ExpectRunAgainSkipsEveryFile(FakeDownloadTest& t, FakeS3& fake, const std::filesystem::path& dir) {
  const std::vector<std::string> names = {"Report.txt", "Dir/x.txt", "ΤΕΛΟΣ.txt", "report.bin"};
  std::vector<api::FileEntry> files;
  for (const std::string& name : names) {
    fake.PutObject("bkt", "p/" + name, "bytes of " + name);
    files.push_back(Entry(name, static_cast<int64_t>(("bytes of " + name).size())));
  }
  for (int round = 0; round < 2; ++round) {
    ::testing::internal::CaptureStdout();
    Outcome out = download::Run(Context(), {t.FakeSession("p", files), dir.string(), stdout});
    const std::string lines = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out.status) << out.status.error().Message();
    if (round == 1) {
      EXPECT_EQ(out.bytes, 0);
      for (const std::string& name : names) EXPECT_THAT(lines, HasSubstr("  skip     " + name)) << name;
    }
  }
  for (const std::string& name : names) EXPECT_EQ(ReadFile(dir / name).value_or("<missing>"), "bytes of " + name);
}

TEST_F(FakeDownloadTest, ARunAgainIntoItsDirectorySkipsEveryFile) {
  TempDir dir;
  ExpectRunAgainSkipsEveryFile(*this, fake_, dir.path());
}

TEST_F(FakeDownloadTest, OnAFileSystemThatFoldsNamesARunAgainSkipsEveryFile) {
  TempDir dir;
  tv::testing::FoldingMount disk(dir.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  ExpectRunAgainSkipsEveryFile(*this, fake_, disk.path());
}

TEST_F(FakeDownloadTest, OnAFileSystemThatFoldsNamesAsNtfsDoesARunAgainSkipsEveryFile) {
  TempDir dir;
  tv::testing::FoldingMount disk(dir.path(), tv::testing::FoldingMount::Kind::kNtfs);
  TV_SKIP_UNLESS_MOUNTED(disk);
  ExpectRunAgainSkipsEveryFile(*this, fake_, disk.path());
}

TEST_F(FakeDownloadTest, OpenSessionFileReadsTheKeyOfThePrefix) {
  fake_.PutObject("bkt", "name.txt", "plain");
  fake_.PutObject("bkt", "p/name.txt", std::string(100000, 'q'));
  auto plain = OpenSessionFile(Context(), "name.txt", FakeSession("", {}));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(ReadAll(**plain), "plain");
  auto prefixed = OpenSessionFile(Context(), "name.txt", FakeSession("p/", {}));
  ASSERT_TRUE(prefixed) << prefixed.error().Message();
  EXPECT_EQ(ReadAll(**prefixed), std::string(100000, 'q'));

  auto missing = OpenSessionFile(Context(), "nope", FakeSession("p/", {}));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("s3 GetObject: "));
  EXPECT_NE(As<storage::S3Error>(missing.error()), nullptr);

  // Closing before the end stops the transfer.
  auto early = OpenSessionFile(Context(), "name.txt", FakeSession("p/", {}));
  ASSERT_TRUE(early);
  char buf[10];
  ASSERT_TRUE((*early)->Read(buf));
  (*early)->Close();
  EXPECT_FALSE((*early)->Read(buf));
}

}  // namespace
}  // namespace tv::download
