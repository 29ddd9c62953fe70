#include "cli/entry.h"

int main(int argc, char** argv) { return tv::cli::Main(argc, argv); }
