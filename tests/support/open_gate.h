// A gate on the opens of one directory, for tests that must change what a
// directory holds at one exact point of the code under test: between its
// look at a name and its open of it, say. The opens are held by the kernel
// (fanotify permission events) while the gate runs the test's action.
//
//   OpenGate gate(dir, /*nth=*/2, [&] { swap the file for a FIFO });
//   TV_SKIP_UNLESS_GATED(gate);
//   ... the code under test opens `dir` ...
//
// The action runs once, while the nth open of `dir` since the gate was made
// waits; every open goes on once the action has run (or at once when it is
// not its turn). Needs CAP_SYS_ADMIN; without it the test is skipped.

#ifndef TOLVENAR_TESTS_SUPPORT_OPEN_GATE_H_
#define TOLVENAR_TESTS_SUPPORT_OPEN_GATE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace tv::testing {

class OpenGate {
 public:
  OpenGate(const std::filesystem::path& dir, int nth, std::function<void()> action);
  ~OpenGate();
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Why the gate could not be made.
  const std::string& reason() const { return reason_; }
  // Whether the action has run.
  bool ran() const { return ran_.load(); }

 private:
  void Serve();

  int fd_ = -1;
  int nth_;
  int opens_ = 0;
  std::function<void()> action_;
  std::string reason_;
  std::atomic<bool> ran_{false};
  std::atomic<bool> stop_{false};
  std::thread server_;
};

// Runs `fn` on a thread of its own and answers whether it ended within
// `deadline`. One that did not is taken to be held in an open of the FIFO
// `fifo`, which is then opened for reading and writing and closed again
// until `fn` ends (a bounded number of times), so that the open goes on and
// a read of the FIFO ends: the test fails instead of hanging.
bool EndsWithoutWaitingOn(const std::filesystem::path& fifo, const std::function<void()>& fn,
                          std::chrono::seconds deadline = std::chrono::seconds(30));

#define TV_SKIP_UNLESS_GATED(gate) \
  if (!(gate).ok()) GTEST_SKIP() << (gate).reason()

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_OPEN_GATE_H_
