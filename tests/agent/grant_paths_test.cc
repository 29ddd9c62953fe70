/*
 * Checks how local paths are judged against folder grants. LocalPathWithin is tested on text
 * alone, while ResolveDeliveryDir and GrantDir are tested on a real directory tree. In that tree
 * srv/out is a symlink to data/out, so one folder can be granted under one name and asked for
 * under the other. Expected paths are written in their resolved form, through data/out.
 */
#include "agent/grant_paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace tv::agent {
namespace {

namespace fs = std::filesystem;

// Containment goes by whole components, not by leading text: "/srv/outside" begins with "/srv/out"
// but lies beside it. Dots are removed first, so "/srv/out/../x" is judged as "/srv/x". A relative
// and an absolute path do not contain each other.
TEST(LocalPathWithin, JudgesCleanedPaths) {
  struct Case {
    const char* path;
    const char* dir;
    bool within;
  } cases[] = {
      {"/srv/out", "/srv/out", true},
      {"/srv/out/", "/srv/out", true},
      {"/srv/out/a/b", "/srv/out", true},
      {"/srv//out/./a", "/srv/out/", true},
      {"/srv/outside", "/srv/out", false},
      {"/srv/out/../x", "/srv/out", false},
      {"/srv", "/srv/out", false},
      {"/anything", "/", true},
      {"data/in", "/data", false},
      {"/data/in", "data", false},
      {"a/b", "a", true},
      {"../a", ".", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalPathWithin(c.path, c.dir), c.within) << c.path << " in " << c.dir;
  }
}

class GrantPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself lie behind a link. Without this the expected paths would
    // differ from the resolved ones.
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / "data" / "out");
    fs::create_directories(root_ / "srv");
    fs::create_symlink(root_ / "data" / "out", root_ / "srv" / "out");
    tmp_.WriteFile("data/out/file.txt", "abc");
  }

  api::ClientEndpointFolderGrant Grant(const fs::path& path, bool read, bool write) const {
    api::ClientEndpointFolderGrant g;
    g.id = "g";
    g.path = path.string();
    g.can_read = read;
    g.can_write = write;
    return g;
  }

  testing::TempDir tmp_;
  fs::path root_;
};

TEST_F(GrantPathsTest, DeliveryDirResolvesTheExistingPartAndKeepsTheRest) {
  // new/sub does not exist, so a plain realpath would fail on the whole path. Only srv/out is
  // resolved, to data/out, and the missing rest is appended.
  auto got = ResolveDeliveryDir((root_ / "srv/out/new/sub").string());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (root_ / "data/out/new/sub").string());

  // A relative path is refused rather than read against the working directory of the process.
  auto relative = ResolveDeliveryDir("data/in");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "delivery path must be absolute");
}

// The two rights are independent: neither admits the other's access. A delivery path may still be
// missing, as it will be created, but a source must exist.
TEST_F(GrantPathsTest, GrantSearch) {
  const auto write_on_link = Grant(root_ / "srv/out", false, true);
  const auto read_only = Grant(root_ / "data/out", true, false);
  // Never created, so it cannot be resolved. The row that lists it first needs the search to go on
  // to the later grants.
  const auto removed = Grant(root_ / "gone", true, true);
  const auto relative = Grant("data/out", true, true);
  // Built by count, because a std::string made from the literal "\0" would be empty. With the byte
  // appended, ".." no longer looks like a parent step to a comparison of components, while a C
  // call would stop at the byte and see the "..".
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::vector<api::ClientEndpointFolderGrant> grants;
    std::string path;
    GrantAccess access;
    std::string want;  // the resolved path, or the error text
    bool ok;
  } cases[] = {
      {"delivery through a linked grant",
       {write_on_link},
       (root_ / "srv/out/new").string(),
       GrantAccess::kWrite,
       (root_ / "data/out/new").string(),
       true},
      {"the granted folder itself",
       {write_on_link},
       (root_ / "data/out").string(),
       GrantAccess::kWrite,
       (root_ / "data/out").string(),
       true},
      {"read grant does not admit a delivery",
       {read_only},
       (root_ / "data/out/x").string(),
       GrantAccess::kWrite,
       "local delivery path is outside any write-enabled folder grant",
       false},
      {"write grant does not admit a source",
       {write_on_link},
       (root_ / "data/out/file.txt").string(),
       GrantAccess::kRead,
       "local source path is outside any read-enabled folder grant",
       false},
      {"a removed or relative grant is skipped",
       {removed, relative, read_only},
       (root_ / "data/out/file.txt").string(),
       GrantAccess::kRead,
       (root_ / "data/out/file.txt").string(),
       true},
      {"sibling outside",
       {write_on_link},
       (root_ / "srv/outside").string(),
       GrantAccess::kWrite,
       "local delivery path is outside any write-enabled folder grant",
       false},
      {"relative source",
       {read_only},
       "data/out/file.txt",
       GrantAccess::kRead,
       "resolve local path: delivery path must be absolute",
       false},
      {"a NUL byte after \"..\"",
       {write_on_link},
       (root_ / "data/out/new/..").string() + nul + "/.." + nul + "/escaped",
       GrantAccess::kWrite,
       "resolve local path: realpath \"" + (root_ / "data/out/new/..").string() + "\\x00/..\\x00/escaped\": path " +
           "holds a NUL byte",
       false},
      {"missing source",
       {read_only},
       (root_ / "data/out/none").string(),
       GrantAccess::kRead,
       "resolve local source path: realpath " + (root_ / "data/out/none").string() + ": No such file or directory",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GrantDir(c.grants, c.path, c.access);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->path : got.error().Message());
    // On success the resolved path is compared, on failure the whole error text, both against the
    // same field.
    EXPECT_EQ(got ? got->path : got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace tv::agent
