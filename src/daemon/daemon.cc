// The daemon: start-up in a fixed order, the wait for a shutdown request or
// a signal, and the shutdown.
//
// Shutdown ends the sign-ins under way, then leaves the process with _exit
// once the store is closed: transfer workers (and listing calls still under
// way) are not stopped, so nothing they use may be destroyed under them,
// static objects included. A
// worker that touches the closed store gets the store's "database is closed"
// error and the row keeps its status; the next start recovers it as paused.

#include "daemon/daemon.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/channel.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "daemon/agent_executor.h"
#include "daemon/asset_executor.h"
#include "daemon/auth_executor.h"
#include "daemon/client_transfer_executor.h"
#include "daemon/collection_executor.h"
#include "daemon/envelope_executor.h"
#include "daemon/platform_executors.h"
#include "daemon/transfer_edge.h"
#include "daemon/tree_executor.h"
#include "daemon/wiring.h"
#include "db/sqlite_db.h"
#include "ipc/handler.h"
#include "ipc/server.h"
#include "transfer/manager.h"

namespace tv::daemon {

namespace {

constexpr size_t kEventQueueSize = 256;
constexpr int kMaxRunningTransfers = 4;
// Allocations from this size up are mapped on their own and unmapped on free
// (glibc's initial threshold, kept fixed).
constexpr int kMmapThreshold = 128 * 1024;

// The write end of the wake pipe, for the signal handler, which can reach
// nothing else. Set once before the handler is installed.
int signal_wake_fd = -1;

extern "C" void onShutdownSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  // A full pipe already holds a wake-up; later signals are not acted on.
  ssize_t ignored = ::write(signal_wake_fd, &b, 1);
  (void)ignored;
  errno = saved;
}

std::string signalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(signo);
  }
}

// The self-pipe that wakes the main task: the signal handler writes the
// signal number, the shutdown forwarder writes 0 for a "daemon.shutdown"
// request. Never closed (the process leaves with _exit).
struct WakePipe {
  int read_fd = -1;
  int write_fd = -1;
};

// Opens the wake pipe and subscribes SIGINT and SIGTERM to it.
Result<WakePipe> subscribeSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  WakePipe pipe{fds[0], fds[1]};
  signal_wake_fd = pipe.write_fd;
  struct sigaction sa {};
  sa.sa_handler = onShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM}) {
    if (::sigaction(signo, &sa, nullptr) != 0) return Fail(Errorf("sigaction: {}", std::strerror(errno)));
  }
  return pipe;
}

// Turns each "daemon.shutdown" request into a wake-up byte 0.
void forwardShutdownRequests(std::shared_ptr<Channel<ipc::ShutdownSignal>> shutdown, int wake_fd) {
  std::thread([shutdown = std::move(shutdown), wake_fd] {
    if (shutdown->Receive()) {
      unsigned char ipc_wake = 0;
      ssize_t ignored = ::write(wake_fd, &ipc_wake, 1);
      (void)ignored;
    }
  }).detach();
}

// Blocks until a wake-up byte arrives and returns it.
unsigned char awaitWake(const WakePipe& pipe) {
  for (;;) {
    pollfd p{pipe.read_fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) continue;
    unsigned char b = 0;
    if (::read(pipe.read_fd, &b, 1) == 1) return b;
  }
}

// Ends the process without running destructors (see the file comment).
[[noreturn]] void leaveProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// The text logger at the flag's level, installed as the default.
Result<std::shared_ptr<log::Logger>> installLogger(const std::string& level_flag) {
  auto level = log::ParseLevel(level_flag);
  if (!level) return Fail(level.error());
  auto logger = log::NewTextLogger(stderr, *level);
  log::SetDefault(logger);
  return logger;
}

// The state directory and the transfer store in it, with the store's lock
// taken into `lock`.
Result<std::unique_ptr<db::SqliteDB>> openStore(log::Logger& logger, std::optional<LockFile>& lock) {
  const std::string db_path = defaultDBPath();
  if (auto made = MakeCheckedPrivateDir(std::filesystem::path(db_path).parent_path()); !made) {
    logger.Error("create db dir", {{"err", made.error()}});
    return Fail(made.error());
  }
  // One daemon at a time owns the store: a second one would take the first
  // one's running transfers for those of a crashed run and run them again.
  auto store_lock = LockFile::Open(db_path + ".lock");
  if (!store_lock) {
    logger.Error("lock db", {{"err", store_lock.error()}});
    return Fail(store_lock.error());
  }
  if (auto taken = store_lock->TryLock(); !taken || !*taken) {
    if (!taken) {
      logger.Error("lock db", {{"err", taken.error()}});
      return Fail(taken.error());
    }
    logger.Error("another daemon is using the transfer store", {{"path", db_path}});
    return Fail(Error("another daemon is using the transfer store"));
  }
  lock.emplace(std::move(*store_lock));
  auto opened = db::SqliteDB::Open(db_path);
  if (!opened) {
    logger.Error("open db", {{"err", opened.error()}});
    return Fail(opened.error());
  }
  return std::move(*opened);
}

// The manager over the store, with its completion factory, after crash
// recovery; its workers post into `events`.
std::unique_ptr<transfer::Manager> startManager(db::SqliteDB* store, Channel<ipc::Event>* events,
                                                const CredentialLoader& load, log::Logger& logger) {
  transfer::ManagerOptions options;
  options.max_concurrent = kMaxRunningTransfers;
  std::unique_ptr<transfer::Manager> manager =
      transfer::NewManager(store, storageBackendFactory, EventSinkInto(events), options);
  manager->SetCompletionFactory(consoleCompletionFactory(load));
  if (auto recovered = manager->Recover(); !recovered) {
    logger.Warn("crash recovery partial", {{"err", recovered.error()}});
  }
  return manager;
}

// The protocol handler with the executors this daemon carries.
std::unique_ptr<ipc::Handler> buildHandler(transfer::Manager* manager, std::shared_ptr<Channel<ipc::Event>> events,
                                           std::shared_ptr<Channel<ipc::ShutdownSignal>> shutdown,
                                           const auth::CredentialStore& credentials, const CredentialLoader& load) {
  std::shared_ptr<ipc::ManagerAdapter> adapter = NewManagerAdapter(manager);
  auto handler = std::make_unique<ipc::Handler>(adapter, std::move(events), std::move(shutdown));
  handler->WithAuthExecutor(std::make_shared<APIAuthExecutor>(credentials));
  handler->WithAuthLoader(NewAuthCheck(load, credentials));
  handler->WithAssetExecutor(std::make_shared<APIAssetExecutor>(adapter, load));
  handler->WithEnvelopeExecutor(std::make_shared<APIEnvelopeExecutor>(load));
  handler->WithCollectionCreateExecutor(std::make_shared<APICollectionCreateExecutor>(load));
  handler->WithProjectExecutor(std::make_shared<APIProjectExecutor>(load));
  handler->WithFeatureAccessExecutor(std::make_shared<APIFeatureAccessExecutor>(load));
  handler->WithNotebookTraceExecutor(std::make_shared<APINotebookTraceExecutor>(load));
  handler->WithRunnerRegistryExecutor(std::make_shared<APIRunnerRegistryExecutor>(load));
  handler->WithTransferListExecutor(std::make_shared<APITransferListExecutor>(load));
  handler->WithClientTransferExecutor(std::make_shared<APIClientTransferExecutor>(load));
  handler->WithTreeExecutor(std::make_shared<APITreeExecutor>(load));
  handler->WithCollectionExecutor(std::make_shared<APICollectionExecutor>(load));
  handler->WithAgentExecutor(std::make_shared<APIAgentExecutor>(load));
  return handler;
}

}  // namespace

int RunDaemon(const DaemonOptions& options) {
  // Every chunk allocates read and write buffers of a few hundred KiB, on
  // threads that live for one file. Left to itself, glibc raises its mmap
  // threshold when the first such buffer is freed and serves the later ones
  // from per-thread arenas, which keep the pages after the threads end: the
  // daemon's memory then grew from batch to batch of transfers. A fixed
  // threshold keeps those buffers mapped and hands them back on free.
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  auto logger = installLogger(options.log_level);
  if (!logger) {
    std::fprintf(stderr, "invalid --log-level %s: %s\n", Quote(options.log_level).c_str(),
                 logger.error().Message().c_str());
    return 1;
  }
  if (options.socket.empty()) {
    std::fprintf(stderr, "error: --socket is required\n");
    return 1;
  }

  // The store's lock lives as long as the process.
  std::optional<LockFile> store_lock;
  auto store = openStore(**logger, store_lock);
  if (!store) return 1;
  auto events = std::make_shared<Channel<ipc::Event>>(kEventQueueSize);
  // The one secret store of the process, handed to whoever keeps credentials.
  const auth::CredentialStore credentials(auth::CurrentSecretStore());
  const CredentialLoader load = DefaultCredentialLoader(credentials);
  std::unique_ptr<transfer::Manager> manager = startManager(store->get(), events.get(), load, **logger);
  auto shutdown = std::make_shared<Channel<ipc::ShutdownSignal>>(1);
  std::unique_ptr<ipc::Handler> handler = buildHandler(manager.get(), events, shutdown, credentials, load);

  auto server = std::make_unique<ipc::Server>(handler.get());
  if (auto listening = server->Listen(options.socket); !listening) {
    (*logger)->Error("listen", {{"err", listening.error()}});
    return 1;
  }
  (*logger)->Info("listening", {{"socket", options.socket}});

  // From here SIGINT and SIGTERM wake the main task instead of ending the
  // process.
  auto wake = subscribeSignals();
  if (!wake) {
    (*logger)->Error("subscribe signals", {{"err", wake.error()}});
    leaveProcess(1);
  }
  forwardShutdownRequests(shutdown, wake->write_fd);

  unsigned char why = awaitWake(*wake);
  if (why == 0) {
    (*logger)->Info("shutting down", {{"reason", "ipc"}});
  } else {
    (*logger)->Info("shutting down", {{"reason", "signal"}, {"signal", signalName(why)}});
  }
  // A sign-in waiting for the browser or the platform ends now, and is
  // answered; clients that stay connected still hold the daemon.
  handler->StopSignIns();
  (void)server->Close();
  server->Wait();
  (*logger)->Info("exited cleanly");
  (void)(*store)->Close();
  leaveProcess(0);
}

}  // namespace tv::daemon
