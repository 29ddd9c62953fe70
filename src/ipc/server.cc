/*
 * Runs the accepting side of a Unix-domain stream socket: it opens the socket file, takes
 * connections on one thread, turns away peers of other users and gives each remaining one to the
 * handler on a task of its own. Listen stores both descriptors before it starts the thread, and
 * Close joins the thread before it closes them, so AcceptLoop can use them without the mutex.
 * Connection tasks may outlive Close; the wait group counts them for the destructor.
 */
#include "ipc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ipc/handler.h"

namespace tv::ipc {

namespace {

// Reads errno as it stands, so callers build the error before they call close, which may overwrite
// it.
Error ErrnoError(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

std::string PeerAddress(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  if (len <= offsetof(sockaddr_un, sun_path)) return "";
  return std::string(addr.sun_path, strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path)));
}

}  // namespace

bool PeerAllowed(uid_t peer, uid_t self) { return peer == self; }

Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(ErrnoError("SO_PEERCRED"));
  return cred.uid;
}

Result<int> ListenUnix(const std::string& path) {
  auto listen_err = [&](Error cause) {
    return Fail(WithCause(fmt::format("listen unix {}: {}", path, cause.Message()), cause));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must stay free for the terminating zero that addr's initialisation supplies: with the
  // 108 bytes Linux gives sun_path, 107 characters is the longest path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return listen_err(Error("invalid socket path length"));
  std::memcpy(addr.sun_path, path.data(), path.size());

  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the path is refused even when it points to
  // a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return listen_err(Error("refusing to replace a file that is not a socket"));
    ::unlink(path.c_str());  // a stale socket; a failure shows up at bind
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return listen_err(ErrnoError("socket"));
  // The mode of the socket inode becomes the mode of the file that bind
  // creates (less the umask), so the file never exists with a wider mode.
  if (::fchmod(fd, 0600) != 0) {
    Error e = ErrnoError("fchmod");
    ::close(fd);
    return Fail(Wrap(e, "chmod socket"));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error e = ErrnoError("bind");
    ::close(fd);
    return listen_err(e);
  }
  // A umask can take bits away from 0600: under 0200 the file appears as 0400, and chmod puts the
  // owner's write bit back.
  if (::stat(path.c_str(), &st) != 0 || ((st.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0)) {
    Error e = ErrnoError("chmod");
    ::close(fd);
    return Fail(Wrap(e, "chmod socket"));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Error e = ErrnoError("listen");
    ::close(fd);
    return listen_err(e);
  }
  return fd;
}

Server::Server(Handler* handler) : handler_(handler) {}

Server::~Server() {
  (void)Close();
  Wait();
}

Status Server::Listen(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (listen_fd_ >= 0) return Fail(Error("server is already listening"));
  TV_ASSIGN_OR_RETURN(int fd, ListenUnix(path));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = ErrnoError("eventfd");
    ::close(fd);
    return Fail(Wrap(e, fmt::format("listen unix {}", path)));
  }
  listen_fd_ = fd;
  wake_fd_ = wake;
  accept_thread_ = Spawn([this] { AcceptLoop(); });
  return Ok();
}

Status Server::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (listen_fd_ < 0) return Ok();
  // Nothing reads the counter back, so wake_fd_ stays readable and ends the loop at whichever poll
  // it reaches next.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // Joining under mu_ cannot deadlock here, because AcceptLoop never takes that lock. The socket
  // file stays behind; the next ListenUnix on the path removes it.
  if (accept_thread_.joinable()) accept_thread_.join();
  int rc = ::close(listen_fd_);
  Error close_err("");
  bool failed = rc != 0;
  if (failed) close_err = ErrnoError("close listener");
  ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
  if (failed) return Fail(close_err);
  return Ok();
}

void Server::AcceptLoop() {
  log::Logger& logger = handler_->logger();
  const uid_t self = ::geteuid();
  auto backoff = std::chrono::milliseconds(0);
  while (true) {
    if (backoff.count() > 0) {
      // Pause after a failed accept; Close still wakes the pause.
      pollfd w = {wake_fd_, POLLIN, 0};
      // A timeout falls through to accept without polling the listener; as that is non-blocking,
      // an empty queue gives EAGAIN, which resets the pause.
      if (::poll(&w, 1, static_cast<int>(backoff.count())) > 0) return;
    } else {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno != EINTR) {
          logger.Warn("accept failed", {{"err", ErrnoError("poll")}});
          backoff = std::chrono::milliseconds(50);
        }
        continue;
      }
      if (fds[1].revents != 0) return;  // Close
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        backoff = std::chrono::milliseconds(0);
        continue;
      }
      // Transient failures (ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ...): log
      // and retry after a growing pause; only Close ends the loop.
      logger.Warn("accept failed", {{"err", ErrnoError("accept")}});
      // Pauses run 5, 10, 20 and so on up to 640, then 1000 ms; an accepted connection starts them
      // over.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto peer = PeerUid(fd);
    if (!peer || !PeerAllowed(*peer, self)) {
      if (peer) {
        logger.Warn("peer refused", {{"uid", static_cast<int64_t>(*peer)}});
      } else {
        logger.Warn("peer refused", {{"err", peer.error()}});
      }
      ::close(fd);
      continue;
    }
    if (connections_.load() >= kMaxConnections) {
      logger.Warn("connection refused", {{"err", "too many open connections"}});
      ::close(fd);
      continue;
    }
    logger.Debug("client connected", {{"remote", PeerAddress(fd)}});
    // Counted before the task starts, since a quick task could otherwise count itself out first;
    // the refusal branch below takes both counts back.
    wg_.Add(1);
    ++connections_;
    Handler* h = handler_;
    WaitGroup* wg = &wg_;
    std::atomic<int>* open = &connections_;
    auto task = handler_->SpawnTask([h, wg, open, fd] {
      try {
        h->ServeConn(fd);
      } catch (...) {
      }
      // Done comes last: after it a waiting destructor may finish, and connections_ goes with the
      // server.
      --*open;
      wg->Done();
    });
    if (task) {
      task->detach();
    } else {
      // No thread for the connection: refuse it and keep accepting.
      logger.Warn("connection refused", {{"err", task.error()}});
      ::close(fd);
      --connections_;
      wg_.Done();
    }
  }
}

}  // namespace tv::ipc
