// tv-bench: runs `tv-bench hash ALGO FILE` itself and hands every other
// command line, unchanged, to the full benchmark binary tv-bench-full next to
// it. The hash command is timed against single static programs, so this one
// links only the hashing code: it starts without loading the libraries the
// other benchmarks need.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "hash_command.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "hash") return tv::bench::RunHashCommand(argc, argv);
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    std::fprintf(stderr, "tv-bench: cannot find its own path: %s\n", std::strerror(errno));
    return 1;
  }
  std::string full(self, static_cast<size_t>(n));
  full = full.substr(0, full.rfind('/') + 1) + "tv-bench-full";
  execv(full.c_str(), argv);
  std::fprintf(stderr, "tv-bench: cannot run %s: %s\n", full.c_str(), std::strerror(errno));
  return 1;
}
