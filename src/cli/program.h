// The seam between the `tolvenar` executable and the program it runs.
//
// The executable answers the version words itself and hands every other
// command line to `tolvenar_main`. In a normal build that function lives in
// the program library, kProgramLibrary in the executable's own directory,
// which the executable loads only then: printing the version never pays for
// mapping the network, storage and sign-in libraries. Sanitizer builds link
// the program into the executable instead.
//
// This header is plain C++ without the standard library, so that the
// executable stays free of libstdc++.

#ifndef TOLVENAR_CLI_PROGRAM_H_
#define TOLVENAR_CLI_PROGRAM_H_

namespace tv::cli {

// The file name of the program library, looked up beside the executable.
inline constexpr char kProgramLibrary[] = "libtolvenar.so";

// The name under which the program library exports tolvenar_main.
inline constexpr char kProgramEntry[] = "tolvenar_main";

// True for the first words that print the version: "version", "-v" and
// "--version". The words after them are ignored.
constexpr bool IsVersionWord(const char* word) {
  auto same = [](const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
  };
  return word != nullptr && (same(word, "version") || same(word, "-v") || same(word, "--version"));
}

}  // namespace tv::cli

// The whole program over `argv` (program path first): the dispatch of
// cli/entry.h with the real daemon start-up. Returns the exit status.
extern "C" int tolvenar_main(int argc, char** argv);

#endif  // TOLVENAR_CLI_PROGRAM_H_
