// An output stream whose first write waits until the test releases it, so
// that a run that prints its first line is held there (and holds what it
// holds meanwhile) while the test looks or starts a second writer.
//
//   GatedOutput gate;
//   std::thread run([&] { Run(..., gate.file()); });
//   ASSERT_TRUE(gate.AwaitHeld());
//   ... the run is held at its first line ...
//   gate.Release();

#ifndef TOLVENAR_TESTS_SUPPORT_GATED_OUTPUT_H_
#define TOLVENAR_TESTS_SUPPORT_GATED_OUTPUT_H_

#include <stdio.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace tv::testing {

class GatedOutput {
 public:
  GatedOutput() {
    cookie_io_functions_t io{};
    io.write = &GatedOutput::Write;
    file_ = ::fopencookie(this, "w", io);
  }
  ~GatedOutput() {
    Release();
    std::fclose(file_);
  }
  GatedOutput(const GatedOutput&) = delete;
  GatedOutput& operator=(const GatedOutput&) = delete;

  std::FILE* file() const { return file_; }
  // True once a write waits (at most a minute).
  bool AwaitHeld() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return held_; });
  }
  // Lets every write through from now on.
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static ssize_t Write(void* cookie, const char*, size_t size) {
    auto* self = static_cast<GatedOutput*>(cookie);
    std::unique_lock<std::mutex> lk(self->mu_);
    self->held_ = true;
    self->cv_.notify_all();
    self->cv_.wait(lk, [&] { return self->released_; });
    return static_cast<ssize_t>(size);
  }

  std::FILE* file_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_GATED_OUTPUT_H_
