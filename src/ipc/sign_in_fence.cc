/*
 * Keeps a generation number, a cancellable context and a change flag behind one shared mutex, so
 * that Take returns all three as they stood at one moment.
 */
#include "ipc/sign_in_fence.h"

#include <mutex>
#include <tuple>

namespace tv::ipc {

const Error& errAuthSessionChanged() {
  static const Error e("authentication session changed");
  return e;
}

SignInFence::SignInFence() { std::tie(session_, cancel_) = Context::WithCancel(Context()); }

SignInFence::~SignInFence() { cancel_(); }

SignInFence::Snapshot SignInFence::Take() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return {generation_, session_, !transition_};
}

bool SignInFence::IsCurrent(uint64_t generation) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return !transition_ && generation == generation_;
}

uint64_t SignInFence::Generation() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return generation_;
}

void SignInFence::Begin() {
  CancelFunc cancel;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    ++generation_;
    transition_ = true;
    cancel = cancel_;
  }
  // The scope's callbacks run here, outside the lock they might need.
  cancel(errAuthSessionChanged());
}

// Leaves the generation that Begin raised: if Begin moved 4 to 5, requests holding 4 stay stale
// and 5 becomes current once the flag drops.
void SignInFence::End() {
  std::unique_lock<std::shared_mutex> g(mu_);
  std::tie(session_, cancel_) = Context::WithCancel(Context());
  transition_ = false;
}

}  // namespace tv::ipc
