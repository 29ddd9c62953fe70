// Copies of a secret left in freed memory. This test is a binary of its own
// (ipc_freed_memory_tests): its operator new and delete go to malloc and
// free, and while a marker is armed every block given back is searched for
// it before it is freed.

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ipc/frame.h"

namespace {

std::atomic<const char*> armed_marker{nullptr};
std::atomic<size_t> armed_length{0};
std::atomic<int> freed_copies{0};

void Search(void* p, size_t n) {
  const char* marker = armed_marker.load();
  if (marker == nullptr || p == nullptr) return;
  if (::memmem(p, n, marker, armed_length.load()) != nullptr) ++freed_copies;
}

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Release(void* p) {
  if (p != nullptr) Search(p, ::malloc_usable_size(p));
  std::free(p);
}

void Release(void* p, size_t n) {
  Search(p, n);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t n) noexcept { Release(p, n); }
void operator delete[](void* p, size_t n) noexcept { Release(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace tv::ipc {
namespace {

// Counts the freed blocks that held `marker` while it is alive.
class FreedCopies {
 public:
  explicit FreedCopies(std::string_view marker) {
    freed_copies = 0;
    armed_length = marker.size();
    armed_marker = marker.data();
  }
  ~FreedCopies() { armed_marker = nullptr; }
  int count() const { return freed_copies.load(); }
};

TEST(FreedMemoryTest, TheFrameWriterWipesItsCopyOfThePayload) {
  // The marker lives on the stack, so no freed block holds it but copies.
  char payload[] = R"({"dek_b64":"c2VjcmV0LWtleS1tYXRlcmlhbC1mb3ItdGhlLXRlc3QhIQ=="})";
  const std::string_view marker(payload + 12, 44);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  {
    FreedCopies copies(marker);
    // The search itself finds a copy that is freed as it is.
    { std::string copy(marker); }
    ASSERT_EQ(copies.count(), 1);
    freed_copies = 0;
    ASSERT_TRUE(WriteFrame(fds[1], kFrameTypeMessage, payload));
    EXPECT_EQ(copies.count(), 0);
  }
  auto frame = ReadFrame(fds[0]);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, payload);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tv::ipc
