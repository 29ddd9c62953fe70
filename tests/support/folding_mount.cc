#include "support/folding_mount.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "core/text.h"
#include "support/run_process.h"

namespace tv::testing {
namespace {

namespace fs = std::filesystem;

// The program `name` on PATH or in the system's sbin directories.
std::optional<std::string> findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  for (const std::string& dir : Split(path, ":")) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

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
  const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
  ::close(control);
  return n >= 0;
}

// Whether a file made as `made` is found as `other` in `dir`.
bool folds(const fs::path& dir, const std::string& made, const std::string& other) {
  { std::ofstream((dir / made).string()) << "x"; }
  struct stat st {};
  const bool found = ::stat((dir / other).c_str(), &st) == 0;
  std::error_code ec;
  fs::remove(dir / made, ec);
  return found;
}

}  // namespace

FoldingMount::FoldingMount(const fs::path& dir) : mount_point_(dir / "folding") {
  skippable_ = true;
  if (::geteuid() != 0) {
    why_ = "mounting an exFAT image needs root";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = "mounting an exFAT image through its FUSE driver needs /dev/fuse";
    return;
  }
  if (!loopDeviceFree()) {
    why_ = "mounting an exFAT image needs a free loop device";
    return;
  }
  skippable_ = false;
  const std::optional<std::string> mkfs = findProgram("mkfs.exfat");
  if (!mkfs || !findProgram("mount.exfat-fuse")) {
    why_ = "mkfs.exfat or mount.exfat-fuse is missing: scripts/deps.sh installs them";
    return;
  }
  const fs::path image = dir / "folding.img";
  { std::ofstream(image.string(), std::ios::binary | std::ios::trunc); }
  fs::resize_file(image, 64 << 20);
  std::error_code ec;
  fs::create_directories(mount_point_, ec);
  if (!run({*mkfs, image.string()}, why_)) return;
  if (!run({"mount", "-t", "exfat-fuse", "-o", "loop", image.string(), mount_point_.string()}, why_)) return;
  mounted_ = true;
  // The tests on it rely on both folds.
  if (!folds(mount_point_, "Folding-Probe", "FOLDING-PROBE") || !folds(mount_point_, "ΤΕΛΟΣ", "τελος")) {
    why_ = "the exFAT mount does not fold letter case and final sigma";
    unmount();
  }
}

void FoldingMount::unmount() {
  if (!mounted_) return;
  mounted_ = false;
  std::string why;
  // The loop device goes with the mount that attached it.
  if (!run({"umount", mount_point_.string()}, why)) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

FoldingMount::~FoldingMount() { unmount(); }

}  // namespace tv::testing
