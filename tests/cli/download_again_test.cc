// `tolvenar download` run again over a finished download after ordinary care
// of its files, as a user whose file modes count: the real binary under an
// ordinary user id, its home and data that user's own, against the fake
// platform and a fake store that records what was asked of it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "core/files.h"
#include "support/fake_s3.h"
#include "support/run_process.h"

namespace tv::cli {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kBucket = "tv-cli-again";
// The user the binary runs as (nobody), and a group of another user.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;
constexpr gid_t kOtherGroup = 100;

const std::vector<std::pair<std::string, std::string>>& Files() {
  static const auto* files = new std::vector<std::pair<std::string, std::string>>{
      {"big-scan.tif", std::string(96 * 1024, 's')},
      {"notes.txt", "notes on the scans"},
      {"pages/page-1.png", std::string(4000, '1')},
      {"pages/page-2.png", std::string(5000, '2')},
  };
  return *files;
}

// Gives `path` and everything below it to the user.
void GiveToUser(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), kUser, kGroup), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kUser, kGroup), 0) << e.path();
  }
}

// Sets the mode of `path` and everything below it: `dirs` for directories,
// `files` for the rest.
void ChmodAll(const fs::path& path, mode_t dirs, mode_t files) {
  std::vector<fs::path> all{path};
  for (const auto& e : fs::recursive_directory_iterator(path)) all.push_back(e.path());
  for (const fs::path& p : all) ASSERT_EQ(::chmod(p.c_str(), fs::is_directory(p) ? dirs : files), 0) << p;
}

class DownloadAgainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running the binary as another user needs root";
    testing::FakeS3Options options;
    options.access_key = "testing";
    options.secret_key = "testing";
    options.session_token = "testing";
    fake_ = std::make_unique<testing::FakeS3>(options);
    fake_->CreateBucket(kBucket);
    nlohmann::json files = nlohmann::json::array();
    int64_t total = 0;
    for (const auto& [name, bytes] : Files()) {
      fake_->PutObject(kBucket, "dl/" + name, bytes);
      files.push_back({{"filename", name}, {"size", bytes.size()}});
      total += static_cast<int64_t>(bytes.size());
    }
    h_.SignIn();
    auto& p = h_.platform();
    p.Route("GET", "/api/assets/A/content/",
            {Answer::Json(200, nlohmann::json::array(
                                   {{{"id", "C1"}, {"status", "available"}, {"size_bytes", total}, {"files", files}}})
                                   .dump())});
    p.Route("POST", "/api/transfers/", {Answer::Json(201, SessionJSON("D", fake_->endpoint(), kBucket, "dl/", files))});
    p.Route("PATCH", "/api/transfers/D/", {Answer::Json(200, "{}")});
    p.Route("POST", "/api/transfers/D/complete/", {Answer::Json(200, R"({"status":"complete"})")});
    GiveToUser(h_.home().path());
  }

  // Runs the binary as the user, downloading into `out`.
  testing::RunResult Download(const fs::path& out) const {
    std::vector<std::string> argv{"setpriv",
                                  "--reuid=" + std::to_string(kUser),
                                  "--regid=" + std::to_string(kGroup),
                                  "--clear-groups",
                                  TV_BINARY_PATH,
                                  "download",
                                  "--asset",
                                  "A",
                                  "--output",
                                  out.string()};
    return h_.RunArgv(argv);
  }

  // The objects the store was asked for since the last ClearRequests.
  std::vector<std::string> Fetched() const {
    std::vector<std::string> keys;
    for (const auto& r : fake_->Requests()) {
      if (r.op == "GetObject") keys.push_back(r.target.substr(0, r.target.find('?')));
    }
    return keys;
  }

  // A finished download into `out`, made by the user.
  void Finished(const fs::path& out) {
    testing::RunResult first = Download(out);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_THAT(first.out, HasSubstr("Done. 4 file(s) written to "));
    fake_->ClearRequests();
  }

  // A run again that skips every file but `fetched` (empty: none), which it
  // writes again, and asks the store for that one alone.
  void ExpectSkipped(const fs::path& out, const std::string& fetched = "") {
    testing::RunResult again = Download(out);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_THAT(again.out, HasSubstr("Done. 4 file(s) written to " + out.string() + "\n"));
    for (const auto& [name, bytes] : Files()) {
      if (name == fetched) {
        EXPECT_THAT(again.out, HasSubstr("  download " + name)) << again.out;
      } else {
        EXPECT_THAT(again.out, HasSubstr("  skip     " + name)) << again.out;
      }
      EXPECT_EQ(ReadFile(out / name).value_or("<missing>"), bytes) << name;
    }
    const std::vector<std::string> want = fetched.empty()
                                              ? std::vector<std::string>{}
                                              : std::vector<std::string>{"/" + std::string(kBucket) + "/dl/" + fetched};
    EXPECT_EQ(Fetched(), want);
  }

  CliHarness h_;
  std::unique_ptr<testing::FakeS3> fake_;
};

// A finished download whose files and folders are made read-only (chmod -R
// a-w), run again, skips every file, asks the store for none, and ends well.
TEST_F(DownloadAgainTest, AWriteProtectedFinishedDownloadIsSkipped) {
  const fs::path out = h_.home().path() / "data";
  ASSERT_NO_FATAL_FAILURE(Finished(out));
  ChmodAll(out, 0555, 0444);
  ExpectSkipped(out);
  ChmodAll(out, 0755, 0644);
}

// What changes a finished file's status and not its bytes leaves it finished:
// the next run skips it and fetches nothing. A file rewritten since is
// fetched again (the user who did change it).
TEST_F(DownloadAgainTest, CareOfTheFilesStatusLeavesThemFinished) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& out, const fs::path& home)> care;
    std::string fetched;  // the file the next run writes again; empty: none
  };
  const Case cases[] = {
      {"chmod of a file",
       [](const fs::path& out, const fs::path&) {
         fs::permissions(out / "big-scan.tif", fs::perms::owner_read | fs::perms::owner_write);
       },
       ""},
      {"chown of a file to another group",
       [](const fs::path& out, const fs::path&) {
         ASSERT_EQ(::chown((out / "big-scan.tif").c_str(), kUser, kOtherGroup), 0);
       },
       ""},
      {"a hard link to a file elsewhere",
       [](const fs::path& out, const fs::path& home) {
         fs::create_directories(home / "backup");
         fs::create_hard_link(out / "big-scan.tif", home / "backup" / "big-scan.tif");
       },
       ""},
      {"a backup of the tree made of hard links (cp -al)",
       [](const fs::path& out, const fs::path& home) {
         auto r = testing::RunProcess({"cp", "-al", out.string(), (home / "backup-tree").string()});
         ASSERT_TRUE(r && r->exit_code == 0);
       },
       ""},
      {"a file rewritten with other bytes of its size",
       [](const fs::path& out, const fs::path&) {
         const int fd = ::open((out / "pages/page-1.png").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         EXPECT_TRUE(PWrite(fd, std::string(Files()[2].second.size(), 'w'), 0));
         ::close(fd);
       },
       "pages/page-1.png"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = h_.home().path() / ("data-" + std::to_string(n++));
    ASSERT_NO_FATAL_FAILURE(Finished(out));
    ASSERT_NO_FATAL_FAILURE(c.care(out, h_.home().path()));
    ExpectSkipped(out, c.fetched);
  }
}

}  // namespace
}  // namespace tv::cli
