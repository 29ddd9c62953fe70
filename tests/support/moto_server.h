// A real S3-protocol server for tests: the local moto server in a child process.
//
// The server runs on the Python of the project's virtual environment,
// build/venv, which scripts/deps.sh makes.
//
// MotoServer::Shared() starts one server for the whole test binary on first
// use and stops it when the process exits, so a suite pays the start-up once.
// The server accepts any credentials, takes multipart parts of at least
// 1024 bytes (all but the last; Start can make one that takes other parts),
// and keeps everything in memory. The server
// also ends when the thread that started it ends (or the process dies), so
// start it from the test's main thread.

#ifndef TOLVENAR_TESTS_SUPPORT_MOTO_SERVER_H_
#define TOLVENAR_TESTS_SUPPORT_MOTO_SERVER_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/error.h"

namespace tv::testing {

class MotoServer {
 public:
  // The smallest part size (but for the last part) the server accepts.
  static constexpr int kMinPartSize = 1024;

  // The process-wide server, started on first call. An error when it could
  // not be started (build/venv or moto missing, no answer within 60 s); the same
  // error is returned to every later caller.
  static Result<MotoServer*> Shared();

  // The smallest part of a real store (but for the last part).
  static constexpr int kRealMinPartSize = 5 << 20;

  // Starts a server of its own, on a port it binds itself, that takes parts
  // of at least `min_part_size` bytes (but for the last), and waits until it
  // listens (at most 60 s: under load, importing moto takes most of that).
  static Result<std::unique_ptr<MotoServer>> Start(int min_part_size = kMinPartSize);

  // SIGTERM, then SIGKILL after 3 s, and reaps the child.
  ~MotoServer();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string endpoint() const;

  // Creates a bucket (an unsigned PUT, which the server accepts).
  Status CreateBucket(const std::string& bucket) const;

 private:
  MotoServer(pid_t pid, int port) : pid_(pid), port_(port) {}

  pid_t pid_;
  int port_;
};

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_MOTO_SERVER_H_
