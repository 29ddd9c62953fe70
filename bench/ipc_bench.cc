// IPC benchmarks: request round trip over one connection against a raw
// Unix-socket echo of the same frame size, and event fan-out to 8 clients.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/log.h"
#include "ipc/frame.h"
#include "ipc/handler.h"

namespace {

using namespace tv;
using namespace tv::ipc;

class IdleManager : public ManagerIface {
 public:
  Status Cancel(const Context&, const std::string&) override { return Ok(); }
  Result<std::vector<TransferSummary>> List() override { return std::vector<TransferSummary>{}; }
  Status Pause(const std::string&) override { return Ok(); }
  Status Resume(const Context&, const std::string&, std::optional<Credentials>) override { return Ok(); }
  Result<TransferAcceptedPayload> Start(const Context&, TransferStartPayload) override {
    return TransferAcceptedPayload{};
  }
  int64_t UptimeSeconds() override { return 1; }
};

class NullSink : public log::Sink {
 public:
  void Write(std::string_view) override {}
};

struct Daemon {
  Daemon() {
    HandlerOptions o;
    o.logger = log::NewTextLogger(std::make_shared<NullSink>(), log::Level::kError);
    handler = std::make_unique<Handler>(std::make_shared<IdleManager>(), events,
                                        std::make_shared<Channel<ShutdownSignal>>(1), o);
  }
  ~Daemon() {
    for (int fd : clients) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : serves) t.join();
    for (int fd : clients) ::close(fd);
  }
  int Connect() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    Handler* h = handler.get();
    int server = fds[0];
    serves.emplace_back([h, server] { h->ServeConn(server); });
    clients.push_back(fds[1]);
    return fds[1];
  }
  std::shared_ptr<Channel<Event>> events = std::make_shared<Channel<Event>>(256);
  std::unique_ptr<Handler> handler;
  std::vector<std::thread> serves;
  std::vector<int> clients;
};

const std::string kPing = R"({"id":"bench-1","type":"daemon.ping","ts":1700000000000})";

void BM_PingRoundTrip(benchmark::State& state) {
  Daemon d;
  int fd = d.Connect();
  for (auto _ : state) {
    if (!WriteFrame(fd, 2, kPing)) state.SkipWithError("write");
    auto reply = ReadFrame(fd);
    if (!reply) state.SkipWithError("read");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

// The same request and reply sizes, echoed by a bare reader/writer.
void BM_RawEchoRoundTrip(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const std::string reply(R"({"id":"bench-1","type":"daemon.pong","ts":1700000000000,"payload":{"version":"0.1.0","uptime_seconds":1}})");
  std::thread echo([&] {
    while (auto f = ReadFrame(fds[0])) {
      if (!WriteFrame(fds[0], 2, reply)) break;
    }
  });
  for (auto _ : state) {
    if (!WriteFrame(fds[1], 2, kPing)) state.SkipWithError("write");
    auto got = ReadFrame(fds[1]);
    benchmark::DoNotOptimize(got);
  }
  ::shutdown(fds[1], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_RawEchoRoundTrip)->UseRealTime();

// Events posted into the event queue until each of 8 clients has read them
// all; counts events per second as delivered to one client.
void BM_EventFanout8(benchmark::State& state) {
  constexpr int kClients = 8;
  constexpr int kBatch = 32;  // below the 64 places of a subscription: nothing is dropped
  Daemon d;
  std::atomic<int64_t> received[kClients] = {};
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    int fd = d.Connect();
    readers.emplace_back([fd, &counter = received[i]] {
      while (ReadFrame(fd)) counter.fetch_add(1, std::memory_order_relaxed);
    });
  }
  // Wait until every connection is subscribed: ping each and read the reply.
  for (int fd : d.clients) (void)WriteFrame(fd, 2, kPing);
  for (int i = 0; i < kClients; ++i) {
    while (received[i].load() < 1) std::this_thread::yield();
  }
  int64_t want = 1;
  TransferProgressPayload p{"3f2b7c1e-0000-4000-8000-000000000000", 0, 1 << 30, 0, 512, 1.5e7, 0, "data.bin"};
  for (auto _ : state) {
    for (int e = 0; e < kBatch; ++e) {
      p.bytes_done += 1;
      (void)d.events->Send(Context(), Event{"transfer.progress", p});
    }
    want += kBatch;
    for (auto& r : received) {
      while (r.load(std::memory_order_relaxed) < want) std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  for (int fd : d.clients) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : readers) t.join();
}
BENCHMARK(BM_EventFanout8)->UseRealTime();

}  // namespace
