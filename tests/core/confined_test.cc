#include "core/confined.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/temp_env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// What a destination may hold: links that stay inside it are the user's own
// arrangement and are followed (where the kernel resolves beneath a handle);
// a link out of it, a link at the file and anything but a regular file are
// refused, and nothing outside is touched.
TEST(ConfinedWalkTest, OpensOnlyWhatLiesBeneathTheRoot) {
  testing::TempDir dest, outside;
  const fs::path secret = outside.WriteFile("secret", "keep");
  fs::create_directories(dest.path() / "data.v2");
  fs::create_directories(dest.path() / "nested");
  fs::create_directory_symlink("data.v2", dest.path() / "data");
  fs::create_directory_symlink("../data.v2", dest.path() / "nested" / "inner");
  fs::create_directory_symlink(outside.path(), dest.path() / "out");
  fs::create_symlink(secret, dest.path() / "leaf");
  ASSERT_EQ(::mkfifo((dest.path() / "fifo").c_str(), 0600), 0);
  auto root = ConfinedDir::OpenPath(dest.path().string());
  ASSERT_TRUE(root) << root.error().Message();

  struct Case {
    const char* path;
    const char* lands;  // where the file is written, below the destination
    const char* error;  // when refused
  };
  const Case cases[] = {
      {"data/x", "data.v2/x", nullptr},
      {"nested/inner/new/y", "data.v2/new/y", nullptr},
      {"out/z", nullptr, "open out: symbolic link not followed out of the destination"},
      {"out/new/z", nullptr, "open out: symbolic link not followed out of the destination"},
      {"leaf", nullptr, "open leaf: symbolic link at the file, not written through"},
      {"fifo", nullptr, "open fifo: No such device or address"},  // not waited on for a reader
      {"data/../../x", nullptr, "unsafe relative path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = OpenFileBeneath(*root, c.path, O_WRONLY | O_CREAT | O_TRUNC, 0644, /*create_dirs=*/true);
    if (c.error != nullptr) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_TRUE(PWrite(fd->get(), "bytes", 0));
    EXPECT_EQ(ReadFile(dest.path() / c.lands).value_or("?"), "bytes");
  }
  EXPECT_EQ(ReadFile(secret).value_or("?"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), {}), 1);
}

}  // namespace
}  // namespace tv
