/*
 * Exercises the daemon's Unix socket from the peer check up to a full shutdown. The first tests
 * call the socket helpers directly, on a socket pair or on paths in a temporary directory; the
 * later ones run a Server over the fixture's handler and talk to it through real clients. A server
 * is taken through Listen, Close and Wait in that order, and the clients have to be gone before
 * Wait, which lasts as long as a connection is open. The last test replaces the handler's way of
 * starting threads to make chosen starts fail.
 */
#include "ipc/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/sync.h"
#include "fakes.h"
#include "support/temp_env.h"

namespace tv::ipc {
namespace {

using namespace std::chrono_literals;

class ServerTest : public HandlerFixture {
 protected:
  std::string SocketPath() const { return (dir_.path() / "d.sock").string(); }
  testing::TempDir dir_;
};

TEST(PeerTest, OnlyTheDaemonsOwnUserIsServed) {
  EXPECT_TRUE(PeerAllowed(1000, 1000));
  // Not even root is served: the two ids must be equal.
  EXPECT_FALSE(PeerAllowed(0, 1000));
  EXPECT_FALSE(PeerAllowed(1001, 1000));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Both ends of the pair belong to this process, so the peer's user is the process's own
  // effective user.
  auto uid = PeerUid(fds[0]);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, ::geteuid());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(ServerTest, SocketIsCreatedWithMode0600EvenUnderAPermissiveUmask) {
  // With no umask to strip bits, the mode seen below is the one ListenUnix itself sets. The umask
  // belongs to the whole process, so it is put back before an assertion can leave the test.
  mode_t old = ::umask(0);
  auto fd = ListenUnix(SocketPath());
  ::umask(old);
  ASSERT_TRUE(fd) << fd.error().Message();
  struct stat st {};
  ASSERT_EQ(::lstat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::close(*fd);
}

TEST_F(ServerTest, StaleSocketIsReplacedButOtherFilesAreRefusedAndKept) {
  // A socket left behind by an earlier run.
  auto stale = ListenUnix(SocketPath());
  ASSERT_TRUE(stale);
  ::close(*stale);
  // Closing a listening socket leaves its file in place, and a plain bind to that path would fail
  // with "address in use". The second call succeeds only if the old file is removed first.
  auto again = ListenUnix(SocketPath());
  ASSERT_TRUE(again) << again.error().Message();
  ::close(*again);

  auto file = dir_.WriteFile("plain", "keep me");
  auto refused = ListenUnix(file.string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("listen unix " + file.string() + ": "))
      << refused.error().Message();
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The refusal must come before anything is removed or truncated.
  EXPECT_EQ(content, "keep me");
}

TEST_F(ServerTest, ServesClientsUntilClosedAndWaitsForOpenConnections) {
  Server server(handler_.get());
  ASSERT_TRUE(server.Listen(SocketPath()));
  auto client = testing::IpcClient::Connect(SocketPath());
  ASSERT_TRUE(client) << client.error().Message();
  auto pong = (*client)->Call("daemon.ping", "");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->env.type, "daemon.pong");

  // Close wakes the blocked accept at once; the open connection goes on.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(testing::IpcClient::Connect(SocketPath(), 0ms));
  ASSERT_TRUE((*client)->Call("daemon.ping", ""));

  (*client).reset();
  // Returns only because the client was dropped just above; with the connection still open it
  // would block.
  server.Wait();
}

TEST_F(ServerTest, ConnectionsThatGetNoThreadsAreClosedAndTheServerGoesOn) {
  // Spawns in order: the connection task, then (in it) the event broker on
  // the first connection, the request lane, the event pusher and the
  // hang-up watch.
  std::atomic<int> calls{0};
  // Counted from 0. The first connection fails at its task (0). The second starts its task (1) and
  // the broker (2) and fails at the lane (3). The third passes 4 and 5 and fails at the pusher
  // (6); the fourth passes 7 to 9 and fails at the watch (10).
  const std::set<int> failing = {0, 3, 6, 10};
  HandlerOptions options;
  options.spawn = [&](std::function<void()> body) -> Result<std::thread> {
    if (failing.count(calls++) > 0) return Fail(Error("start thread: Resource temporarily unavailable"));
    return TrySpawn(std::move(body));
  };
  MakeHandler(std::move(options));
  Server server(handler_.get());
  ASSERT_TRUE(server.Listen(SocketPath()));
  for (const char* which : {"connection task", "request lane", "event pusher", "hang-up watch"}) {
    auto refused = testing::IpcClient::Connect(SocketPath());
    // Connecting still works, because the kernel completes it before the server starts a thread;
    // the refusal shows as the server closing the connection.
    ASSERT_TRUE(refused) << refused.error().Message();
    EXPECT_TRUE((*refused)->WaitClosed()) << which;
  }
  auto client = testing::IpcClient::Connect(SocketPath());
  ASSERT_TRUE(client);
  auto pong = (*client)->Call("daemon.ping", "");
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->env.type, "daemon.pong");
  // Eleven starts, 0 to 10, for the four refused connections and four, 11 to 14, for the one
  // served. The broker is not started a second time.
  EXPECT_EQ(calls.load(), 15);
  (*client).reset();
  ASSERT_TRUE(server.Close());
  server.Wait();
}

}  // namespace
}  // namespace tv::ipc
