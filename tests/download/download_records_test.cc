// The download records and locks against what a user's folder goes through
// between runs: records an earlier release kept, files a deduplicating tool
// made links of one file, and a second run naming the files in another
// letter case on a destination that folds it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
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
#include "download/download.h"
#include "support/fake_s3.h"
#include "support/folding_mount.h"
#include "support/gated_output.h"
#include "support/temp_env.h"

namespace tv::download {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tv::testing::FakeS3;
using tv::testing::GatedOutput;
using tv::testing::ScopedEnv;
using tv::testing::TempDir;

// The checksum of `data` as a session's entry carries it.
std::string Checksum(std::string_view data) { return "blake3:" + Blake3Hex(data); }

class RecordsTest : public ::testing::Test {
 protected:
  RecordsTest() : state_env_("XDG_STATE_HOME", state_.path().string()) { fake_.CreateBucket("bkt"); }

  api::DownloadSession Session(const std::string& prefix, std::vector<api::FileEntry> files) const {
    api::DownloadSession s;
    s.credentials = {fake_.options().access_key, fake_.options().secret_key, "", "", "bkt"};
    s.endpoint = fake_.endpoint();
    s.prefix = prefix;
    s.files = std::move(files);
    return s;
  }

  // Runs the session into `dir`; the lines it printed.
  std::string RunInto(const api::DownloadSession& session, const std::filesystem::path& dir, Outcome& out) {
    std::FILE* lines = std::tmpfile();
    out = download::Run(Context(), {session, dir.string(), lines});
    std::fflush(lines);
    std::rewind(lines);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, lines)) > 0;) text.append(buf, n);
    std::fclose(lines);
    return text;
  }

  // The GetObject requests since the last ClearRequests.
  int Gets() const {
    int n = 0;
    for (const auto& r : fake_.Requests()) n += r.op == "GetObject";
    return n;
  }

  TempDir state_;
  ScopedEnv state_env_;
  FakeS3 fake_;
};

// A record that an earlier release kept, named by the device and inode of
// the file's directory and holding the file's device and inode (and, in
// version 2, its change time), still tells a finished file after its mode
// changed (which moved that time), where this release has no record of the
// file; one whose modification time, or inode, is not the file's does not.
TEST_F(RecordsTest, ARecordOfAnEarlierReleaseStillTellsAFinishedFile) {
  const std::string bytes(4000, 'v');
  fake_.PutObject("bkt", "big.bin", bytes);
  struct Case {
    const char* name;
    int version;
    int64_t mtime_shift;  // added to the recorded modification time's seconds
    uint64_t ino_shift;   // added to the recorded inode
    const char* line;
  };
  const Case cases[] = {
      {"version 2, the same file", 2, 0, 0, "  skip     big.bin"},
      {"version 3, the same file", 3, 0, 0, "  skip     big.bin"},
      {"version 2, another modification time", 2, 1, 0, "  download big.bin"},
      {"version 3, another inode", 3, 0, 1, "  download big.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path records = state_.path() / "tolvenar" / "download";
    std::filesystem::remove_all(records);
    const api::DownloadSession session = Session("", {{"big.bin", 4000, "", "", ""}});
    Outcome out;
    RunInto(session, dir.path(), out);
    ASSERT_TRUE(out.status) << out.status.error().Message();

    // This release's record, replaced by one as the earlier release wrote it.
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(records)) {
      if (e.path().filename().string().size() == 64) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    const std::string text = ReadFile(kept[0]).value();
    const size_t file_line = text.find("\nfile ");
    const size_t end = text.find('\n', file_line + 1);
    ASSERT_NE(end, std::string::npos) << text;
    struct stat d, f;
    ASSERT_EQ(::stat(dir.path().c_str(), &d), 0);
    ASSERT_EQ(::stat((dir.path() / "big.bin").c_str(), &f), 0);
    std::string old =
        fmt::format("tolvenar download version {}\n", c.version) +
        text.substr(text.find('\n') + 1, file_line - text.find('\n')) +
        fmt::format("file {} {} {} {}.{:09d}{}", f.st_dev, f.st_ino + c.ino_shift, f.st_size,
                    f.st_mtim.tv_sec + c.mtime_shift, f.st_mtim.tv_nsec, c.version == 2 ? " 1.000000000" : "") +
        text.substr(end);
    std::filesystem::remove(kept[0]);
    const std::string name = crypto::ToHex(crypto::Sha256(fmt::format("{}:{}/big.bin", d.st_dev, d.st_ino)).value());
    {
      std::ofstream o(records / name, std::ios::binary | std::ios::trunc);
      o << old;
    }
    ASSERT_EQ(::chmod((dir.path() / "big.bin").c_str(), 0600), 0);

    fake_.ClearRequests();
    const std::string lines = RunInto(session, dir.path(), out);
    ASSERT_TRUE(out.status) << out.status.error().Message();
    EXPECT_THAT(lines, HasSubstr(c.line));
    EXPECT_EQ(Gets(), c.mtime_shift == 0 && c.ino_shift == 0 ? 0 : 1);
    EXPECT_EQ(ReadFile(dir.path() / "big.bin").value(), bytes);
  }
}

// A folder where a deduplicating tool made two identical finished files
// links of one file runs again: both are found complete and skipped, none is
// refused. Where the second's object holds other bytes, writing it would
// overwrite the first: it is refused naming both, and the first stays whole.
TEST_F(RecordsTest, FilesMadeLinksOfOneFileAreSkippedWhenComplete) {
  const std::string same = "identical bytes of a scan";
  struct Case {
    const char* name;
    std::string second;  // the object of b.dat
    bool refused;
  };
  const Case cases[] = {
      {"identical content", same, false},
      {"other content of the same size", std::string(same.size(), 'o'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string prefix = c.refused ? "other" : "same";
    fake_.PutObject("bkt", prefix + "/a.dat", same);
    fake_.PutObject("bkt", prefix + "/b.dat", same);
    const auto size = static_cast<int64_t>(same.size());
    Outcome out;
    RunInto(Session(prefix, {{"a.dat", size, "", Checksum(same), ""}, {"b.dat", size, "", Checksum(same), ""}}),
            dir.path(), out);
    ASSERT_TRUE(out.status) << out.status.error().Message();
    // What the deduplicating tool does: b.dat becomes a link of a.dat.
    ASSERT_EQ(::unlink((dir.path() / "b.dat").c_str()), 0);
    ASSERT_EQ(::link((dir.path() / "a.dat").c_str(), (dir.path() / "b.dat").c_str()), 0);
    fake_.PutObject("bkt", prefix + "/b.dat", c.second);

    fake_.ClearRequests();
    const api::DownloadSession again =
        Session(prefix, {{"a.dat", size, "", Checksum(same), ""}, {"b.dat", size, "", Checksum(c.second), ""}});
    const std::string lines = RunInto(again, dir.path(), out);
    EXPECT_THAT(lines, HasSubstr("  skip     a.dat"));
    EXPECT_EQ(ReadFile(dir.path() / "a.dat").value(), same);
    if (c.refused) {
      ASSERT_FALSE(out.status);
      EXPECT_EQ(out.status.error().Message(),
                "download b.dat: filenames \"a.dat\" and \"b.dat\" are one file at the destination; downloading both "
                "would overwrite one");
      EXPECT_EQ(Gets(), 0);
    } else {
      ASSERT_TRUE(out.status) << out.status.error().Message();
      EXPECT_THAT(lines, HasSubstr("  skip     b.dat"));
      EXPECT_EQ(out.bytes, 0);
      EXPECT_EQ(Gets(), 0);
    }
  }
}

// Two runs at once on a destination that folds letter case and gives each
// spelling of a file an inode number of its own: a second run that reaches
// the file the first is writing, by whatever spelling of its folder or its
// name and in whatever script, is refused at once and the first writes its
// bytes; a second run into another folder, or of a name that differs by more
// than letter case, writes its file meanwhile; a run of the second after the
// first ended writes the second's bytes.
TEST_F(RecordsTest, OnAFileSystemThatFoldsNamesOneRunAtATimeWritesAFile) {
  TempDir dir;
  tv::testing::FoldingMount disk(dir.path());
  TV_SKIP_UNLESS_MOUNTED(disk);
  const std::string x(4000, 'x');
  const std::string y(4000, 'y');
  struct Case {
    const char* name;
    const char* first_file;
    const char* second_dir;
    const char* second_file;
    bool refused;
  };
  const Case cases[] = {
      {"the same spelling", "big.bin", "Out", "big.bin", true},
      {"the folder spelled in upper case", "big.bin", "OUT", "big.bin", true},
      {"the file spelled in upper case", "big.bin", "Out", "BIG.bin", true},
      {"the folder spelled in lower case, the file in upper", "big.bin", "out", "BIG.bin", true},
      {"Vietnamese in upper case", "B\u1ea3ng.bin", "Out", "B\u1ea2NG.bin", true},
      {"pinyin in upper case", "\u01ceb.bin", "Out", "\u01cdB.bin", true},
      {"a Roman numeral in upper case", "\u217b.bin", "Out", "\u216b.bin", true},
      {"another folder", "big.bin", "Other", "big.bin", false},
      {"Vietnamese with another tone mark", "B\u1ea3ng.bin", "Out", "B\u00e0ng.bin", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path top = disk.path() / std::to_string(n++);
    std::filesystem::create_directories(top / "Out");
    const std::filesystem::path second_dir = top / c.second_dir;
    const std::string a = "a" + std::to_string(n), b = "b" + std::to_string(n);
    fake_.PutObject("bkt", a + "/" + c.first_file, x);
    fake_.PutObject("bkt", b + "/" + c.second_file, y);
    const api::DownloadSession first = Session(a, {{c.first_file, 4000, "", "", ""}});
    const api::DownloadSession second = Session(b, {{c.second_file, 4000, "", "", ""}});
    GatedOutput gate;
    auto running = std::async(std::launch::async, [&] {
      return download::Run(Context(), {first, (top / "Out").string(), gate.file()});
    });
    ASSERT_TRUE(gate.AwaitHeld());

    Outcome meanwhile = download::Run(Context(), {second, second_dir.string(), nullptr});
    gate.Release();
    Outcome done = running.get();
    ASSERT_TRUE(done.status) << done.status.error().Message();
    EXPECT_EQ(ReadFile(top / "Out" / c.first_file).value(), x);
    if (c.refused) {
      ASSERT_FALSE(meanwhile.status) << "the second run wrote the file the first was writing";
      EXPECT_EQ(
          meanwhile.status.error().Message(),
          fmt::format("download {}: another download is writing {}/{}; run this download again once that one has ended",
                      c.second_file, second_dir.string(), c.second_file));
      EXPECT_EQ(meanwhile.bytes, 0);
    } else {
      ASSERT_TRUE(meanwhile.status) << meanwhile.status.error().Message();
      EXPECT_EQ(ReadFile(second_dir / c.second_file).value(), y);
    }

    Outcome later = download::Run(Context(), {second, second_dir.string(), nullptr});
    ASSERT_TRUE(later.status) << later.status.error().Message();
    EXPECT_EQ(ReadFile(second_dir / c.second_file).value(), y);
    if (!c.refused) {
      EXPECT_EQ(ReadFile(top / "Out" / c.first_file).value(), x);
    }
  }
}

}  // namespace
}  // namespace tv::download
