// Edge coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc.
//
// The project builds with g++ (its C++23 library features are beyond the
// packaged clang), while libFuzzer only reads clang's inline counters. Each
// instrumented block calls __sanitizer_cov_trace_pc; this counts the
// calling address into a table of 8-bit counters that libFuzzer reads as
// its coverage. build.sh links a copy of libFuzzer whose own (refusing)
// __sanitizer_cov_trace_pc is made weak, so this one is used.

#include <cstddef>
#include <cstdint>

// Weak, so that the seed writer links without libFuzzer.
extern "C" __attribute__((weak)) void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr size_t kCounters = size_t{1} << 18;
uint8_t counters[kCounters];

__attribute__((constructor)) void RegisterCounters() {
  if (__sanitizer_cov_8bit_counters_init != nullptr) __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

// GCC also reports comparisons of floating-point numbers, which libFuzzer
// has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 18)) & (kCounters - 1)]++;
}
