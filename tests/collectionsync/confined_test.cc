// The destination handle, the state file and the confined file operations.

#include "collectionsync/confined.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"
#include "support/open_gate.h"
#include "support/temp_env.h"

namespace tv::collectionsync {
namespace {

using ::testing::HasSubstr;
using tv::testing::TempDir;
namespace fs = std::filesystem;

// Exercises file operations that work relative to an opened destination directory: checking paths,
// loading and saving state, opening, removing, relocating and matching by digest. The fixture
// supplies a temporary directory with "dest" below it and a Root opened on that. Tests arrange and
// inspect files by ordinary path through at() and Write(), then act through root_, so the two
// views can be compared. Conditions that a plain directory cannot produce come from a system call
// filter on a separate thread and from a hook that runs while an open waits.
class ConfinedTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(dir_.path() / "dest");
    root_.emplace(Root::OpenPath(dest()).value());
  }
  std::string dest() const { return (dir_.path() / "dest").string(); }
  // An empty `rel` names the destination itself. An absolute one would replace the whole path, so
  // callers pass relative names only.
  fs::path at(const std::string& rel) const { return dir_.path() / "dest" / rel; }
  void Write(const std::string& rel, const std::string& body) { dir_.WriteFile("dest/" + rel, body); }

  TempDir dir_;
  // Optional because the handle can be opened only once SetUp has made the directory, and because
  // a test that recreates "dest" must open it anew. Declared after dir_, so it is destroyed before
  // the temporary directory.
  std::optional<Root> root_;
};

TEST(CleanRelative, OnlyCleanRelativePathsPass) {
  // "..a" is an ordinary name: only a component that is exactly ".." counts as the parent.
  for (const char* ok : {"a", "a/b.txt", "..a/b", "a b/c"}) EXPECT_TRUE(cleanRelative(ok)) << ok;
  // "a/../b" would normalise to "b" and is refused all the same, so a path is judged as written
  // and not tidied first.
  for (const char* bad : {"", "/a", "a\\b", "a//b", "./a", "a/.", "a/", "..", "../a", "a/../b", "."}) {
    auto r = cleanRelative(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "unsafe relative path");
  }
}

TEST_F(ConfinedTest, StateRoundTripsInItsFileFormat) {
  // A missing state file is not an error: the load succeeds even when it may create nothing.
  auto fresh = loadState(*root_, "c1", /*create=*/false);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fs::exists(at(".tolvenar")));  // nothing created without the flag

  ASSERT_TRUE(loadState(*root_, "c1", /*create=*/true));
  // lstat does not follow links, so the mode checked is that of the entry itself.
  struct stat st {};
  ASSERT_EQ(::lstat(at(".tolvenar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  StateFile s;
  s.collection_id = "c1";
  // "b" goes in before "a", yet the text check below wants "a" first: the order in the file does
  // not follow insertion.
  s.entries["b"] =
      StateEntry{"b", "A", "C", "k", "x/b", 3, api::ManifestChecksum{"sha256", "ab"}, "2026-01-01T00:00:00Z"};
  // Without a checksum the record must still write the key, as null, and not leave it out.
  s.entries["a"] = StateEntry{"a", "A", "C", "k2", "a", 0, std::nullopt, "2026-01-01T00:00:00.5Z"};
  ASSERT_TRUE(saveState(*root_, s));
  std::string text = ReadFile(at(".tolvenar/manifest.json")).value();
  EXPECT_TRUE(text.starts_with("{\n  \"v\": 1,\n  \"collection_id\": \"c1\",\n  \"entries\": {\n    \"a\": {"));
  EXPECT_THAT(text, HasSubstr("\"checksum\": null"));
  EXPECT_NE(text.back(), '\n');
  EXPECT_THAT(std::distance(fs::directory_iterator(at(".tolvenar")), {}), 1);  // no temporary left

  auto back = loadState(*root_, "c1", false);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries.size(), 2u);
  EXPECT_EQ(back->entries["b"].relative_path, "x/b");
  EXPECT_EQ(back->entries["b"].checksum->digest, "ab");
}

TEST_F(ConfinedTest, StateThatIsUnsafeOrForeignIsRefused) {
  struct Case {
    const char* name;
    // The setup gets the fixture as a base class reference, which is why the fixture's members are
    // public: a derived test could not reach protected ones that way.
    std::function<void(ConfinedTest&)> setup;
    const char* error;  // nullptr: loads, with `records` records
    size_t records = 0;
  };
  const std::vector<Case> cases = {
      {"state directory is a link",
       [](ConfinedTest& t) {
         // The relative target resolves from the link's own directory, so it leads to
         // dest/elsewhere. A link is refused even when it stays inside the destination.
         fs::create_directory_symlink("elsewhere", t.at(".tolvenar"));
         fs::create_directories(t.at("elsewhere"));
       },
       "unsafe manifest state directory"},
      {"state directory is a file", [](ConfinedTest& t) { t.Write(".tolvenar", "x"); },
       "unsafe manifest state directory"},
      {"state file is a link",
       [](ConfinedTest& t) {
         // "{}" has neither version nor collection, which a later case shows to be loadable, so
         // the refusal here comes from the link and not from the content.
         t.Write("real.json", "{}");
         fs::create_directories(t.at(".tolvenar"));
         fs::create_symlink("../real.json", t.at(".tolvenar/manifest.json"));
       },
       "unsafe manifest state file"},
      {"another version",
       [](ConfinedTest& t) { t.Write(".tolvenar/manifest.json", R"({"v":2,"collection_id":"c1"})"); },
       "manifest state version or collection mismatch"},
      {"another collection", [](ConfinedTest& t) { t.Write(".tolvenar/manifest.json", R"({"collection_id":"c2"})"); },
       "manifest state version or collection mismatch"},
      {"not JSON", [](ConfinedTest& t) { t.Write(".tolvenar/manifest.json", "{"); }, "decode manifest state: "},
      {"no version, no collection",
       [](ConfinedTest& t) {
         // Absent fields are accepted, while the cases above show that present but different ones
         // are refused.
         t.Write(".tolvenar/manifest.json", R"({"entries":{"e":{"entry_id":"e","relative_path":"p"}}})");
       },
       nullptr, 1},
      {"null entries", [](ConfinedTest& t) { t.Write(".tolvenar/manifest.json", R"({"v":1,"entries":null})"); },
       nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An open handle keeps referring to the removed directory, not to the new one of the same
    // name, so the root has to be reopened after each reset.
    fs::remove_all(at(""));
    fs::create_directories(at(""));
    root_.emplace(Root::OpenPath(dest()).value());
    c.setup(*this);
    auto r = loadState(*root_, "c1", true);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->entries.size(), c.records);
    } else {
      ASSERT_FALSE(r);
      // Compared as a prefix, since the decode error goes on with the parser's own text.
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error));
    }
  }
}

TEST_F(ConfinedTest, NothingReachesOutsideThroughALink) {
  TempDir outside;
  outside.WriteFile("secret", "keep");
  fs::create_directory_symlink(outside.path(), at("out"));
  fs::create_symlink(outside.path() / "secret", at("leaf"));

  // A directory link that leads outside is not walked.
  EXPECT_FALSE(openLeaf(*root_, "out/secret", false));
  // With creation allowed, the walk must stop at the link before it makes any parent directory;
  // the next check looks for "new" on the far side.
  EXPECT_FALSE(openLeaf(*root_, "out/new/file", true));
  EXPECT_FALSE(fs::exists(outside.path() / "new"));
  EXPECT_FALSE(safeStat(*root_, "out/secret"));
  // A link as the last element is never a file.
  auto sum = api::ManifestChecksum{"sha256", crypto::ToHex(crypto::Sha256(std::string("keep")).value())};
  // Digest and size (4 bytes, "keep") are those of the file behind the link, so following it would
  // give a match.
  DiskMatch m = diskMatches(&*root_, "leaf", sum, 4);
  EXPECT_FALSE(m.matches);
  EXPECT_FALSE(m.exists);
  EXPECT_THAT(safeRelocate(&*root_, "leaf", "moved").error().Message(),
              HasSubstr("relocation source is not a regular file: leaf"));
  // Removing the link removes the link only.
  ASSERT_TRUE(safeRemove(*root_, "leaf"));
  // is_symlink looks at the name itself, whereas exists would follow the link and report on its
  // target.
  EXPECT_FALSE(fs::is_symlink(at("leaf")));
  EXPECT_EQ(ReadFile(outside.path() / "secret").value(), "keep");
  EXPECT_FALSE(safeRemove(*root_, "out/secret"));
  EXPECT_TRUE(fs::exists(outside.path() / "secret"));
}

TEST_F(ConfinedTest, RelocationNeverReplacesAnything) {
  Write("old", "data");
  Write("file", "other");
  fs::create_directories(at("dir"));
  // The link dangles, so a check that followed it would take the name for free. It must count as
  // taken.
  fs::create_symlink("nowhere", at("link"));
  for (const char* taken : {"file", "dir", "link"}) {
    auto st = safeRelocate(&*root_, "old", taken);
    ASSERT_FALSE(st) << taken;
    EXPECT_EQ(st.error().Message(), std::string("relocation destination already exists: ") + taken);
  }
  EXPECT_EQ(safeRelocate(nullptr, "old", "new").error().Message(), "destination root is unavailable");
  // Neither "a" nor "a/b" exists yet, so the move has to make the parents. It also relies on "old"
  // having survived the three refusals.
  ASSERT_TRUE(safeRelocate(&*root_, "old", "a/b/new"));
  EXPECT_EQ(ReadFile(at("a/b/new")).value(), "data");
  EXPECT_FALSE(fs::exists(at("old")));
  EXPECT_EQ(ReadFile(at("file")).value(), "other");
}

TEST(RenameNoReplace, RefusesAnExistingTarget) {
  TempDir dir;
  dir.WriteFile("a", "1");
  dir.WriteFile("b", "2");
  auto root = Root::OpenPath(dir.path().string()).value();
  EXPECT_FALSE(renameNoReplace(root.fd(), "a", root.fd(), "b"));
  EXPECT_EQ(ReadFile(dir.path() / "b").value(), "2");
  ASSERT_TRUE(renameNoReplace(root.fd(), "a", root.fd(), "c"));
  EXPECT_EQ(ReadFile(dir.path() / "c").value(), "1");
}

// Runs `body` on a thread of its own on which the kernel refuses renameat2
// with any flag (EINVAL) and every linkat (EPERM), as FAT and exFAT drivers
// do. False when the filter cannot be installed.
bool WithoutNoReplaceOrLinks(const std::function<void()>& body) {
#if defined(__x86_64__)
  bool installed = false;
  // An installed seccomp filter cannot be taken off again, so it goes on a thread that ends with
  // the test body.
  std::thread t([&] {
    // Jump offsets count instructions from the next one, so adding a line means recounting them.
    // Another architecture is allowed through at once. linkat gets EPERM. For renameat2 the fifth
    // argument, the flags, is loaded: 0 jumps over the error to the final allow, while
    // RENAME_NOREPLACE falls into EINVAL. Any other call skips three instructions to that same
    // allow.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Both apply to this thread alone.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return;
    // Set before the body runs, so the result tells whether the filter was in place, not how the
    // body fared.
    installed = true;
    body();
  });
  // The thread captures locals by reference, so it must have ended before they are read or go out
  // of scope.
  t.join();
  return installed;
#else
  (void)body;
  // The body is not run at all here, and the caller must not rely on its results.
  return false;
#endif
}

// Where neither a no-replace rename nor a hard link is to be had, a move
// still happens, and still never replaces what is at its target.
TEST_F(ConfinedTest, WithoutNoReplaceRenamesOrHardLinksAMoveStillHappensAndReplacesNothing) {
  Write("old", "data");
  Write("taken", "other");
  Write("second", "more");
  bool refused_as_fat_does = false;
  // Results are carried out of the thread and checked afterwards, because an ASSERT inside the
  // lambda would leave only the lambda.
  Status into_taken, into_free, relocated_onto_taken, relocated;
  ASSERT_TRUE(WithoutNoReplaceOrLinks([&] {
    // errno belongs to the thread and is overwritten by later calls, so each value is read here,
    // straight after its call. The left-to-right order of && guarantees that.
    refused_as_fat_does = ::renameat2(root_->fd(), "second", root_->fd(), "x", RENAME_NOREPLACE) != 0 &&
                          errno == EINVAL && ::linkat(root_->fd(), "second", root_->fd(), "x", 0) != 0 &&
                          errno == EPERM;
    // The refused move comes first and must leave "second" in place, as the next line moves it to
    // a free name.
    into_taken = renameNoReplace(root_->fd(), "second", root_->fd(), "taken");
    into_free = renameNoReplace(root_->fd(), "second", root_->fd(), "moved");
    relocated_onto_taken = safeRelocate(&*root_, "old", "taken");
    relocated = safeRelocate(&*root_, "old", "a/b/new");
  })) << "no seccomp filter on this machine";
  ASSERT_TRUE(refused_as_fat_does);
  ASSERT_FALSE(into_taken);
  const auto* pe = As<PathError>(into_taken.error());
  // An error of another type gives 0, which fails the comparison instead of dereferencing null.
  EXPECT_EQ(pe ? pe->code() : 0, EEXIST);
  EXPECT_TRUE(into_free) << into_free.error().Message();
  ASSERT_FALSE(relocated_onto_taken);
  EXPECT_EQ(relocated_onto_taken.error().Message(), "relocation destination already exists: taken");
  EXPECT_TRUE(relocated) << relocated.error().Message();
  EXPECT_EQ(ReadFile(at("taken")).value(), "other");
  EXPECT_EQ(ReadFile(at("moved")).value(), "more");
  EXPECT_EQ(ReadFile(at("a/b/new")).value(), "data");
  EXPECT_FALSE(fs::exists(at("old")));
  EXPECT_FALSE(fs::exists(at("second")));
}

TEST_F(ConfinedTest, DiskMatchesComparesSizeThenDigest) {
  Write("f", "hello");
  const std::string sha = crypto::ToHex(crypto::Sha256(std::string("hello")).value());
  // The algorithm's name is matched without regard to case.
  EXPECT_TRUE(diskMatches(&*root_, "f", api::ManifestChecksum{"SHA256", sha}, 5).matches);
  EXPECT_TRUE(
      diskMatches(&*root_, "f",
                  api::ManifestChecksum{"blake3", "ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f"},
                  5)
          .matches);
  // The digest is right and only the size is off, 6 against 5 bytes: no match, but the file is
  // still reported as there.
  DiskMatch wrong_size = diskMatches(&*root_, "f", api::ManifestChecksum{"sha256", sha}, 6);
  EXPECT_FALSE(wrong_size.matches);
  EXPECT_TRUE(wrong_size.exists);
  // A correct SHA-256 digest under another algorithm's name must not match.
  EXPECT_FALSE(diskMatches(&*root_, "f", api::ManifestChecksum{"md5", sha}, 5).matches);
  EXPECT_FALSE(diskMatches(&*root_, "f", std::nullopt, 5).matches);
  EXPECT_FALSE(diskMatches(nullptr, "f", api::ManifestChecksum{"sha256", sha}, 5).exists);
}

// A file that becomes a FIFO between the look at it and its open for the
// digest (swapped while the open of its directory that comes between them
// waits) is answered at once: something is there, and it does not match.
TEST_F(ConfinedTest, AFileTurnedFifoAfterItsLookIsNotWaitedOn) {
  Write("sub/f", "hello");
  const std::string sha = crypto::ToHex(crypto::Sha256(std::string("hello")).value());
  const fs::path f = at("sub/f");
  // The first open of "sub" is the look at the file, the second the open
  // for its digest.
  tv::testing::OpenGate gate(at("sub"), 2, [&] {
    // The error_code form keeps a failed rename from throwing out of the hook.
    std::error_code ec;
    fs::rename(f, at("f.old"), ec);
    ::mkfifo(f.c_str(), 0644);
  });
  TV_SKIP_UNLESS_GATED(gate);
  DiskMatch m{true, false};
  EXPECT_TRUE(tv::testing::EndsWithoutWaitingOn(f, [&] {
    m = diskMatches(&*root_, "sub/f", api::ManifestChecksum{"sha256", sha}, 5);
  })) << "waited on the FIFO";
  // Confirms that the swap took place during the call, so that the results below describe the FIFO
  // and not the original file.
  EXPECT_TRUE(gate.ran());
  EXPECT_FALSE(m.matches);
  EXPECT_TRUE(m.exists);
}

}  // namespace
}  // namespace tv::collectionsync
