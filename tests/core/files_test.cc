/*
 * Runs the file helpers against real files in a temporary directory that each test makes for
 * itself, and checks both what they return and what they leave on disk. The failure tests provoke
 * genuine system errors, such as a size limit or a directory in the way, then list the directory
 * to show that nothing stray remains. Tests of opening by path put a FIFO where a file is
 * expected, since a careless open would hang there. The lock tests use two handles on one path,
 * with a second thread that releases the lock or cancels the wait.
 */
#include "core/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/open_gate.h"
#include "support/temp_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using tv::testing::EndsWithoutWaitingOn;
using namespace std::chrono_literals;

// Returns bare file names in a set, so a test can compare a directory's whole content without
// depending on the order in which the file system lists it.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the result
  // compares directly with octal values such as 0600.
  return st.st_mode & 07777;
}

TEST(AtomicReplaceTest, CreatesAndReplacesWithMode) {
  testing::TempDir dir;
  fs::path target = dir.path() / "credentials";
  ASSERT_TRUE(AtomicReplace(target, "first").has_value());
  EXPECT_EQ(*ReadFile(target), "first");
  EXPECT_EQ(ModeOf(target), 0600u);

  // An existing file with wider permissions is replaced by one with the
  // requested mode.
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(AtomicReplace(target, std::string(100000, 'x')).has_value());
  EXPECT_EQ(*ReadFile(target), std::string(100000, 'x'));
  EXPECT_EQ(ModeOf(target), 0600u);

  ASSERT_TRUE(AtomicReplace(target, "", 0640).has_value());
  EXPECT_EQ(*ReadFile(target), "");
  EXPECT_EQ(ModeOf(target), 0640u);
  // The target stands alone, so none of the three replacements left a temporary behind.
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"credentials"});
}

TEST(AtomicReplaceTest, MissingDirectoryFails) {
  testing::TempDir dir;
  fs::path target = dir.path() / "missing" / "file";
  auto st = AtomicReplace(target, "data");
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // text after "create " is left open.
  EXPECT_EQ(st.error().Message().rfind("replace " + target.string() + ": create ", 0), 0u) << st.error().Message();
  EXPECT_TRUE(IsNotExist(st.error()));
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(AtomicReplaceTest, DirectoryAtTargetLeavesNoTemporary) {
  testing::TempDir dir;
  fs::path target = dir.path() / "target";
  fs::create_directory(target);
  dir.WriteFile("target/inside", "keep");
  // A file cannot be renamed over a directory, so the failure comes at the last step, when the
  // temporary already exists and has to be removed.
  auto st = AtomicReplace(target, "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("rename"), std::string::npos) << st.error().Message();
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(*ReadFile(target / "inside"), "keep");
}

TEST(AtomicReplaceTest, FailedWriteKeepsOldFileAndRemovesTemporary) {
  testing::TempDir dir;
  fs::path target = dir.path() / "state";
  ASSERT_TRUE(AtomicReplace(target, "old content").has_value());

  // A file size limit makes the write fail part way (EFBIG).
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so that a process without privileges may
  // raise the soft one again afterwards.
  small.rlim_cur = 4096;
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // return an error that the code under test can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // 64 KiB against a limit of 4096 bytes: the temporary can take the first 4096 and no more, so it
  // holds partial content when the write fails.
  auto st = AtomicReplace(target, std::string(64 * 1024, 'n'));
  // Limit and handler are put back before anything is asserted, because an ASSERT returning early
  // would leave the rest of the test process unable to write past 4096 bytes.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find(": write "), std::string::npos) << st.error().Message();
  EXPECT_EQ(*ReadFile(target), "old content");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"state"});
}

TEST(MakePrivateDirTest, CreatesMissingLeavesExisting) {
  testing::TempDir dir;
  fs::path existing = dir.path() / "a";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  fs::path deep = existing / "b" / "c";
  // Two levels are missing here. Both must come out as 0700, while the existing parent keeps its
  // 0755.
  ASSERT_TRUE(MakePrivateDir(deep).has_value());
  EXPECT_EQ(ModeOf(existing), 0755u);
  EXPECT_EQ(ModeOf(existing / "b"), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_TRUE(MakePrivateDir(deep).has_value());  // already there
  // The trailing slash gives the path an empty last component, which must not keep "d" from being
  // made.
  EXPECT_TRUE(MakePrivateDir(existing.string() + "/d/").has_value());
  EXPECT_EQ(ModeOf(existing / "d"), 0700u);
}

TEST(MakePrivateDirTest, FileInTheWayFails) {
  testing::TempDir dir;
  fs::path file = dir.WriteFile("f", "x");
  auto leaf = MakePrivateDir(file);
  ASSERT_FALSE(leaf.has_value());
  // mkdir itself reports an existing file as EEXIST, which would also be the answer for a
  // directory. The expected text shows that the two are told apart.
  EXPECT_EQ(leaf.error().Message(), "mkdir " + file.string() + ": Not a directory");
  EXPECT_FALSE(MakePrivateDir(file / "sub").has_value());
  EXPECT_FALSE(MakePrivateDir("").has_value());
}

TEST(CheckPrivateDirTest, RefusesADirectoryOthersMayWriteTo) {
  testing::TempDir dir;
  struct Case {
    mode_t mode;
    std::string refusal;  // after "bad owner or permissions on <dir>: "; empty when accepted
  };
  // Only write permission for group or others leads to refusal, so 0755 passes although everyone
  // may read it. Where both may write, as in 0777, the message names others, and the sticky bit in
  // 01777 earns no exception.
  const std::vector<Case> cases = {
      {0700, ""},
      {0755, ""},
      {0500, ""},
      {0770, "mode 0770 lets its group write to it"},
      {0703, "mode 0703 lets others write to it"},
      {0777, "mode 0777 lets others write to it"},
      {01777, "mode 1777 lets others write to it"},
  };
  const fs::path d = dir.path() / "state";
  fs::create_directory(d);
  for (const Case& c : cases) {
    // The trace prints the mode in decimal, so a failure in the 0770 case is labelled 504.
    SCOPED_TRACE(c.mode);
    // chmod sets the mode exactly, whereas a mode given at creation would be cut down by the umask
    // and 0777 might never be tested.
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    auto st = CheckPrivateDir(d);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), "bad owner or permissions on " + d.string() + ": " + c.refusal);
    }
  }
  // The last case left the directory at 01777, which would have the link below refused for its
  // target's mode.
  ASSERT_EQ(::chmod(d.c_str(), 0700), 0);

  // A link that names a private directory is followed to it.
  fs::create_directory_symlink(d, dir.path() / "alias");
  EXPECT_TRUE(CheckPrivateDir(dir.path() / "alias").has_value());
  auto missing = CheckPrivateDir(dir.path() / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(CheckPrivateDir(dir.WriteFile("f", "x")).has_value());
}

TEST(CheckPrivateDirTest, RefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  testing::TempDir dir;
  const fs::path d = dir.path() / "tolvenar";
  fs::create_directory(d);
  ::chmod(d.c_str(), 0700);
  // The mode is already 0700, so the owner alone can be the ground for refusal.
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  const std::string want = "bad owner or permissions on " + d.string() + ": owned by uid 65534, not by uid 0";
  auto st = CheckPrivateDir(d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), want);
  // The directory exists, so there is nothing to create, but the same check must still run and
  // give the same message.
  auto made = MakeCheckedPrivateDir(d);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), want);
}

TEST(CheckPrivateDirTest, MakeCheckedPrivateDirCreatesOrRefuses) {
  testing::TempDir dir;
  const fs::path fresh = dir.path() / "a" / "b";
  ASSERT_TRUE(MakeCheckedPrivateDir(fresh).has_value());
  EXPECT_EQ(ModeOf(fresh), 0700u);
  const fs::path open_dir = dir.path() / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  EXPECT_FALSE(MakeCheckedPrivateDir(open_dir).has_value());
  EXPECT_EQ(ModeOf(open_dir), 0777u);  // refused, not repaired
}

TEST(ReadFileTest, ContentAndMissingFile) {
  testing::TempDir dir;
  // The explicit length 3 keeps the NUL byte in the string, so a reader that handled content as a
  // C string would stop after "a". The whole comes to 200003 bytes.
  std::string data = std::string("a\0b", 3) + std::string(200000, 'z');
  fs::path p = dir.WriteFile("f", data);
  EXPECT_EQ(*ReadFile(p), data);

  auto missing = ReadFile(dir.path() / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The test for a missing file must see through added context, since callers wrap errors before
  // they look at them.
  EXPECT_TRUE(IsNotExist(Wrap(missing.error(), "load")));
  EXPECT_EQ(missing.error().Message(), "open " + (dir.path() / "nope").string() + ": No such file or directory");
  EXPECT_FALSE(IsNotExist(ReadFile(dir.path()).error()));  // a directory: read fails with EISDIR
}

TEST(PositionalIoTest, WriteAtOffsetsAndReadBack) {
  testing::TempDir dir;
  fs::path p = dir.path() / "blob";
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The later part is written first: "world" at offset 6 leaves a gap of six bytes, which "hello "
  // then fills exactly. A write that ignored its offset would show in the text read back.
  ASSERT_TRUE(PWrite(fd, "world", 6).has_value());
  ASSERT_TRUE(PWrite(fd, "hello ", 0).has_value());

  char buf[32];
  auto n = PRead(fd, std::span<char>(buf, 5), 6);
  ASSERT_TRUE(n.has_value());
  // The string is built from the returned count, because the bytes read carry no terminator.
  EXPECT_EQ(std::string(buf, *n), "world");
  n = PRead(fd, std::span<char>(buf, sizeof buf), 0);  // short only at the end
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "hello world");
  // Starting beyond the end of the 11-byte file is a read of nothing, not an error.
  n = PRead(fd, std::span<char>(buf, sizeof buf), 100);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  ::close(fd);

  EXPECT_FALSE(PWrite(-1, "x", 0).has_value());
  EXPECT_FALSE(PRead(-1, std::span<char>(buf, 1), 0).has_value());
}

// Writes of every shape land as ordinary ones would: whole blocks straight
// to the device where the file system allows, the bytes around them, and
// buffers not placed like their offsets, through the page cache. Each write
// is read back at once through the ordinary descriptor.
TEST(DirectWriterTest, WritesOfEveryShapeLandAsOrdinaryOnesWould) {
  testing::TempDir dir;
  const fs::path p = dir.path() / "blob";
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  DirectWriter writer(fd, p);
  EXPECT_EQ(writer.alignment() % 4096, 0u);
  // An alignment of 0 passes the check above too. The cases then use blocks of 4096 so that their
  // offsets and lengths still have a unit.
  const size_t a = writer.alignment() != 0 ? writer.alignment() : 4096;
  // The file starts as eight blocks of zeros, mirrored in want. No case reaches past 8 * a, the
  // last ending exactly there (6a + 1 + 2a - 1), so the size stays the same throughout.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(8 * a)), 0);
  std::string want(8 * a, '\0');
  auto buffer = PageBuffer::Allocate(8 * a);
  ASSERT_TRUE(buffer.has_value());
  ASSERT_EQ(reinterpret_cast<uintptr_t>(buffer->data()) % a, 0u);

  struct Case {
    const char* name;
    size_t offset;
    size_t length;
    bool misplaced;  // the buffer starts one byte off its offset's place
  };
  // With a = 4096, the second case covers bytes 2048 to 10249: a head of 2048 bytes up to the
  // first boundary, one whole block, and a tail of 2057 bytes.
  const Case cases[] = {
      {"whole blocks", 0, 3 * a, false},          {"head, blocks and tail", a / 2, 2 * a + 9, false},
      {"inside one block", 5 * a + 5, 10, false}, {"one block exactly", 4 * a, a, false},
      {"misplaced buffer", a, 2 * a, true},       {"up to the end", 6 * a + 1, 2 * a - 1, false},
  };
  char fill = 'a';
  for (const Case& c : cases) {
    // The data starts at the same remainder modulo a as its file offset, so memory and file reach
    // a block boundary together. One byte more breaks that for the misplaced case.
    char* at = buffer->data() + c.offset % a + (c.misplaced ? 1 : 0);
    std::memset(at, fill, c.length);
    ASSERT_TRUE(writer.Write(std::string_view(at, c.length), static_cast<int64_t>(c.offset)).has_value()) << c.name;
    want.replace(c.offset, c.length, c.length, fill);
    // The whole file is read back, not just the range written, so damage to neighbouring bytes
    // shows as well.
    std::string got(want.size(), '\0');
    auto n = PRead(fd, std::span<char>(got.data(), got.size()), 0);
    ASSERT_TRUE(n.has_value()) << c.name;
    EXPECT_EQ(*n, want.size()) << c.name;
    EXPECT_TRUE(got == want) << c.name;
    // A new letter for each case keeps bytes left by an earlier write from passing for the current
    // one.
    ++fill;
  }
  ::close(fd);
}

// A path that no longer names the open file, whatever stands there (another
// file, nothing, a FIFO that nobody writes), is neither written through nor
// waited on: every write goes to the open file.
TEST(DirectWriterTest, PathOfAnotherFileIsNotWrittenThrough) {
  testing::TempDir dir;
  const fs::path p = dir.path() / "blob";
  const fs::path other = dir.WriteFile("other", std::string(8192, 'o'));
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& named : {other, dir.path() / "missing", fifo}) {
    // O_TRUNC empties the file on each round, so the bytes of the round before cannot satisfy the
    // check at the end.
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(EndsWithoutWaitingOn(fifo,
                                     [&] {
                                       DirectWriter writer(fd, named);
                                       auto buffer = PageBuffer::Allocate(8192);
                                       // A failed ASSERT in here leaves only the lambda, not the
                                       // test. The comparison of the file's content below would
                                       // still notice that nothing was written.
                                       ASSERT_TRUE(buffer.has_value());
                                       std::memset(buffer->data(), 'x', 8192);
                                       ASSERT_TRUE(writer.Write(std::string_view(buffer->data(), 8192), 0).has_value());
                                     }))
        << named << ": waited on the FIFO";
    ::close(fd);
    EXPECT_EQ(*ReadFile(p), std::string(8192, 'x')) << named;
    EXPECT_EQ(*ReadFile(other), std::string(8192, 'o')) << named;
  }
}

// The second view of an open file is of that file whatever its path names
// meanwhile, and never waits: a FIFO put in the file's place, for reading
// or writing, is not opened.
TEST(ReopenSameFileTest, OpensTheOpenFileWhateverStandsAtItsPath) {
  testing::TempDir dir;
  const fs::path p = dir.WriteFile("f.bin", "held bytes");
  const fs::path fifo = dir.path() / "fifo";
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // From here on fd holds what is now f.old, while p is about to name a FIFO.
  fs::rename(p, dir.path() / "f.old");
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both directions matter: a plain open of a FIFO for reading waits for a writer, and one for
  // writing waits for a reader.
  for (const int flags : {O_RDONLY, O_WRONLY}) {
    int again = -1;
    EXPECT_TRUE(EndsWithoutWaitingOn(p, [&] { again = ReopenSameFile(fd, p, flags); })) << flags;
    ASSERT_GE(again, 0) << flags;
    struct stat a {
    }, b{};
    ASSERT_EQ(::fstat(fd, &a), 0);
    ASSERT_EQ(::fstat(again, &b), 0);
    // The shared inode number shows that the new descriptor is of the renamed file and not of the
    // FIFO at p.
    EXPECT_EQ(a.st_ino, b.st_ino) << flags;
    // The caller gets an ordinary blocking descriptor, even if the open needed O_NONBLOCK to avoid
    // waiting.
    EXPECT_EQ(::fcntl(again, F_GETFL) & O_NONBLOCK, 0) << flags;
    ::close(again);
  }
  // A descriptor that is not of a regular file has no second view.
  const int pipe_end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // On Linux, opening a FIFO for both reading and writing does not wait for a peer.
  ASSERT_GE(pipe_end, 0);
  EXPECT_TRUE(EndsWithoutWaitingOn(fifo, [&] { EXPECT_EQ(ReopenSameFile(pipe_end, fifo, O_RDONLY), -1); }));
  ::close(pipe_end);
  ::close(fd);
}

TEST(LockFileTest, TwoHandlesInOneProcessExcludeEachOther) {
  testing::TempDir dir;
  fs::path path = dir.path() / "credentials.lock";
  // Two handles are opened by the same process on purpose. POSIX record locks belong to the
  // process and would let both succeed, so the lock has to belong to the handle.
  auto a = LockFile::Open(path);
  auto b = LockFile::Open(path);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(ModeOf(path), 0600u);

  EXPECT_TRUE(*a->TryLock());
  EXPECT_TRUE(a->locked());
  // A lock held elsewhere is a successful result holding false; dereferencing relies on there
  // being no error.
  EXPECT_FALSE(*b->TryLock());
  a->Unlock();
  EXPECT_TRUE(*b->TryLock());

  // Destroying the holder releases the lock; the file stays.
  {
    // The move takes the held lock along with the handle, so it lasts until the end of this block
    // and not as long as b.
    LockFile holder = std::move(*b);
    EXPECT_TRUE(holder.locked());
    EXPECT_FALSE(*a->TryLock());
  }
  EXPECT_TRUE(*a->TryLock());
  EXPECT_TRUE(fs::exists(path));
}

TEST(LockFileTest, LinkAtThePathIsNotFollowed) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "elsewhere";
  const fs::path link = dir.path() / "x.lock";
  // The link dangles: its target does not exist, so an open that followed it while creating would
  // make the file "elsewhere".
  fs::create_symlink(target, link);
  auto lock = LockFile::Open(link);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().Message(), "open " + link.string() + ": " + std::strerror(ELOOP));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(LockFileTest, LockWithContextWaitsForRelease) {
  testing::TempDir dir;
  fs::path path = dir.path() / "l";
  auto holder = LockFile::Open(path);
  auto waiter = LockFile::Open(path);
  ASSERT_TRUE(holder.has_value() && waiter.has_value());
  ASSERT_TRUE(*holder->TryLock());
  // Taken before the releasing thread starts, so the 100 ms lower bound below holds however late
  // that thread is scheduled.
  auto start = Clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    holder->Unlock();
  });
  Status st = waiter->LockWithContext(Context::Background(), 5ms);
  // Joined before the assertions, because returning from the test with a joinable std::thread
  // would terminate the process.
  release.join();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(waiter->locked());
  EXPECT_GE(Clock::now() - start, 100ms);
}

TEST(LockFileTest, LockWithContextGivesUpWhenContextEnds) {
  testing::TempDir dir;
  fs::path path = dir.path() / "l";
  auto holder = LockFile::Open(path);
  auto waiter = LockFile::Open(path);
  ASSERT_TRUE(holder.has_value() && waiter.has_value());
  ASSERT_TRUE(*holder->TryLock());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = Clock::now();
  // The cancel comes after 50 ms and the retry interval is 1 s. A wait that looked at the context
  // only between tries would last about a second and miss the 900 ms bound.
  Status st = waiter->LockWithContext(ctx, 1s);  // the cancel must cut the wait short
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
  EXPECT_LT(Clock::now() - start, 900ms);
  EXPECT_FALSE(waiter->locked());

  // The holder still has the lock, so this wait can end only by its deadline, which is reported as
  // a different error from a cancel.
  auto [expired, cancel2] = Context::WithTimeout(Context::Background(), 30ms);
  st = waiter->LockWithContext(expired);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded()));

  // A scope that has already ended takes nothing, even from a free lock.
  holder->Unlock();
  // This is the context cancelled earlier, so it has ended before the call begins.
  st = waiter->LockWithContext(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(waiter->locked());
}

}  // namespace
}  // namespace tv
