// A directory on a file system that folds names as a USB stick or card
// formatted exFAT does under Linux's FUSE driver: an image file in a test's
// directory, formatted with mkfs.exfat and mounted with mount.exfat-fuse on
// a loop device of its own (attached by mount, freed again at unmount), so
// that tests running side by side each have their own. The driver gives
// each spelling of one file an inode number of its own, so nothing there
// tells a folded name by its inode.
//
//   FoldingMount disk(dir.path());
//   TV_SKIP_UNLESS_MOUNTED(disk);
//   ... write below disk.path() ...
//
// Mounting needs root, /dev/fuse and a free loop device; without one of
// them the test is skipped with the reason. Anything else that keeps the
// mount from being made (a missing program, a failed mount, a mount that
// does not fold letter case and final sigma) fails the test.

#ifndef TOLVENAR_TESTS_SUPPORT_FOLDING_MOUNT_H_
#define TOLVENAR_TESTS_SUPPORT_FOLDING_MOUNT_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tv::testing {

// Two names of one download that a folding destination takes for one file:
// letter case, letter case in a directory's name, and final sigma (which
// exFAT folds and lower-casing alone does not).
struct FoldedNames {
  const char* first;
  const char* second;
};
inline constexpr FoldedNames kFoldedNames[] = {
    {"Report.txt", "REPORT.txt"}, {"Dir/x.txt", "DIR/x.txt"}, {"ΤΕΛΟΣ.txt", "τελος.txt"}};

class FoldingMount {
 public:
  // Makes "<dir>/folding.img" and mounts it on "<dir>/folding".
  explicit FoldingMount(const std::filesystem::path& dir);
  ~FoldingMount();
  FoldingMount(const FoldingMount&) = delete;
  FoldingMount& operator=(const FoldingMount&) = delete;

  bool ok() const { return mounted_; }
  // Whether the machine lacks what a mount needs (root, /dev/fuse, a free
  // loop device), rather than the mount failing.
  bool skippable() const { return skippable_; }
  // Why no mount could be made.
  const std::string& why() const { return why_; }
  // The mounted directory.
  const std::filesystem::path& path() const { return mount_point_; }

 private:
  void unmount();

  std::filesystem::path mount_point_;
  std::string why_;
  bool mounted_ = false;
  bool skippable_ = false;
};

}  // namespace tv::testing

// Skips the test where the machine cannot mount the image, fails it where
// the mount fails otherwise.
#define TV_SKIP_UNLESS_MOUNTED(disk)                   \
  do {                                                 \
    if (!(disk).ok()) {                                \
      ASSERT_TRUE((disk).skippable()) << (disk).why(); \
      GTEST_SKIP() << (disk).why();                    \
    }                                                  \
  } while (0)

#endif  // TOLVENAR_TESTS_SUPPORT_FOLDING_MOUNT_H_
