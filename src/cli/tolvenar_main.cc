// The executable. It prints the version itself and runs everything else
// through tolvenar_main (cli/program.h), loaded from the program library
// beside it unless the build linked the program in.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/program.h"
#include "core/version.h"

#ifndef TOLVENAR_PROGRAM_LINKED
#include <dlfcn.h>
#endif

namespace {

// Writes all of `text` to `fd`; false when a write fails, with errno telling
// why.
bool WriteAll(int fd, const char* text, unsigned long size) {
  while (size > 0) {
    ssize_t n = write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    text += n;
    size -= static_cast<unsigned long>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* text) {
  unsigned long size = 0;
  while (text[size] != '\0') ++size;
  return WriteAll(fd, text, size);
}

int PrintVersion() {
  char line[64];
  unsigned long size = 0;
  for (char c : tv::kVersion) {
    if (size + 1 < sizeof line) line[size++] = c;
  }
  line[size++] = '\n';
  if (WriteAll(STDOUT_FILENO, line, size)) return 0;
  // Told as every other command tells a lost output.
  const char* reason = std::strerror(errno);
  WriteAll(STDERR_FILENO, "error: write standard output: ");
  WriteAll(STDERR_FILENO, reason);
  WriteAll(STDERR_FILENO, "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && tv::cli::IsVersionWord(argv[1])) return PrintVersion();
#ifdef TOLVENAR_PROGRAM_LINKED
  return tolvenar_main(argc, argv);
#else
  // The library beside this executable, links resolved.
  constexpr ssize_t kMaxPath = 4096;
  char path[kMaxPath + sizeof tv::cli::kProgramLibrary];
  ssize_t size = readlink("/proc/self/exe", path, kMaxPath);
  if (size >= kMaxPath) size = 0;  // cut short
  while (size > 0 && path[size - 1] != '/') --size;
  if (size <= 0) {
    WriteAll(STDERR_FILENO, "tolvenar: cannot find the directory of this executable in /proc/self/exe\n");
    return 1;
  }
  for (const char* c = tv::cli::kProgramLibrary; *c != '\0'; ++c) path[size++] = *c;
  path[size] = '\0';
  void* library = dlopen(path, RTLD_LAZY);
  void* entry = library == nullptr ? nullptr : dlsym(library, tv::cli::kProgramEntry);
  if (entry == nullptr) {
    const char* reason = dlerror();
    WriteAll(STDERR_FILENO, "tolvenar: cannot load the program library: ");
    WriteAll(STDERR_FILENO, reason != nullptr ? reason : "unknown error");
    WriteAll(STDERR_FILENO, "\n");
    return 1;
  }
  return reinterpret_cast<int (*)(int, char**)>(entry)(argc, argv);
#endif
}
