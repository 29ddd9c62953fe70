// The daemon: start-up in a fixed order, the wait for a shutdown request or
// a signal, and the shutdown.
//
// Shutdown leaves the process with _exit once the store is closed: transfer
// workers (and sign-in or listing calls still under way) are not stopped, so
// nothing they use may be destroyed under them, static objects included. A
// worker that touches the closed store gets the store's "database is closed"
// error and the row keeps its status; the next start recovers it as paused.

#include "cli/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "cli/asset_executor.h"
#include "cli/auth_executor.h"
#include "cli/daemon_wiring.h"
#include "cli/entry.h"
#include "core/channel.h"
#include "core/log.h"
#include "core/files.h"
#include "core/text.h"
#include "db/sqlite_db.h"
#include "ipc/handler.h"
#include "ipc/server.h"
#include "storage/s3_client.h"
#include "transfer/manager.h"

namespace tv::cli {

namespace {

constexpr size_t kEventQueueSize = 256;
constexpr int kMaxRunningTransfers = 4;

// The self-pipe of the signal subscription: the handler writes the signal
// number, the shutdown forwarder writes 0 for a "daemon.shutdown" request.
int wake_pipe[2] = {-1, -1};

extern "C" void onShutdownSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  // A full pipe already holds a wake-up; later signals are not acted on.
  ssize_t ignored = ::write(wake_pipe[1], &b, 1);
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

// Subscribes to SIGINT and SIGTERM through the self-pipe.
Status subscribeSignals() {
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  struct sigaction sa {};
  sa.sa_handler = onShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM}) {
    if (::sigaction(signo, &sa, nullptr) != 0) return Fail(Errorf("sigaction: {}", std::strerror(errno)));
  }
  return Ok();
}

// Blocks until a wake-up byte arrives and returns it.
unsigned char awaitWake() {
  for (;;) {
    pollfd p{wake_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) continue;
    unsigned char b = 0;
    if (::read(wake_pipe[0], &b, 1) == 1) return b;
  }
}

// Ends the process without running destructors (see the file comment).
[[noreturn]] void leaveProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

std::string defaultDBPath() {
  std::string home = envOrDefault("HOME", "");
  std::filesystem::path base = home.empty() ? std::filesystem::path(".tolvenar") : std::filesystem::path(home) / ".tolvenar";
  return (base / "transfers.db").string();
}

Result<std::shared_ptr<storage::Backend>> storageBackendFactory(const Context& ctx, std::string_view kind,
                                                                std::string_view endpoint,
                                                                std::string_view region,
                                                                const storage::Credentials& credentials) {
  if (kind != "s3") return Fail(Errorf("unsupported backend type: {}", Quote(kind)));
  if (auto err = ctx.Err()) return Fail(Wrap(*err, "load AWS config"));
  storage::S3ClientConfig config;
  config.credentials = {credentials.access_key, credentials.secret_key, credentials.session_token};
  config.region = std::string(region);
  config.endpoint = std::string(endpoint);
  config.path_style = true;
  return storage::NewS3Backend(std::make_shared<const storage::S3Client>(std::move(config)));
}

ipc::TransferCompletionCallback consoleCompletionFactory(const std::string& kind, const std::string& transfer_id) {
  if (kind != kConsoleUploadKind) return nullptr;
  return [transfer_id](const std::vector<ipc::FileCompletePayload>& files) {
    return completeConsoleTransfer(transfer_id, files);
  };
}

int RunDaemon(const DaemonOptions& options) {
  // 1-2. The logger, at the flag's level.
  auto level = log::ParseLevel(options.log_level);
  if (!level) {
    std::fprintf(stderr, "invalid --log-level %s: %s\n", Quote(options.log_level).c_str(),
                 level.error().Message().c_str());
    return 1;
  }
  auto logger = log::NewTextLogger(stderr, *level);
  log::SetDefault(logger);

  // 3.
  if (options.socket.empty()) {
    std::fprintf(stderr, "error: --socket is required\n");
    return 1;
  }

  // 4-5. The state directory and the transfer store.
  const std::string db_path = defaultDBPath();
  if (auto made = MakePrivateDir(std::filesystem::path(db_path).parent_path()); !made) {
    logger->Error("create db dir", {{"err", made.error()}});
    return 1;
  }
  // One daemon at a time owns the store: a second one would take the first
  // one's running transfers for those of a crashed run and run them again.
  // The lock lives as long as the process.
  auto store_lock = LockFile::Open(db_path + ".lock");
  if (!store_lock) {
    logger->Error("lock db", {{"err", store_lock.error()}});
    return 1;
  }
  if (auto taken = store_lock->TryLock(); !taken || !*taken) {
    if (!taken) {
      logger->Error("lock db", {{"err", taken.error()}});
    } else {
      logger->Error("another daemon is using the transfer store", {{"path", db_path}});
    }
    return 1;
  }
  auto opened = db::SqliteDB::Open(db_path);
  if (!opened) {
    logger->Error("open db", {{"err", opened.error()}});
    return 1;
  }
  std::unique_ptr<db::SqliteDB> store = std::move(*opened);

  // 6-7. The manager and crash recovery.
  auto events = std::make_shared<Channel<ipc::Event>>(kEventQueueSize);
  transfer::ManagerOptions manager_options;
  manager_options.max_concurrent = kMaxRunningTransfers;
  std::unique_ptr<transfer::Manager> manager =
      transfer::NewManager(store.get(), storageBackendFactory, events.get(), manager_options);
  manager->SetCompletionFactory(consoleCompletionFactory);
  if (auto recovered = manager->Recover(); !recovered) {
    logger->Warn("crash recovery partial", {{"err", recovered.error()}});
  }

  // 8-9. The shutdown queue, the manager adapter and the handler.
  auto shutdown = std::make_shared<Channel<ipc::ShutdownSignal>>(1);
  auto adapter = std::make_shared<ipc::ManagerAdapter>();
  transfer::Manager* m = manager.get();
  adapter->StartFn = [m](const Context& ctx, ipc::TransferStartPayload p) { return m->Start(ctx, std::move(p)); };
  adapter->PauseFn = [m](const std::string& id) { return m->Pause(id); };
  adapter->ResumeFn = [m](const Context& ctx, const std::string& id, std::optional<ipc::Credentials> c) {
    std::optional<storage::Credentials> cred;
    if (c) cred = storage::Credentials{c->access_key, c->secret_key, c->session_token};
    return m->Resume(ctx, id, std::move(cred));
  };
  adapter->CancelFn = [m](const Context& ctx, const std::string& id) { return m->Cancel(ctx, id); };
  adapter->ListFn = [m] { return m->List(); };
  adapter->UptimeFn = [m] { return m->UptimeSeconds(); };

  auto handler = std::make_unique<ipc::Handler>(adapter, events, shutdown);
  handler->WithAuthExecutor(std::make_shared<APIAuthExecutor>());
  handler->WithAuthLoader(loadAuthCheckResponse);
  handler->WithAssetExecutor(std::make_shared<APIAssetExecutor>(adapter));
  // The asset, collection, tree, transfer-list, client-transfer, project,
  // agent, envelope, notebook-trace, feature-access and runner-registry
  // executors join here as they are built; until then the handler refuses
  // their requests.

  // 10-12. The server.
  auto server = std::make_unique<ipc::Server>(handler.get());
  if (auto listening = server->Listen(options.socket); !listening) {
    logger->Error("listen", {{"err", listening.error()}});
    return 1;
  }
  logger->Info("listening", {{"socket", options.socket}});

  // 13. From here SIGINT and SIGTERM wake the main task instead of ending
  // the process.
  if (auto subscribed = subscribeSignals(); !subscribed) {
    logger->Error("subscribe signals", {{"err", subscribed.error()}});
    leaveProcess(1);
  }
  std::thread([shutdown] {
    if (shutdown->Receive()) {
      unsigned char ipc_wake = 0;
      ssize_t ignored = ::write(wake_pipe[1], &ipc_wake, 1);
      (void)ignored;
    }
  }).detach();

  // 14-18. Wait, then drain and stop.
  unsigned char why = awaitWake();
  if (why == 0) {
    logger->Info("shutting down", {{"reason", "ipc"}});
  } else {
    logger->Info("shutting down", {{"reason", "signal"}, {"signal", signalName(why)}});
  }
  (void)server->Close();
  server->Wait();
  logger->Info("exited cleanly");
  (void)store->Close();
  leaveProcess(0);
}

}  // namespace tv::cli
