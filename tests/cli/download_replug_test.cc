// `tolvenar download` run again after the disk it wrote to was unplugged and
// plugged in again: the real binary, the fake platform and a fake store, onto
// an image on a loop device of its own that comes back as another device, or
// as the same one with its files numbered afresh.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "core/files.h"
#include "support/fake_s3.h"
#include "support/folding_mount.h"
#include "support/run_process.h"

namespace tv::cli {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::FoldingMount;
using ::testing::HasSubstr;

constexpr const char* kBucket = "tv-cli-replug";
constexpr auto kDeadline = std::chrono::seconds(20);

struct File {
  std::string name;
  std::string bytes;
};

// What the first run finishes; the last is written again in place before
// the run after the disk came back.
const std::vector<File>& Whole() {
  static const auto* files = new std::vector<File>{
      {"a.bin", std::string(4000, 'a')}, {"sub/c.bin", std::string(6000, 'c')}, {"b.bin", std::string(5000, 'b')}};
  return *files;
}
// What a second run, stopped by Ctrl-C, leaves half written.
const File& Partial() {
  static const auto* file = new File{"d.bin", std::string(256 * 1024, 'd')};
  return *file;
}

// How the disk comes back.
enum class Back {
  kAnotherDevice,          // on another block device
  kAnotherDeviceReadOnly,  // so, write-protected
  kRelookedUp,             // on its device, its files looked up in another order first
};

struct Case {
  FoldingMount::Kind kind;
  Back back;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const char* back = info.param.back == Back::kAnotherDevice           ? "AnotherDevice"
                     : info.param.back == Back::kAnotherDeviceReadOnly ? "AnotherDeviceReadOnly"
                                                                       : "LookedUpInAnotherOrder";
  return std::string(FoldingMount::Name(info.param.kind)) + "_" + back;
}

// The states of the files `names` below `dir`, looked up in that order.
std::vector<struct stat> States(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<struct stat> states;
  for (const std::string& name : names) {
    struct stat st {};
    EXPECT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    states.push_back(st);
  }
  return states;
}

class DownloadReplugTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    testing::FakeS3Options options;
    options.access_key = "testing";
    options.secret_key = "testing";
    options.session_token = "testing";
    fake_ = std::make_unique<testing::FakeS3>(options);
    fake_->CreateBucket(kBucket);
    for (const File& f : Whole()) fake_->PutObject(kBucket, "dl/" + f.name, f.bytes);
    fake_->PutObject(kBucket, "dl/" + Partial().name, Partial().bytes);
    h_.SignIn();
    auto& p = h_.platform();
    p.Route("GET", "/api/assets/A/content/",
            {Answer::Json(200, R"([{"id":"C1","status":"available","size_bytes":1,"files":[]}])")});
    p.Route("PATCH", "/api/transfers/D/", {Answer::Json(200, "{}")});
    p.Route("POST", "/api/transfers/D/complete/", {Answer::Json(200, R"({"status":"complete"})")});
  }

  // The platform's session names the whole files, and the partial one too
  // when `partial`.
  void Serve(bool partial) {
    nlohmann::json files = nlohmann::json::array();
    for (const File& f : Whole()) files.push_back({{"filename", f.name}, {"size", f.bytes.size()}});
    if (partial) files.push_back({{"filename", Partial().name}, {"size", Partial().bytes.size()}});
    h_.platform().Route("POST", "/api/transfers/",
                        {Answer::Json(201, SessionJSON("D", fake_->endpoint(), kBucket, "dl/", files))});
  }

  std::vector<std::string> Args(const fs::path& out) const {
    return {"download", "--asset", "A", "--output", out.string()};
  }

  // The GetObject requests since the last ClearRequests: key and Range.
  std::vector<std::string> Gets() const {
    std::vector<std::string> gets;
    for (const auto& r : fake_->Requests()) {
      if (r.op != "GetObject") continue;
      gets.push_back(r.target.substr(0, r.target.find('?')) + " " + r.Header("Range"));
    }
    return gets;
  }

  // Downloads the partial file into `out` until half of it is there, then
  // stops the run with SIGINT.
  void Interrupted(const fs::path& out) {
    Serve(/*partial=*/true);
    fake_->AddFault(testing::FakeS3Fault::Of(testing::FakeS3Fault::Kind::kStallAfterHalf, "GetObject"));
    const fs::path pid_file = h_.home().path() / "pid";
    std::vector<std::string> argv{"/bin/sh",         "-c",          "echo $$ > \"$1\" && shift && exec \"$@\"", "sh",
                                  pid_file.string(), TV_BINARY_PATH};
    for (const std::string& a : Args(out)) argv.push_back(a);
    testing::RunOptions options;
    options.env = h_.Env();
    options.timeout = std::chrono::seconds(60);
    auto running = std::async(std::launch::async, [argv, options] { return testing::RunProcess(argv, options); });
    ASSERT_TRUE(fake_->AwaitHeld(1));
    // The half sent is on its way; the run has it once the file holds it.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    const size_t half = Partial().bytes.size() / 2;
    std::error_code ec;
    while (fs::file_size(out / Partial().name, ec) != half && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(fs::file_size(out / Partial().name), half);
    ASSERT_EQ(::kill(std::stoi(ReadFile(pid_file).value()), SIGINT), 0);
    ASSERT_EQ(running.wait_for(kDeadline), std::future_status::ready);
    auto stopped = running.get();
    ASSERT_TRUE(stopped.has_value()) << stopped.error().Message();
    ASSERT_EQ(stopped->term_signal, SIGINT) << stopped->err;
    fake_->ClearFaults();
  }

  CliHarness h_;
  std::unique_ptr<testing::FakeS3> fake_;
};

// A download onto a disk that is unplugged and plugged in again carries on
// where it stood: every finished file is skipped and none fetched, the one a
// Ctrl-C stopped continues from its length, and on a write-protected disk
// where every file is whole the run ends well without writing. A file
// written again in place while the disk was away is fetched again.
TEST_P(DownloadReplugTest, AFinishedDownloadStaysFinishedAndAPartialOneContinues) {
  const Case& c = GetParam();
  testing::TempDir dir;
  FoldingMount disk(dir.path(), c.kind);
  TV_SKIP_UNLESS_MOUNTED(disk);
  const fs::path out = disk.path() / "scans";
  const bool read_only = c.back == Back::kAnotherDeviceReadOnly;

  Serve(/*partial=*/false);
  testing::RunResult first = h_.Run(Args(out));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  if (!read_only) {
    ASSERT_NO_FATAL_FAILURE(Interrupted(out));
  }
  std::vector<std::string> names;
  for (const File& f : Whole()) names.push_back(f.name);
  if (!read_only) names.push_back(Partial().name);
  const std::vector<struct stat> before = States(out, names);

  switch (c.back) {
    case Back::kAnotherDevice:
    case Back::kAnotherDeviceReadOnly:
      ASSERT_TRUE(disk.Replug(read_only));
      break;
    case Back::kRelookedUp: {
      ASSERT_TRUE(disk.Remount());
      // Looked up from the last file to the first, the directory first.
      std::vector<std::string> reversed{""};
      for (auto name = names.rbegin(); name != names.rend(); ++name) reversed.push_back(*name);
      ASSERT_NO_FATAL_FAILURE(States(out, reversed));
      break;
    }
  }
  // The disk came back with its files numbered otherwise, and nothing else.
  const std::vector<struct stat> after = States(out, names);
  auto numbers = [](const std::vector<struct stat>& states) {
    std::vector<std::pair<dev_t, ino_t>> out;
    for (const struct stat& st : states) out.emplace_back(st.st_dev, st.st_ino);
    return out;
  };
  ASSERT_NE(numbers(before), numbers(after));
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(after[i].st_size, before[i].st_size) << names[i];
    EXPECT_EQ(after[i].st_mtim.tv_sec, before[i].st_mtim.tv_sec) << names[i];
    EXPECT_EQ(after[i].st_mtim.tv_nsec, before[i].st_mtim.tv_nsec) << names[i];
  }

  // The control: the last whole file written again in place, its size kept.
  const File& changed = Whole().back();
  std::vector<std::string> want_gets;
  if (!read_only) {
    const int fd = ::open((out / changed.name).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(PWrite(fd, std::string(changed.bytes.size(), 'w'), 0));
    ::close(fd);
    want_gets = {
        "/" + std::string(kBucket) + "/dl/" + changed.name + " bytes=0-" + std::to_string(changed.bytes.size() - 1),
        "/" + std::string(kBucket) + "/dl/" + Partial().name + " bytes=" + std::to_string(Partial().bytes.size() / 2) +
            "-" + std::to_string(Partial().bytes.size() - 1)};
  }

  fake_->ClearRequests();
  testing::RunResult again = h_.Run(Args(out));
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "");
  for (const File& f : Whole()) {
    const bool fetched = !read_only && f.name == changed.name;
    EXPECT_THAT(again.out, HasSubstr((fetched ? "  download " : "  skip     ") + f.name)) << again.out;
    EXPECT_EQ(ReadFile(out / f.name).value_or("<missing>"), f.bytes) << f.name;
  }
  if (!read_only) {
    EXPECT_THAT(again.out, HasSubstr("  resume   " + Partial().name + std::string(35, ' ') + " from 128.0 KB\n"));
    EXPECT_EQ(ReadFile(out / Partial().name).value_or("<missing>"), Partial().bytes);
  }
  EXPECT_EQ(Gets(), want_gets);
}

INSTANTIATE_TEST_SUITE_P(Disks, DownloadReplugTest,
                         ::testing::Values(Case{FoldingMount::Kind::kExt4, Back::kAnotherDevice},
                                           Case{FoldingMount::Kind::kExt4, Back::kAnotherDeviceReadOnly},
                                           Case{FoldingMount::Kind::kExfat, Back::kAnotherDevice},
                                           Case{FoldingMount::Kind::kExfat, Back::kAnotherDeviceReadOnly},
                                           Case{FoldingMount::Kind::kExfat, Back::kRelookedUp},
                                           Case{FoldingMount::Kind::kNtfs, Back::kAnotherDevice},
                                           Case{FoldingMount::Kind::kNtfs, Back::kAnotherDeviceReadOnly}),
                         CaseName);

}  // namespace
}  // namespace tv::cli
