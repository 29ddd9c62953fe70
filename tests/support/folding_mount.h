// A directory on a file system that folds names as a USB stick or card
// does under Linux's FUSE drivers: an image file in a test's directory,
// formatted and mounted on a loop device of its own (attached by mount,
// freed again at unmount), so that tests running side by side each have
// their own. Two kinds:
//   - exFAT (mkfs.exfat, mount.exfat-fuse): folds letter case and final
//     sigma, lists each file as it was created, and gives each spelling of
//     one file an inode number of its own, so nothing there tells a folded
//     name by its inode;
//   - NTFS through lowntfs-3g with ignore_case (mkntfs, mount.lowntfs-3g):
//     folds letter case, lists every name in lower case whatever spelling
//     made it, and keeps one inode number per file. Whether it folds final
//     sigma is found at mount (folds_final_sigma()).
// and, for what every disk goes through when it is unplugged and plugged in
// again (Replug, Remount), a third that folds nothing:
//   - ext4 (mkfs.ext4), as Linux formats its own disks; no FUSE.
//
//   FoldingMount disk(dir.path());
//   TV_SKIP_UNLESS_MOUNTED(disk);
//   ... write below disk.path() ...
//
// Mounting needs root, /dev/fuse (but for ext4) and a free loop device; without one of
// them the test is skipped with the reason. Anything else that keeps the
// mount from being made (a missing program, a failed mount, a mount that
// does not fold letter case, an exFAT mount that does not fold final sigma)
// fails the test.

#ifndef TOLVENAR_TESTS_SUPPORT_FOLDING_MOUNT_H_
#define TOLVENAR_TESTS_SUPPORT_FOLDING_MOUNT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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
  enum class Kind { kExfat, kNtfs, kExt4 };

  // Makes "<dir>/folding.img" of `size` bytes formatted as `kind` and mounts
  // it on "<dir>/folding".
  explicit FoldingMount(const std::filesystem::path& dir, Kind kind = Kind::kExfat, uintmax_t size = 64 << 20);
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
  Kind kind() const { return kind_; }
  // Whether "ΤΕΛΟΣ" and "τελος" are one name there.
  bool folds_final_sigma() const { return folds_sigma_; }
  // The pairs of kFoldedNames that this mount takes for one file (none on
  // ext4).
  std::vector<FoldedNames> folded_names() const;

  // Unmounts the image and mounts it again at path() from another loop
  // device, as a disk unplugged and plugged in again that comes back as
  // another block device: the device number of every file changes. With
  // `read_only`, the device and the mount are read-only (a write-protected
  // disk). The read-only view goes. False, with a test failure, when it
  // cannot be done (the mount then stays or is gone).
  bool Replug(bool read_only = false);
  // Unmounts the image and mounts it again at path() from the same loop
  // device. False, with a test failure, when it cannot be done.
  bool Remount();

  // The mounted directory once more, read-only ("<dir>/folding-ro", a bind
  // mount, gone with this one); empty, with a test failure, when it cannot
  // be made.
  std::filesystem::path ReadOnlyView();

  // "exfat", "ntfs" or "ext4", for test names.
  static const char* Name(Kind kind) { return kind == Kind::kExfat ? "exfat" : kind == Kind::kNtfs ? "ntfs" : "ext4"; }

 private:
  void unmount();
  // Mounts `device` at path(); false with `why_` set when it fails.
  bool mountDevice(const std::string& device, bool read_only);

  Kind kind_;
  std::filesystem::path mount_point_;
  std::filesystem::path image_;
  std::filesystem::path read_only_;  // the read-only view, when made
  std::string why_;
  bool mounted_ = false;
  bool skippable_ = false;
  bool folds_sigma_ = false;
};

// The kinds of folding mount, for a test run on each (ext4 folds nothing and
// is not among them).
inline constexpr FoldingMount::Kind kFoldingKinds[] = {FoldingMount::Kind::kExfat, FoldingMount::Kind::kNtfs};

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
