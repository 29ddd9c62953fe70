#include <cstdio>

#include "cli/entry.h"
#include "cli/program.h"

extern "C" int tolvenar_main(int argc, char** argv) {
  // Nothing thrown crosses into the executable, which is C: Dispatch ends
  // every command's own, and this what little comes before it.
  try {
    return tv::cli::Main(argc, argv);
  } catch (...) {
    std::fputs("error: unexpected failure\n", stderr);
    return 1;
  }
}
