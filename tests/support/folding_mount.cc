#include "support/folding_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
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

bool kernelHas(const std::string& type) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= type.size() && line.substr(line.size() - type.size()) == type &&
        (line.size() == type.size() || line[line.size() - type.size() - 1] == '\t')) {
      return true;
    }
  }
  return false;
}

bool run(const std::vector<std::string>& argv, std::string& why) {
  auto r = RunProcess(argv, RunOptions{.timeout = std::chrono::seconds(60)});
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

}  // namespace

FoldingMount::FoldingMount(const fs::path& dir) : mount_point_(dir / "folding") {
  if (::geteuid() != 0) {
    why_ = "mounting a FAT or exFAT image needs root";
    return;
  }
  struct Way {
    const char* type;
    const char* mkfs[2];
    const char* fuse_driver;
  };
  const Way ways[] = {{"exfat", {"mkfs.exfat", nullptr}, "mount.exfat-fuse"},
                      {"vfat", {"mkfs.vfat", "mkfs.fat"}, "fusefat"}};
  const bool have_fuse = ::access("/dev/fuse", R_OK | W_OK) == 0;
  for (const Way& w : ways) {
    std::optional<std::string> mkfs;
    for (const char* m : w.mkfs) {
      if (m != nullptr && !mkfs) mkfs = findProgram(m);
    }
    const bool kernel = kernelHas(w.type);
    const std::optional<std::string> driver = have_fuse ? findProgram(w.fuse_driver) : std::nullopt;
    if (!mkfs || (!kernel && !driver)) continue;
    const fs::path image = dir / "folding.img";
    { std::ofstream(image.string(), std::ios::binary | std::ios::trunc); }
    fs::resize_file(image, 64 << 20);
    std::error_code ec;
    fs::create_directories(mount_point_, ec);
    if (!run({*mkfs, image.string()}, why_)) return;
    if (kernel) {
      if (!run({"mount", "-t", w.type, "-o", "loop", image.string(), mount_point_.string()}, why_)) return;
    } else {
      std::vector<std::string> argv{*driver};
      if (std::string(w.type) == "vfat") argv.insert(argv.end(), {"-o", "rw+"});
      argv.insert(argv.end(), {image.string(), mount_point_.string()});
      if (!run(argv, why_)) return;
    }
    mounted_ = true;
    // The mount must fold letter case, or the tests on it show nothing.
    const fs::path probe = mount_point_ / "Folding-Probe";
    { std::ofstream(probe.string()) << "x"; }
    struct stat st {};
    const bool folds = ::stat((mount_point_ / "FOLDING-PROBE").c_str(), &st) == 0;
    fs::remove(probe, ec);
    if (!folds) {
      why_ = std::string(w.type) + " mount does not fold letter case";
      ::umount2(mount_point_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
    return;
  }
  why_ =
      "no way to mount a FAT or exFAT image here (needs mkfs.exfat or mkfs.vfat, and the kernel's exfat or vfat "
      "driver or /dev/fuse with mount.exfat-fuse or fusefat)";
}

FoldingMount::~FoldingMount() {
  if (!mounted_) return;
  std::string why;
  if (!run({"umount", mount_point_.string()}, why)) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

}  // namespace tv::testing
