#include "download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "storage/s3_client.h"
#include "storage/s3_error.h"
#include "support/fake_s3.h"
#include "support/moto_server.h"
#include "support/temp_env.h"

namespace tv::download {
namespace {

using ::testing::HasSubstr;
using tv::testing::FakeS3;
using tv::testing::FakeS3Fault;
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

// One row of the skip/resume/restart table: the local file before the run
// (nullptr: none) and the declared size.
struct Row {
  const char* name;
  const char* local;
  int64_t declared;
  std::string line;   // the first output line
  int64_t bytes;      // reported
  const char* range;  // Range header of the one GET; nullptr: no request at all, "": no range
};

std::vector<Row> Rows() {
  return {
      {"done.bin", "0123456789", 10, "  skip     " + Padded("done.bin") + " (already complete)\n", 0, nullptr},
      {"part.bin", "0123", 10, "  resume   " + Padded("part.bin") + " from 4 B\n", 6, "bytes=4-"},
      {"long.bin", "0123456789xy", 10, "  download " + Padded("long.bin") + " (10 B)\n", 10, ""},
      {"nosize.bin", "xyz", 0, "  download nosize.bin\n", 10, ""},
      {"new.bin", nullptr, 10, "  download " + Padded("new.bin") + " (10 B)\n", 10, ""},
  };
}

class DownloadTableTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // Runs every row against the store at `endpoint` (objects "p/<name>" hold
  // kObject); `check` sees each row's requests when the store records them.
  void RunRows(const std::string& endpoint, const std::string& access, const std::string& secret,
               const std::string& bucket, const std::function<void(const Row&)>& before,
               const std::function<void(const Row&)>& check) {
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.name);
      TempDir dir;
      if (row.local != nullptr) dir.WriteFile(row.name, row.local);
      before(row);
      ::testing::internal::CaptureStdout();
      Outcome out =
          download::Run(Context(), {Session(endpoint, access, secret, bucket, "p/", {Entry(row.name, row.declared)}),
                                    dir.path().string(), stdout});
      std::string printed = ::testing::internal::GetCapturedStdout();
      ASSERT_TRUE(out.status) << out.status.error().Message();
      EXPECT_EQ(out.bytes, row.bytes);
      std::string expected = row.line;
      if (row.range != nullptr) expected += "  wrote    " + Padded(row.name) + " total 10 B\n";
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
  RunRows((*server)->endpoint(), "testing", "testing", "tv-download", [](const Row&) {}, [](const Row&) {});
}

class FakeDownloadTest : public DownloadTableTest {
 protected:
  FakeDownloadTest() { fake_.CreateBucket("bkt"); }
  api::DownloadSession FakeSession(const std::string& prefix, std::vector<api::FileEntry> files) const {
    return Session(fake_.endpoint(), fake_.options().access_key, fake_.options().secret_key, "bkt", prefix,
                   std::move(files));
  }
  FakeS3 fake_;
};

TEST_F(FakeDownloadTest, TableCountsRequests) {
  for (const Row& row : Rows()) fake_.PutObject("bkt", std::string("p/") + row.name, kObject);
  RunRows(
      fake_.endpoint(), fake_.options().access_key, fake_.options().secret_key, "bkt",
      [&](const Row&) { fake_.ClearRequests(); },
      [&](const Row& row) {
        auto reqs = fake_.Requests();
        if (row.range == nullptr) {
          EXPECT_TRUE(reqs.empty());
          return;
        }
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].op, "GetObject");
        EXPECT_EQ(reqs[0].Header("Range"), row.range);
      });
}

// A store that answers the ranged read with the whole object: the file is
// written again from the start, not the whole object appended to its part.
TEST_F(FakeDownloadTest, ResumeAnsweredWith200RestartsTheFile) {
  fake_.PutObject("bkt", "p/f.bin", kObject);
  fake_.AddFault(FakeS3Fault::Of(FakeS3Fault::Kind::kIgnoreRange, "GetObject"));
  TempDir dir;
  dir.WriteFile("f.bin", "0123");
  ::testing::internal::CaptureStdout();
  Outcome out = download::Run(Context(), {FakeSession("p", {Entry("f.bin", 10)}), dir.path().string(), stdout});
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(out.bytes, 10);
  EXPECT_EQ(*ReadFile(dir.path() / "f.bin"), kObject);
  EXPECT_THAT(printed, HasSubstr("  wrote    " + Padded("f.bin") + " total 10 B\n"));
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Range"), "bytes=4-");
  EXPECT_EQ(reqs[1].Header("Range"), "");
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
