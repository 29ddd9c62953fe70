#include "core/fold_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/folding_mount.h"
#include "support/temp_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using Refusals = std::vector<std::pair<std::string, std::string>>;  // (later, earlier)

// Writes `paths` below `dir` in order as one run does: each file is checked
// first and, unless it is refused, written (its directories made) and noted.
Refusals WriteRun(const fs::path& dir, const std::vector<std::string>& paths) {
  int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(root, 0);
  FoldGuard folds;
  Refusals refused;
  for (const std::string& p : paths) {
    if (auto other = folds.Check(root, p)) {
      refused.emplace_back(p, *other);
      continue;
    }
    fs::create_directories((dir / p).parent_path());
    std::ofstream(dir / p, std::ios::trunc) << p;
    folds.Note(root, p);
  }
  ::close(root);
  return refused;
}

struct Case {
  const char* name;
  std::vector<std::string> before;  // files there before the run
  std::vector<std::string> paths;
  Refusals folded;  // on a file system that folds as exFAT does
  Refusals plain;   // on one that does not
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"letter case", {}, {"Report.txt", "REPORT.txt", "other.bin"}, {{"REPORT.txt", "Report.txt"}}, {}},
      {"a folded directory", {}, {"Dir/x.txt", "DIR/x.txt"}, {{"DIR/x.txt", "Dir/x.txt"}}, {}},
      {"final sigma", {}, {"ΤΕΛΟΣ.txt", "τελος.txt"}, {{"τελος.txt", "ΤΕΛΟΣ.txt"}}, {}},
      {"two files in one folded directory", {}, {"Dir/a.txt", "DIR/b.txt"}, {}, {}},
      {"names exFAT keeps apart",
       {},
       {"straße.txt", "STRASSE.txt", "\u00e9.txt", "e\u0301.txt", "\u212a.txt", "k.txt"},
       {},
       {}},
      {"a directory there before under another spelling",
       {"dir/old.txt"},
       {"Dir/a.txt", "Dir/b.txt", "DIR/a.txt"},
       {{"DIR/a.txt", "Dir/a.txt"}},
       {}},
      {"another spelling there before the run",
       {"report.txt"},
       {"Report.txt", "REPORT.txt"},
       {{"REPORT.txt", "Report.txt"}},
       {}},
  };
  return cases;
}

// Every case, run twice into the same directory: the second run finds every
// file it wrote under its own name and refuses what the first refused.
void ExpectCases(const fs::path& base, bool folding) {
  int n = 0;
  for (const Case& c : Cases()) {
    const fs::path dir = base / std::to_string(n++);
    fs::create_directories(dir);
    for (const std::string& b : c.before) {
      fs::create_directories((dir / b).parent_path());
      std::ofstream(dir / b) << "older";
    }
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(WriteRun(dir, c.paths), folding ? c.folded : c.plain) << c.name << ", run " << round + 1;
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith(".tv-fold-")));
  }
}

TEST(FoldGuardTest, OnAFileSystemThatFoldsNamesTwoFilesOfARunAreNeverOne) {
  testing::TempDir tmp;
  testing::FoldingMount disk(tmp.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  ExpectCases(disk.path(), /*folding=*/true);
}

TEST(FoldGuardTest, OnAFileSystemThatKeepsNamesApartEveryFileIsItsOwn) {
  testing::TempDir tmp;
  std::ofstream(tmp.path() / "probe") << "x";
  ASSERT_FALSE(fs::exists(tmp.path() / "PROBE")) << "the test directory folds letter case";
  ExpectCases(tmp.path(), /*folding=*/false);
}

// Folding is told where each file lands: a destination on a file system
// that keeps names apart, with a folding mount inside it, keeps both files
// of a pair beside the mount and refuses the later one inside it.
TEST(FoldGuardTest, AFoldingMountInsideADestinationFoldsOnlyBelowIt) {
  testing::TempDir tmp;
  testing::FoldingMount disk(tmp.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  ASSERT_EQ(disk.path(), tmp.path() / "folding");
  EXPECT_EQ(WriteRun(tmp.path(), {"Report.txt", "folding/Report.txt", "REPORT.txt", "folding/REPORT.txt"}),
            (Refusals{{"folding/REPORT.txt", "folding/Report.txt"}}));
}

// Two names that the destination holds as links of one file are one file,
// whatever their spellings.
TEST(FoldGuardTest, TwoNamesOfOneFileAreOne) {
  testing::TempDir tmp;
  std::ofstream(tmp.path() / "a.txt") << "older";
  fs::create_hard_link(tmp.path() / "a.txt", tmp.path() / "b.txt");
  EXPECT_EQ(WriteRun(tmp.path(), {"a.txt", "b.txt"}), (Refusals{{"b.txt", "a.txt"}}));
}

// A file that was given the inode number of a noted file removed since is
// a file of its own: numbers are told apart only for files of more links.
TEST(FoldGuardTest, AFileGivenTheNumberOfARemovedOneIsItsOwn) {
  testing::TempDir tmp;
  int root = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  FoldGuard folds;
  bool reused = false;
  // The file system hands the freed number out again, unless another
  // writer takes it first.
  for (int i = 0; i < 20 && !reused; ++i) {
    const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
    std::ofstream(tmp.path() / a) << "a";
    folds.Note(root, a);
    struct stat was {};
    ASSERT_EQ(::stat((tmp.path() / a).c_str(), &was), 0);
    fs::remove(tmp.path() / a);
    std::ofstream(tmp.path() / b) << "b";
    struct stat now {};
    ASSERT_EQ(::stat((tmp.path() / b).c_str(), &now), 0);
    reused = now.st_ino == was.st_ino;
    EXPECT_EQ(folds.Check(root, b), std::nullopt) << b;
  }
  ::close(root);
  if (!reused) GTEST_SKIP() << "the file system gave no removed file's number to a new one";
}

}  // namespace
}  // namespace tv
