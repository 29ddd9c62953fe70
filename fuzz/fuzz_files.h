// Helpers of the fuzz targets that read files: a private directory for the
// process's run and the writing of one input into a file.

#ifndef TOLVENAR_FUZZ_FUZZ_FILES_H_
#define TOLVENAR_FUZZ_FUZZ_FILES_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tv::fuzzing {

// A fresh directory for this process (in /dev/shm when there is one, so that
// the readers' syncs cost nothing), removed at exit.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path* dir = [] {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = base + "/tv-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    auto* d = new std::filesystem::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return d;
  }();
  return *dir;
}

// Replaces the file `path` with `data`.
inline void WriteWhole(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out.flush()) std::abort();
}

}  // namespace tv::fuzzing

#endif  // TOLVENAR_FUZZ_FUZZ_FILES_H_
