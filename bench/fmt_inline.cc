// The formatting library's one out-of-line function that the hashing code
// calls (through Errorf), compiled into the small tv-bench program from the
// library's headers. With it the program needs no shared library but the C
// library: loading libfmt would also load the shared C++ runtime, which
// doubled its start-up.

#define FMT_HEADER_ONLY
#include <fmt/format.h>

// Taking the address makes the compiler emit the function here.
std::string (*volatile tv_bench_fmt_vformat)(fmt::string_view, fmt::format_args) = &fmt::vformat;
