// The daemon's local socket server: listen, accept, close, wait.
//
// The socket file is created with mode 0600 from the start. Only peers that
// run under the daemon's own user id are served. Each accepted connection is
// served by Handler::ServeConn on a task of its own, started through
// Handler::SpawnTask; a connection that gets no task is closed unserved and
// the server goes on accepting.

#ifndef TOLVENAR_IPC_SERVER_H_
#define TOLVENAR_IPC_SERVER_H_

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/sync.h"

namespace tv::ipc {

class Handler;

// True when a peer with user id `peer` may talk to a daemon running as
// `self`: only the same user may.
bool PeerAllowed(uid_t peer, uid_t self);

// The user id of the peer of a connected Unix-domain socket (SO_PEERCRED).
Result<uid_t> PeerUid(int fd);

// The socket-level part of Server::Listen: removes a stale socket at `path`
// (only a socket: any other kind of file is refused, never deleted), binds a
// Unix-domain stream socket there with mode 0600 and listens. Errors read
// "listen unix <path>: <cause>" or "chmod socket: <cause>". Returns the
// listening descriptor (close-on-exec, non-blocking).
Result<int> ListenUnix(const std::string& path);

// Connections served at once; a console opens a handful. Further ones are
// closed as soon as they are accepted.
inline constexpr int kMaxConnections = 256;

class Server {
 public:
  // `handler` is not owned and must outlive the server.
  explicit Server(Handler* handler);
  // Closes the listener and waits for every connection task.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the socket at `path` and starts the accept task.
  Status Listen(const std::string& path);

  // Closes the listener (waking a blocked accept) and returns the close
  // error; open connections are not touched. Idempotent.
  Status Close();

  // Returns once every connection task has ended.
  void Wait() { wg_.Wait(); }

 private:
  void AcceptLoop();

  Handler* handler_;
  std::mutex mu_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd written by Close
  std::thread accept_thread_;
  WaitGroup wg_;
  std::atomic<int> connections_{0};  // connection tasks running
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_SERVER_H_
