/*
 * Holds opens of a directory in the kernel while a test's action runs, and tells whether code got
 * stuck on a FIFO. The constructor marks the directory and starts a thread that answers its opens
 * in turn; the destructor stops and joins that thread before it closes the descriptor. Only that
 * thread counts opens, while `ran_` and `stop_` are atomic because other threads use them.
 */
#include "support/open_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace tv::testing {

OpenGate::OpenGate(const std::filesystem::path& dir, int nth, std::function<void()> action)
    : nth_(nth), action_(std::move(action)) {
  const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason_ = std::string("a gate on opens needs fanotify permission events: ") + std::strerror(errno);
    return;
  }
  // FAN_ONDIR makes opens of the directory itself count; without FAN_EVENT_ON_CHILD, opens of the
  // files in it do not.
  if (::fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, dir.c_str()) != 0) {
    reason_ = "fanotify_mark " + dir.string() + ": " + std::strerror(errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
  server_ = std::thread([this] { Serve(); });
}

OpenGate::~OpenGate() {
  stop_ = true;
  if (server_.joinable()) server_.join();
  // Closing the group lets every open it still holds go on.
  if (fd_ >= 0) ::close(fd_);
}

void OpenGate::Serve() {
  alignas(struct fanotify_event_metadata) char buf[4096];
  while (!stop_) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;  // wakes to see stop_, bounded by the owner's life
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    auto* e = reinterpret_cast<struct fanotify_event_metadata*>(buf);
    for (ssize_t left = n; FAN_EVENT_OK(e, left); e = FAN_EVENT_NEXT(e, left)) {
      if ((e->mask & FAN_OPEN_PERM) != 0) {
        // With `nth_` 2 the first open passes, the second waits for the action and the third
        // passes. The action runs on the one thread that answers, so it must not open the
        // directory itself.
        if (++opens_ == nth_ && action_) {
          action_();
          ran_ = true;
        }
        struct fanotify_response allow = {e->fd, FAN_ALLOW};
        (void)!::write(fd_, &allow, sizeof allow);
      }
      if (e->fd >= 0) ::close(e->fd);
    }
  }
}

bool EndsWithoutWaitingOn(const std::filesystem::path& fifo, const std::function<void()>& fn,
                          std::chrono::seconds deadline) {
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread t([&] {
    fn();
    ended.set_value();
  });
  // Taken before the release below, so an `fn` that ends only because of it still answers false.
  const bool in_time = done.wait_for(deadline) == std::future_status::ready;
  // A writer that comes and goes lets a waiting open go on, and leaves a
  // read of the FIFO nothing to wait for.
  for (int tries = 0; tries < 100 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++tries) {
    const int release = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (release >= 0) ::close(release);
    done.wait_for(std::chrono::milliseconds(100));
  }
  t.join();
  return in_time;
}

}  // namespace tv::testing
