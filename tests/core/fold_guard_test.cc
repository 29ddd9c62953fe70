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

// No scratch directory of the probe is left below `dir`.
void ExpectNoScratchLeft(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with(".tv-fold-") && name.size() == 45) << e.path();
  }
}

struct Case {
  const char* name;
  std::vector<std::string> before;  // files there before the run
  std::vector<std::string> paths;
  Refusals folded;     // on a file system that folds as exFAT does
  Refusals plain;      // on one that does not
  bool sigma = false;  // `folded` needs final sigma folded too
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"letter case", {}, {"Report.txt", "REPORT.txt", "other.bin"}, {{"REPORT.txt", "Report.txt"}}, {}},
      {"a folded directory", {}, {"Dir/x.txt", "DIR/x.txt"}, {{"DIR/x.txt", "Dir/x.txt"}}, {}},
      {"final sigma", {}, {"ΤΕΛΟΣ.txt", "τελος.txt"}, {{"τελος.txt", "ΤΕΛΟΣ.txt"}}, {}, /*sigma=*/true},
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
      // Only the probe's own scratch directories are left out of a listing.
      {"names that begin as the probe's scratch",
       {".tv-fold-a"},
       {".TV-FOLD-A", ".tv-fold-a", ".tv-fold-0", ".TV-FOLD-0"},
       {{".tv-fold-a", ".TV-FOLD-A"}, {".TV-FOLD-0", ".tv-fold-0"}},
       {}},
      {"final sigma in names that begin as the probe's scratch",
       {".tv-fold-σ.txt"},
       {".tv-fold-ς.txt", ".tv-fold-σ.txt"},
       {{".tv-fold-σ.txt", ".tv-fold-ς.txt"}},
       {},
       /*sigma=*/true},
  };
  return cases;
}

// How the directory under test folds names.
struct Folding {
  bool folds = false;  // letter case
  bool sigma = false;  // final sigma
};

// Every case, run twice into the same directory: the second run finds every
// file it wrote under its own name and refuses what the first refused.
void ExpectCases(const fs::path& base, Folding folding) {
  int n = 0;
  for (const Case& c : Cases()) {
    const fs::path dir = base / std::to_string(n++);
    fs::create_directories(dir);
    for (const std::string& b : c.before) {
      fs::create_directories((dir / b).parent_path());
      std::ofstream(dir / b) << "older";
    }
    const bool folded = folding.folds && (folding.sigma || !c.sigma);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(WriteRun(dir, c.paths), folded ? c.folded : c.plain) << c.name << ", run " << round + 1;
    }
  }
  ExpectNoScratchLeft(base);
}

class FoldGuardMountTest : public ::testing::TestWithParam<testing::FoldingMount::Kind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, FoldGuardMountTest, ::testing::ValuesIn(testing::kFoldingKinds),
                         [](const auto& info) { return std::string(testing::FoldingMount::Name(info.param)); });

TEST_P(FoldGuardMountTest, OnAFileSystemThatFoldsNamesTwoFilesOfARunAreNeverOne) {
  testing::TempDir tmp;
  testing::FoldingMount disk(tmp.path(), GetParam());
  TV_SKIP_UNLESS_MOUNTED(disk);
  ExpectCases(disk.path(), {true, disk.folds_final_sigma()});
}

TEST(FoldGuardTest, OnAFileSystemThatKeepsNamesApartEveryFileIsItsOwn) {
  testing::TempDir tmp;
  std::ofstream(tmp.path() / "probe") << "x";
  ASSERT_FALSE(fs::exists(tmp.path() / "PROBE")) << "the test directory folds letter case";
  ExpectCases(tmp.path(), {});
}

// Where the check cannot make its probe, `root` (spelled `dir` for writing)
// holds a run's files; a run again over them as they stand is not refused,
// a name that the destination takes for one of them is refused naming it,
// and a new name, or one that could only be a file not of the run, is not.
void ExpectChecksWithoutAProbe(const fs::path& dir, const fs::path& root_path, const testing::FoldingMount& disk) {
  const int root = ::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0) << root_path;
  FoldGuard folds;
  for (const std::string p : {"Report.txt", "Dir/x.txt", "ΤΕΛΟΣ.txt", "other.bin"}) {
    EXPECT_EQ(folds.Check(root, p), std::nullopt) << p;
    folds.Note(root, p);
  }
  for (const auto& c : disk.folded_names()) EXPECT_EQ(folds.Check(root, c.second), c.first) << c.second;
  for (const std::string p : {"DIR/new.txt", "new.txt", "OLD.txt", "Other.bin.part"}) {
    EXPECT_EQ(folds.Check(root, p), std::nullopt) << p;
  }
  ::close(root);
  ExpectNoScratchLeft(dir);
}

// Writes the files ExpectChecksWithoutAProbe looks for below `dir`.
void WriteFilesOfARun(const fs::path& dir) {
  for (const std::string p : {"Report.txt", "Dir/x.txt", "ΤΕΛΟΣ.txt", "other.bin", "old.txt"}) {
    fs::create_directories((dir / p).parent_path());
    std::ofstream(dir / p) << std::string(3000, 'x');
  }
}

// A stick so full that no scratch directory can be made there: a run again
// still completes, and a folded name is still refused.
TEST_P(FoldGuardMountTest, OnAFullFileSystemThatFoldsNamesAFoldedNameIsStillRefused) {
  testing::TempDir tmp;
  testing::FoldingMount disk(tmp.path(), GetParam(), 16 << 20);
  TV_SKIP_UNLESS_MOUNTED(disk);
  WriteFilesOfARun(disk.path());
  {
    std::ofstream filler(disk.path() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 16 * 256 && filler.write(block.data(), block.size()); ++i) filler.flush();
  }
  {
    // What the blocks left: a byte at a time, to the last.
    std::ofstream filler(disk.path() / "filler", std::ios::binary | std::ios::app);
    for (int i = 0; i < 4096 && filler.put('f'); ++i) filler.flush();
  }
  if (::mkdir((disk.path() / "scratch").c_str(), 0700) == 0) {
    // NTFS keeps free records for directories even when its clusters are full.
    ASSERT_EQ(disk.kind(), testing::FoldingMount::Kind::kNtfs) << "the exFAT image is not full";
    fs::remove(disk.path() / "scratch");
  } else {
    ASSERT_EQ(errno, ENOSPC);
  }
  ExpectChecksWithoutAProbe(disk.path(), disk.path(), disk);
}

// The same through a read-only view of the mount.
TEST_P(FoldGuardMountTest, OnAReadOnlyFileSystemThatFoldsNamesAFoldedNameIsStillRefused) {
  testing::TempDir tmp;
  testing::FoldingMount disk(tmp.path(), GetParam());
  TV_SKIP_UNLESS_MOUNTED(disk);
  WriteFilesOfARun(disk.path());
  const fs::path view = disk.ReadOnlyView();
  ASSERT_FALSE(view.empty());
  ASSERT_NE(::mkdir((view / "scratch").c_str(), 0700), 0);
  ASSERT_EQ(errno, EROFS);
  ExpectChecksWithoutAProbe(disk.path(), view, disk);
}

// Two paths noted as one file (a record rebuilt from what the store says
// earlier runs held, where the path to be judged is one of them): each is
// taken for the other, whichever was noted first, so no path's own note
// vouches for it.
TEST_P(FoldGuardMountTest, OfTwoNotedNamesOfOneFileEachIsTheOtherWhicheverWasNotedFirst) {
  testing::TempDir tmp;
  testing::FoldingMount disk(tmp.path(), GetParam());
  TV_SKIP_UNLESS_MOUNTED(disk);
  std::ofstream(disk.path() / "Results.csv") << "earlier";
  int root = ::open(disk.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  for (const bool lower_first : {true, false}) {
    SCOPED_TRACE(lower_first ? "lower noted first" : "upper noted first");
    FoldGuard folds;
    folds.Note(root, lower_first ? "results.csv" : "Results.csv");
    folds.Note(root, lower_first ? "Results.csv" : "results.csv");
    EXPECT_EQ(folds.Check(root, "results.csv"), "Results.csv");
    EXPECT_EQ(folds.Check(root, "Results.csv"), "results.csv");
  }
  ::close(root);
  ExpectNoScratchLeft(disk.path());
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

// A link to a directory of the destination leads to that directory's
// files: a file reached through it is the one reached without it.
TEST(FoldGuardTest, ADirectoryLinkLeadsToTheFilesOfItsDirectory) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "v2");
  fs::create_directory_symlink("v2", tmp.path() / "latest");
  EXPECT_EQ(WriteRun(tmp.path(), {"v2/x.bin", "latest/x.bin", "latest/y.bin", "v2/y.bin"}),
            (Refusals{{"latest/x.bin", "v2/x.bin"}, {"v2/y.bin", "latest/y.bin"}}));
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
