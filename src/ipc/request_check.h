// The outcome of a handler's own checks on a request or on an executor's
// answer. Internal to the ipc area.

#ifndef TOLVENAR_IPC_REQUEST_CHECK_H_
#define TOLVENAR_IPC_REQUEST_CHECK_H_

#include <string_view>

#include "core/codes.h"

namespace tv::ipc {

// A refusal with its wire code; an empty message means the check passed.
struct Refusal {
  std::string_view code;
  std::string_view message;

  bool refused() const { return !message.empty(); }
};

// A check that returns only a message refuses with "ERR_INVALID_INPUT".
inline Refusal AsRefusal(std::string_view message) { return {codes::kInvalidInput, message}; }
inline Refusal AsRefusal(Refusal r) { return r; }

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_REQUEST_CHECK_H_
