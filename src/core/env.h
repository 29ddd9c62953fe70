// The process environment.

#ifndef TOLVENAR_CORE_ENV_H_
#define TOLVENAR_CORE_ENV_H_

#include <string>
#include <string_view>

namespace tv {

// The value of the environment variable `name`, or `def` when it is unset or
// empty. No trimming.
std::string EnvOrDefault(const char* name, std::string_view def);

}  // namespace tv

#endif  // TOLVENAR_CORE_ENV_H_
