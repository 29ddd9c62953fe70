// Benchmark helpers: the fake object store in a child process, and the
// process's CPU time.

#ifndef TOLVENAR_BENCH_CHILD_STORE_H_
#define TOLVENAR_BENCH_CHILD_STORE_H_

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>

#include "storage/s3_client.h"
#include "support/fake_s3.h"

namespace tv::bench {

// The fake object store with a bucket "bench" in a child process, so that its
// work and memory are not counted as the client's. `seed` fills it before it
// serves. Its endpoint and keys come back over a pipe; the child ends when the
// pipe to it closes.
class ChildStore {
 public:
  explicit ChildStore(const std::function<void(testing::FakeS3&)>& seed = {}) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      {
        testing::FakeS3 fake;
        fake.CreateBucket("bench");
        if (seed) seed(fake);
        const std::string line =
            fake.endpoint() + "\n" + fake.options().access_key + "\n" + fake.options().secret_key + "\n";
        (void)!::write(up[1], line.data(), line.size());
        char c;
        while (::read(down[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child_ = down[1];
    std::string text;
    char buf[256];
    ssize_t n;
    while (std::count(text.begin(), text.end(), '\n') < 3 && (n = ::read(up[0], buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(up[0]);
    std::istringstream in(text);
    std::getline(in, endpoint_);
    std::getline(in, access_);
    std::getline(in, secret_);
  }
  ~ChildStore() {
    ::close(to_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ChildStore(const ChildStore&) = delete;
  ChildStore& operator=(const ChildStore&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& access_key() const { return access_; }
  const std::string& secret_key() const { return secret_; }
  storage::S3Client Client() const {
    return storage::S3Client(storage::S3ClientConfig{{access_, secret_, ""}, "us-east-1", endpoint_, true});
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  std::string endpoint_, access_, secret_;
};

// User plus system CPU seconds of this process so far.
inline double CpuSeconds() {
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace tv::bench

#endif  // TOLVENAR_BENCH_CHILD_STORE_H_
