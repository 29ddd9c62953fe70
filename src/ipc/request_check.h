// The outcome of a handler's own checks on a request or on an executor's
// answer. Internal to the ipc area.

#ifndef TOLVENAR_IPC_REQUEST_CHECK_H_
#define TOLVENAR_IPC_REQUEST_CHECK_H_

#include <string>
#include <string_view>

#include "core/codes.h"
#include "core/error.h"
#include "core/local_path.h"

namespace tv::ipc {

// A refusal with its wire code; an empty message means the check passed.
struct Refusal {
  std::string_view code;
  std::string message;

  bool refused() const { return !message.empty(); }
};

// A check that returns only a message refuses with "ERR_INVALID_INPUT".
inline Refusal AsRefusal(std::string_view message) { return {codes::kInvalidInput, std::string(message)}; }
inline Refusal AsRefusal(std::string message) { return {codes::kInvalidInput, std::move(message)}; }
inline Refusal AsRefusal(Refusal r) { return r; }

// The refusal text of a local path that a request carries under `field`
// (CheckLocalPath: a NUL byte, or more than the system's path limit); empty
// when it passes.
inline std::string LocalPathRefusal(std::string_view field, std::string_view path) {
  Status st = CheckLocalPath(field, path);
  return st ? std::string() : st.error().Message();
}

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_REQUEST_CHECK_H_
