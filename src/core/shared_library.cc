#include "core/shared_library.h"

#include <dlfcn.h>

namespace tv {

void SharedLibrary::Open() {
  std::call_once(opened_, [this] {
    // RTLD_NOW: a library that lacks what it needs fails here, not in the
    // middle of a call. RTLD_LOCAL: its symbols stay out of the process's
    // global scope.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      std::lock_guard<std::mutex> g(mu_);
      error_ = why != nullptr ? why : std::string(soname_) + ": cannot be opened";
    }
  });
}

bool SharedLibrary::Available() {
  Open();
  return handle_ != nullptr;
}

void* SharedLibrary::Symbol(const char* symbol) {
  if (!Available()) return nullptr;
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr) {
    std::lock_guard<std::mutex> g(mu_);
    if (error_.empty()) error_ = std::string(soname_) + ": no symbol " + symbol;
  }
  return address;
}

std::string SharedLibrary::Error() {
  std::lock_guard<std::mutex> g(mu_);
  return error_;
}

}  // namespace tv
