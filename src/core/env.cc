#include "core/env.h"

#include <cstdlib>

namespace tv {

std::string EnvOrDefault(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

}  // namespace tv
