#include "cli/entry.h"
#include "cli/program.h"

extern "C" int tolvenar_main(int argc, char** argv) { return tv::cli::Main(argc, argv); }
