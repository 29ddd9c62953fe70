// A system shared library opened on its first use instead of at start-up.
//
// The libraries behind the network stack and the secret store bring long
// chains of dependencies that the loader would otherwise map and relocate at
// every start of the program, also for commands that never touch them. Their
// entry points are defined in this program as small forwarders
// (src/core/curl_library.cc, src/auth/secret_library.cc) that open the
// library on the first call and pass the call on.
//
// Only a fixed system soname is ever opened (looked up in the system's
// library path, never a path taken from input). A library that cannot be
// opened stays closed for the life of the process; its forwarders then answer
// their function's failure value and Error() says why.

#ifndef TOLVENAR_CORE_SHARED_LIBRARY_H_
#define TOLVENAR_CORE_SHARED_LIBRARY_H_

#include <mutex>
#include <string>

namespace tv {

class SharedLibrary {
 public:
  // `soname` must be a string literal naming a system library ("libfoo.so.1").
  explicit SharedLibrary(const char* soname) : soname_(soname) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of `symbol` in the library, opening it on the first call;
  // nullptr when the library cannot be opened or lacks the symbol. Safe to
  // call from any thread.
  void* Symbol(const char* symbol);

  // Opens the library if that has not been tried yet; false when it cannot
  // be opened.
  bool Available();

  // Why the library or a symbol asked for could not be had, for instance
  // "libcurl.so.4: cannot open shared object file: No such file or
  // directory"; empty while everything asked for was found.
  std::string Error();

  const char* soname() const { return soname_; }

 private:
  void Open();

  const char* const soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;  // written once, under opened_
  std::mutex mu_;           // guards error_
  std::string error_;
};

// The library of the HTTP client (libcurl); its forwarders are those of
// every curl_* function the program calls.
SharedLibrary& CurlLibrary();

}  // namespace tv

#endif  // TOLVENAR_CORE_SHARED_LIBRARY_H_
