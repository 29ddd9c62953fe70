// Deterministic test content.

#ifndef TOLVENAR_TESTS_SUPPORT_TEST_DATA_H_
#define TOLVENAR_TESTS_SUPPORT_TEST_DATA_H_

#include <cstddef>
#include <string>

namespace tv::testing {

// `n` bytes whose values change along the text (so that shifted or swapped
// parts never compare equal); `seed` varies the whole pattern.
inline std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251 + seed) & 0xff);
  return s;
}

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_TEST_DATA_H_
