// The sign-in fence: lane requests carry the sign-in generation they were
// admitted under, and a sign-in or sign-out ends every request of the old
// generation.
//
// Begin() starts a change: the generation rises, the session scope of the
// old generation is cancelled with errAuthSessionChanged() and, until End(),
// no generation is current. End() opens a fresh session scope.

#ifndef TOLVENAR_IPC_SIGN_IN_FENCE_H_
#define TOLVENAR_IPC_SIGN_IN_FENCE_H_

#include <cstdint>
#include <shared_mutex>

#include "core/context.h"
#include "core/error.h"

namespace tv::ipc {

// "authentication session changed": the cancellation cause of lane requests
// that a sign-in change overtook.
const Error& errAuthSessionChanged();

class SignInFence {
 public:
  // Generation 0, its session open, no change under way.
  SignInFence();
  // Cancels the session scope.
  ~SignInFence();
  SignInFence(const SignInFence&) = delete;
  SignInFence& operator=(const SignInFence&) = delete;

  // What a request is admitted under.
  struct Snapshot {
    uint64_t generation;
    Context session;  // ends when the generation changes
    bool stable;      // false while a change is under way
  };
  Snapshot Take() const;

  // True when no change is under way and `generation` is the current one.
  bool IsCurrent(uint64_t generation) const;
  uint64_t Generation() const;

  // Starts and ends a change (see the file comment). The session's cancel
  // callbacks run after the lock is released. Changes must not overlap: the
  // caller serialises them.
  void Begin();
  void End();

 private:
  mutable std::shared_mutex mu_;
  uint64_t generation_ = 0;
  bool transition_ = false;
  Context session_;
  CancelFunc cancel_;
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_SIGN_IN_FENCE_H_
