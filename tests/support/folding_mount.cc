/*
 * Builds a disk image, formats and mounts it by running the system's own tools as child processes,
 * and probes whether the mount folds names as the tests on it need. The constructor first checks
 * what the machine offers, then makes the mount; Replug() and Remount() take that mount down and
 * put it back through mountDevice() with the same image behind it. mounted_ and read_only_ record
 * what is mounted at the moment, and unmount() works from them, so they have to follow each mount
 * and unmount. Failed commands in the constructor leave their reason in why_, while the later
 * operations report theirs as test failures.
 */
#include "support/folding_mount.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "support/run_process.h"

namespace tv::testing {
namespace {

namespace fs = std::filesystem;

// The program `name` on PATH or in the system's sbin directories.
std::optional<std::string> findProgram(const std::string& name) {
  // PATH comes first and so wins; the fixed directories serve a PATH that leaves out sbin, where
  // mkfs and mount helpers usually live.
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  for (const std::string& dir : Split(path, ":")) {
    // An unset PATH gives ":/usr/sbin:...", whose first entry is empty; joined with `name` it
    // would look in the current directory.
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// `why` is written only on failure: RunProcess's own message when it returns an error, the
// program's name and error output when it exits non-zero.
bool run(const std::vector<std::string>& argv, std::string& why) {
  RunOptions options;
  options.timeout = std::chrono::seconds(60);
  auto r = RunProcess(argv, options);
  if (!r) {
    why = r.error().Message();
    return false;
  }
  if (r->exit_code != 0) {
    why = argv[0] + " failed: " + r->err;
    return false;
  }
  return true;
}

// Whether the kernel could hand out a loop device now.
bool loopDeviceFree() {
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return false;
  // This reserves nothing: another process may still take the free device before mount does.
  const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
  ::close(control);
  return n >= 0;
}

// Whether a file made as `made` is found as `other` in `dir`.
bool folds(const fs::path& dir, const std::string& made, const std::string& other) {
  { std::ofstream((dir / made).string()) << "x"; }
  // `other` is not created here, so stat finds it only when the file system takes both spellings
  // for one name.
  struct stat st {};
  const bool found = ::stat((dir / other).c_str(), &st) == 0;
  std::error_code ec;
  fs::remove(dir / made, ec);
  return found;
}

// The loop device that holds the file system mounted at `dir` ("/dev/loop3"),
// from the device number its files carry; empty when none does.
std::string loopDeviceOf(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return "";
  std::error_code ec;
  // sysfs links each block device number to its kernel name: for 7:3 the link ends in "loop3",
  // which gives "/dev/loop3".
  const fs::path sys =
      fs::read_symlink(fmt::format("/sys/dev/block/{}:{}", ::major(st.st_dev), ::minor(st.st_dev)), ec);
  const std::string name = sys.filename().string();
  if (ec || !name.starts_with("loop")) return "";
  return "/dev/" + name;
}

}  // namespace

FoldingMount::FoldingMount(const fs::path& dir, Kind kind, uintmax_t size)
    : kind_(kind), mount_point_(dir / "folding"), image_(dir / "folding.img") {
  const std::string what = kind == Kind::kExfat  ? "an exFAT image"
                           : kind == Kind::kNtfs ? "an NTFS image"
                                                 : "an ext4 image";
  // Set while the machine is checked, so that a return from these checks means "skip"; it is
  // cleared before the programs are looked up, and a return after that without a mount means
  // "fail".
  skippable_ = true;
  if (::geteuid() != 0) {
    why_ = "mounting " + what + " needs root";
    return;
  }
  if (kind != Kind::kExt4 && ::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = "mounting " + what + " through its FUSE driver needs /dev/fuse";
    return;
  }
  if (!loopDeviceFree()) {
    why_ = "mounting " + what + " needs a free loop device";
    return;
  }
  skippable_ = false;
  const char* mkfs_name = kind == Kind::kExfat ? "mkfs.exfat" : kind == Kind::kNtfs ? "mkntfs" : "mkfs.ext4";
  const char* helper = kind == Kind::kExfat ? "mount.exfat-fuse" : kind == Kind::kNtfs ? "mount.lowntfs-3g" : "mount";
  const std::optional<std::string> mkfs = findProgram(mkfs_name);
  // The helper is only checked for here: mount itself runs mount.<type> for the type given with
  // -t.
  if (!mkfs || !findProgram(helper)) {
    why_ = std::string(mkfs_name) + " or " + helper + " is missing: scripts/deps.sh installs them";
    return;
  }
  const fs::path& image = image_;
  { std::ofstream(image.string(), std::ios::binary | std::ios::trunc); }
  // The file has to exist before it can be resized. Growing it writes no data, so the default of
  // 64 << 20 (67,108,864) bytes takes up little room until it is used.
  fs::resize_file(image, size);
  std::error_code ec;
  fs::create_directories(mount_point_, ec);
  // ext4 returns before the folding probes, which it could not pass, and leaves folds_sigma_
  // false.
  if (kind == Kind::kExt4) {
    // -F: an image file, not a partition.
    if (!run({*mkfs, "-q", "-F", image.string()}, why_)) return;
    if (!run({"mount", "-t", "ext4", "-o", "loop", image.string(), mount_point_.string()}, why_)) return;
    mounted_ = true;
    return;
  }
  if (kind == Kind::kExfat) {
    if (!run({*mkfs, image.string()}, why_)) return;
    if (!run({"mount", "-t", "exfat-fuse", "-o", "loop", image.string(), mount_point_.string()}, why_)) return;
  } else {
    // -F: an image file, not a partition; -Q: no zeroing of the image.
    if (!run({*mkfs, "-F", "-Q", "-q", image.string()}, why_)) return;
    if (!run({"mount", "-t", "lowntfs-3g", "-o", "loop,ignore_case", image.string(), mount_point_.string()}, why_)) {
      return;
    }
  }
  // Set before the probes, because unmount() leaves the mount alone while mounted_ is false and a
  // failed probe has to take it down.
  mounted_ = true;
  // The tests on it rely on the folds it makes.
  folds_sigma_ = folds(mount_point_, "ΤΕΛΟΣ", "τελος");
  // A failed probe leaves mounted_ and skippable_ both false, so the test fails with why_. For
  // NTFS the sigma result is only recorded.
  if (!folds(mount_point_, "Folding-Probe", "FOLDING-PROBE")) {
    why_ = "the " + std::string(Name(kind)) + " mount does not fold letter case";
    unmount();
  } else if (kind == Kind::kExfat && !folds_sigma_) {
    why_ = "the exFAT mount does not fold final sigma";
    unmount();
  }
}

std::vector<FoldedNames> FoldingMount::folded_names() const {
  std::vector<FoldedNames> out;
  for (const FoldedNames& c : kFoldedNames) {
    // string_view compares the text; == on the bare `const char*` would compare addresses.
    if (folds_sigma_ || std::string_view(c.first) != "ΤΕΛΟΣ.txt") out.push_back(c);
  }
  return out;
}

// Expects the mount point to be free and `device` to be attached already, hence no "loop" option.
// The folding probes are not repeated: folds_sigma_ keeps what the constructor found.
bool FoldingMount::mountDevice(const std::string& device, bool read_only) {
  const char* type = kind_ == Kind::kExfat ? "exfat-fuse" : kind_ == Kind::kNtfs ? "lowntfs-3g" : "ext4";
  std::string options = read_only ? "ro" : "rw";
  if (kind_ == Kind::kNtfs) options += ",ignore_case";
  if (!run({"mount", "-t", type, "-o", options, device, mount_point_.string()}, why_)) return false;
  mounted_ = true;
  return true;
}

// Attaches a second loop device to the image, unmounts the first and mounts the second in its
// place. When attaching fails the old mount stays; when mounting fails it is already gone.
bool FoldingMount::Replug(bool read_only) {
  if (!mounted_) {
    ADD_FAILURE() << "no mount to plug in again: " << why_;
    return false;
  }
  // Attached while the mount still holds its own device, so it is another.
  RunOptions options;
  options.timeout = std::chrono::seconds(60);
  std::vector<std::string> attach{"losetup", "--find", "--show"};
  if (read_only) attach.push_back("--read-only");
  attach.push_back(image_.string());
  // Not through run(), which drops the output: the device's name is read from it.
  auto attached = RunProcess(attach, options);
  if (!attached || attached->exit_code != 0) {
    ADD_FAILURE() << "losetup: " << (attached ? attached->err : attached.error().Message());
    return false;
  }
  const std::string device(TrimSpace(attached->out));
  // Read before unmount(), after which the directory belongs to the file system below it.
  const std::string before = loopDeviceOf(mount_point_);
  unmount();
  // The result is kept until the device has been detached, so that a failed mount does not leave
  // it attached.
  const bool mounted = mountDevice(device, read_only);
  // Detached now, the device is freed with the mount that uses it.
  std::string why;
  if (!run({"losetup", "--detach", device}, why)) ADD_FAILURE() << why;
  if (!mounted) {
    ADD_FAILURE() << why_;
    return false;
  }
  // Reports a failure without changing the result: the image is mounted either way.
  EXPECT_NE(loopDeviceOf(mount_point_), before) << "plugged in again as the same device";
  return true;
}

bool FoldingMount::Remount() {
  const std::string device = loopDeviceOf(mount_point_);
  if (!mounted_ || device.empty()) {
    ADD_FAILURE() << "no loop device mounted at " << mount_point_;
    return false;
  }
  // Held open, the device stays attached when the mount that freed it goes.
  const int hold = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (hold < 0) {
    ADD_FAILURE() << "open " << device << ": " << std::strerror(errno);
    return false;
  }
  unmount();
  // `hold` is closed only after this, when the new mount keeps the device in use itself.
  const bool mounted = mountDevice(device, /*read_only=*/false);
  ::close(hold);
  if (!mounted) ADD_FAILURE() << why_;
  return mounted;
}

// The view is a bind of the current mount, and unmount() takes it down and forgets its path. After
// Replug() or Remount() it has to be asked for again.
fs::path FoldingMount::ReadOnlyView() {
  if (!read_only_.empty()) return read_only_;
  const fs::path view = mount_point_.parent_path() / "folding-ro";
  std::error_code ec;
  fs::create_directories(view, ec);
  std::string why;
  if (!run({"mount", "--bind", mount_point_.string(), view.string()}, why)) {
    ADD_FAILURE() << why;
    return {};
  }
  // Noted before the remount, so that unmount() also finds the bind when the remount fails. Two
  // steps are needed because the kernel ignores the read-only flag while it makes a bind.
  read_only_ = view;
  if (!run({"mount", "-o", "remount,bind,ro", view.string()}, why)) {
    ADD_FAILURE() << why;
    return {};
  }
  return read_only_;
}

// The view goes first, since it keeps the same file system, and with it the loop device, in use.
// Calling this again does nothing, as both records are cleared. If umount fails, MNT_DETACH takes
// the mount out of the tree at once and lets it end when its last user is gone.
void FoldingMount::unmount() {
  if (!read_only_.empty()) {
    std::string why;
    if (!run({"umount", read_only_.string()}, why)) ::umount2(read_only_.c_str(), MNT_DETACH);
    read_only_.clear();
  }
  if (!mounted_) return;
  mounted_ = false;
  // A local, so that the reason the constructor put in why_ before calling this is kept.
  std::string why;
  // The loop device goes with the mount that attached it.
  if (!run({"umount", mount_point_.string()}, why)) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

FoldingMount::~FoldingMount() { unmount(); }

}  // namespace tv::testing
