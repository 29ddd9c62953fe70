// The locks and marks of the download records, as the daemon's managed
// transfers use them to tell a file that something wrote since they let it
// go.

#include "core/version_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "core/confined.h"
#include "core/files.h"
#include "support/temp_env.h"

namespace tv {
namespace {

using tv::testing::TempDir;

// Writes `data` over the file at `path` in place (created where missing).
bool WriteFile(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd.valid() && PWrite(fd.get(), data, 0);
}

class VersionRecordTest : public ::testing::Test {
 protected:
  VersionRecordTest() {
    std::filesystem::create_directories(out_);
    dir_ = Fd(::open(out_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  Result<FileRecord> Hold(VersionRecords& records) { return records.Hold(dir_.get(), "big.bin", Path()); }

  std::string Path() const { return (out_ / "big.bin").string(); }

  // The file's state as a run reads it.
  FileState Now() const {
    struct stat st;
    EXPECT_EQ(::stat(Path().c_str(), &st), 0);
    return FileState::Of(st);
  }

  TempDir home_;
  const std::filesystem::path records_dir_ = home_.path() / "state";
  const std::filesystem::path out_ = home_.path() / "out";
  Fd dir_;
};

TEST_F(VersionRecordTest, ASecondHoldIsRefusedUntilTheFirstLetsGo) {
  VersionRecords a(records_dir_), b(records_dir_);
  {
    auto first = Hold(a);
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_TRUE(first->usable());
    auto second = Hold(b);
    ASSERT_FALSE(second);
    ASSERT_NE(As<FileHeldError>(second.error()), nullptr);
    EXPECT_EQ(second.error().Message(), "another download is writing " + Path());
  }
  EXPECT_TRUE(Hold(b));
}

// The holds of one set (one run, or the runs of one request, which judge
// their own files against one another) exclude every other set's, but not
// one another's names that differ in letter case only; the same path twice
// is refused in any set.
TEST_F(VersionRecordTest, OneSetHoldsNamesThatDifferInCaseAtOnce) {
  VersionRecords mine(records_dir_), others(records_dir_);
  auto lower = mine.Hold(dir_.get(), "report.txt", "report.txt");
  ASSERT_TRUE(lower) << lower.error().Message();
  auto upper = mine.Hold(dir_.get(), "REPORT.txt", "REPORT.txt");
  ASSERT_TRUE(upper) << upper.error().Message();
  EXPECT_FALSE(mine.Hold(dir_.get(), "report.txt", "report.txt"));
  EXPECT_FALSE(others.Hold(dir_.get(), "Report.txt", "Report.txt"));
  // The spelling stays held while one of the set's holds of it lives.
  *lower = FileRecord();
  EXPECT_FALSE(others.Hold(dir_.get(), "Report.txt", "Report.txt"));
  *upper = FileRecord();
  EXPECT_TRUE(others.Hold(dir_.get(), "Report.txt", "Report.txt"));
}

// What a run of the transfer "t-1" finds in the record of its file 0, after
// what happened once it had left the file in its last state.
TEST_F(VersionRecordTest, OnlyTheFilesOwnMarkOfItsStateAsItIsLetsATransferContinue) {
  struct Case {
    std::string name;
    // Done while the transfer has let the file go: with a hold of its own
    // (another download), or to the file itself.
    std::function<void(FileRecord& other, const std::string& path)> meanwhile;
    bool continues;
  };
  const ObjectVersion version{"bkt", "k", "\"e\"", 5};
  const Case cases[] = {
      {"nothing", [](FileRecord&, const std::string&) {}, true},
      {"the foreground downloader wrote it",
       [&](FileRecord& other, const std::string& path) {
         other.Remove();
         ASSERT_TRUE(WriteFile(path, "other"));
         struct stat st;
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         other.Save(version, FileState::Of(st));
       },
       false},
      {"the foreground downloader began to write it", [](FileRecord& other, const std::string&) { other.Remove(); },
       false},
      {"another transfer holds it", [](FileRecord& other, const std::string&) { other.Mark("t-2", 0, std::nullopt); },
       false},
      {"another file of the transfer",
       [](FileRecord& other, const std::string&) { other.Mark("t-1", 1, std::nullopt); }, false},
      {"something else rewrote it",
       [](FileRecord&, const std::string& path) {
         ASSERT_TRUE(WriteFile(path, "bytes"));  // the same size
       },
       false},
      {"something else cut it short",
       [](FileRecord&, const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 2), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(Path(), "bytes"));
    VersionRecords records(records_dir_);
    {
      auto held = Hold(records);
      ASSERT_TRUE(held) << held.error().Message();
      held->Mark("t-1", 0, std::nullopt);
      Fd fd(::open(Path().c_str(), O_RDWR | O_CLOEXEC));
      std::optional<FileState> left = SealModificationTime(fd.get());
      ASSERT_TRUE(left);
      held->Mark("t-1", 0, left);
    }
    {
      VersionRecords others(records_dir_);
      auto other = Hold(others);
      ASSERT_TRUE(other) << other.error().Message();
      c.meanwhile(*other, Path());
    }
    auto again = Hold(records);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->LeftBy("t-1", 0, Now()), c.continues);
  }
}

TEST_F(VersionRecordTest, AMarkWithoutAStateIsTheTransfersOwnAfterItsProcessEnded) {
  ASSERT_TRUE(WriteFile(Path(), "bytes"));
  VersionRecords records(records_dir_);
  {
    auto held = Hold(records);
    ASSERT_TRUE(held);
    // The first hold of a file no download held before finds nothing to
    // tell against: a transfer of an earlier release continues as it did.
    EXPECT_TRUE(held->LeftBy("t-1", 0, Now()));
    held->Mark("t-1", 0, std::nullopt);
  }
  ASSERT_TRUE(WriteFile(Path(), "more bytes"));  // its own last writes, never sealed
  auto again = Hold(records);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->LeftBy("t-1", 0, Now()));
  EXPECT_FALSE(again->LeftBy("t-2", 0, Now()));
}

TEST_F(VersionRecordTest, AMarkIsNoRecordOfAVersion) {
  ASSERT_TRUE(WriteFile(Path(), "bytes"));
  VersionRecords records(records_dir_);
  auto held = Hold(records);
  ASSERT_TRUE(held);
  held->Mark("t-1", 0, Now());
  EXPECT_FALSE(held->Load("bkt", "k", Now()));
}

TEST_F(VersionRecordTest, SealedTimeIsTheOneReadBackAndBelowTheLastWrite) {
  ASSERT_TRUE(WriteFile(Path(), "bytes"));
  const FileState before = Now();
  Fd fd(::open(Path().c_str(), O_RDWR | O_CLOEXEC));
  std::optional<FileState> sealed = SealModificationTime(fd.get());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, Now());
  EXPECT_LT(std::make_pair(sealed->mtime_sec, sealed->mtime_nsec), std::make_pair(before.mtime_sec, before.mtime_nsec));
}

}  // namespace
}  // namespace tv
