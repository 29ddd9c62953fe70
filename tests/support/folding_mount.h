// A directory on a file system that takes names differing in letter case
// for one name, as USB sticks and cards formatted FAT or exFAT do: an image
// file in a test's directory, formatted and mounted through the kernel's
// driver or a FUSE driver, whichever this machine has.
//
//   FoldingMount disk(dir.path());
//   if (!disk.ok()) GTEST_SKIP() << disk.why();
//   ... write below disk.path() ...
//
// Mounting needs root and the tools (mkfs.exfat or mkfs.vfat, and a kernel
// with exfat or vfat or the FUSE drivers mount.exfat-fuse or fusefat);
// without them ok() is false and why() says what is missing.

#ifndef TOLVENAR_TESTS_SUPPORT_FOLDING_MOUNT_H_
#define TOLVENAR_TESTS_SUPPORT_FOLDING_MOUNT_H_

#include <filesystem>
#include <string>

namespace tv::testing {

class FoldingMount {
 public:
  // Makes "<dir>/folding.img" and mounts it on "<dir>/folding".
  explicit FoldingMount(const std::filesystem::path& dir);
  ~FoldingMount();
  FoldingMount(const FoldingMount&) = delete;
  FoldingMount& operator=(const FoldingMount&) = delete;

  bool ok() const { return mounted_; }
  // Why no mount could be made.
  const std::string& why() const { return why_; }
  // The mounted directory.
  const std::filesystem::path& path() const { return mount_point_; }

 private:
  std::filesystem::path mount_point_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_FOLDING_MOUNT_H_
