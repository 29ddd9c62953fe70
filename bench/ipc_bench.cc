// IPC benchmarks: "daemon.ping" round trips over 1 and 8 connections (8 client
// threads, one connection each) beside a raw Unix-socket echo of the same
// frame sizes, run as the same cases in the same run; and event fan-out to 8
// clients.
//
// Round-trip cases report items_per_second (messages per second over all
// connections) and the counters p50_us and p99_us (per-connection latency
// percentiles, averaged over the client threads).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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

// Connected socket pairs whose server ends are each served by a thread of
// their own; the client ends are shut down and closed on destruction.
class Pairs {
 public:
  Pairs() = default;
  Pairs(const Pairs&) = delete;
  Pairs& operator=(const Pairs&) = delete;
  ~Pairs() { Close(); }

  // A new client end whose server end is served by serve(fd) on a new thread;
  // safe to call from several threads.
  template <class Serve>
  int Connect(Serve serve) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    std::lock_guard<std::mutex> g(mu_);
    serves_.emplace_back([serve, fd = fds[0]] { serve(fd); });
    clients_.push_back(fds[1]);
    return fds[1];
  }
  std::vector<int> clients() {
    std::lock_guard<std::mutex> g(mu_);
    return clients_;
  }
  // Ends every connection and waits for its server thread.
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : serves_) t.join();
    for (int fd : clients_) ::close(fd);
    serves_.clear();
    clients_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> serves_;
  std::vector<int> clients_;
};

// The daemon's handler serving each connection.
struct Daemon {
  Daemon() {
    HandlerOptions o;
    o.logger = log::NewTextLogger(std::make_shared<NullSink>(), log::Level::kError);
    handler = std::make_unique<Handler>(std::make_shared<IdleManager>(), events,
                                        std::make_shared<Channel<ShutdownSignal>>(1), o);
  }
  int Connect() {
    return pairs.Connect([h = handler.get()](int fd) { h->ServeConn(fd); });
  }
  std::shared_ptr<Channel<Event>> events = std::make_shared<Channel<Event>>(256);
  std::unique_ptr<Handler> handler;
  Pairs pairs;  // last: every connection ends before the handler goes
};

const std::string kPing = R"({"id":"bench-1","type":"daemon.ping","ts":1700000000000})";

// The daemon's reply to kPing, taken from a daemon once.
const std::string& PongText() {
  static const std::string pong = [] {
    Daemon d;
    int fd = d.Connect();
    if (!WriteFrame(fd, kFrameTypeMessage, kPing)) std::abort();
    auto reply = ReadFrame(fd);
    if (!reply) std::abort();
    return reply->payload;
  }();
  return pong;
}

// A bare reader/writer answering every frame with a copy of the daemon's
// reply: the limit of a round trip with the same frame sizes.
struct RawEcho {
  int Connect() {
    return pairs.Connect([&pong = PongText()](int fd) {
      while (ReadFrame(fd)) {
        if (!WriteFrame(fd, kFrameTypeMessage, pong)) break;
      }
      ::close(fd);
    });
  }
  Pairs pairs;
};

// One server per run of a case, shared by its client threads.
template <class Server>
struct Shared {
  static inline std::unique_ptr<Server> server;
  static void Setup(const benchmark::State&) {
    (void)PongText();
    server = std::make_unique<Server>();
  }
  static void Teardown(const benchmark::State&) { server.reset(); }
};

// Back-to-back pings over a connection of this thread's own.
template <class Server>
void BM_RoundTrip(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int fd = Shared<Server>::server->Connect();
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!WriteFrame(fd, kFrameTypeMessage, kPing)) {
      state.SkipWithError("write");
      break;
    }
    auto reply = ReadFrame(fd);
    if (!reply) {
      state.SkipWithError("read");
      break;
    }
    benchmark::DoNotOptimize(reply);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (micros.empty()) return;
  auto percentile = [&](double q) {
    auto at = micros.begin() + static_cast<ptrdiff_t>(q * static_cast<double>(micros.size() - 1));
    std::nth_element(micros.begin(), at, micros.end());
    return *at;
  };
  state.counters["p50_us"] = benchmark::Counter(percentile(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(percentile(0.99), benchmark::Counter::kAvgThreads);
}

BENCHMARK_TEMPLATE(BM_RoundTrip, Daemon)
    ->Name("BM_PingRoundTrip")
    ->Setup(Shared<Daemon>::Setup)
    ->Teardown(Shared<Daemon>::Teardown)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip, RawEcho)
    ->Name("BM_RawEchoRoundTrip")
    ->Setup(Shared<RawEcho>::Setup)
    ->Teardown(Shared<RawEcho>::Teardown)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// Events posted into the event queue in batches while each of 8 clients
// reads them; items_per_second counts events, each delivered to all 8 clients.
// A batch goes out once every client holds all but the last batch, so no
// more than two batches are ever on the way to a client: within the 64
// places of a subscription, nothing is dropped. The last two batches drain
// after the clock stops.
void BM_EventFanout8(benchmark::State& state) {
  constexpr int kClients = 8;
  constexpr int kBatch = 32;
  Daemon d;
  std::atomic<int64_t> received[kClients] = {};
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    int fd = d.Connect();
    readers.emplace_back([fd, &counter = received[i]] {
      while (ReadFrame(fd)) counter.fetch_add(1, std::memory_order_relaxed);
    });
  }
  auto await_all = [&](int64_t n) {
    for (auto& r : received) {
      while (r.load(std::memory_order_relaxed) < n) std::this_thread::yield();
    }
  };
  // Every connection is subscribed once it has answered a ping.
  for (int fd : d.pairs.clients()) (void)WriteFrame(fd, kFrameTypeMessage, kPing);
  await_all(1);
  int64_t sent = 1;
  TransferProgressPayload p{"3f2b7c1e-0000-4000-8000-000000000000", 0, 1 << 30, 0, 512, 1.5e7, 0, "data.bin"};
  for (auto _ : state) {
    await_all(sent - kBatch);
    for (int e = 0; e < kBatch; ++e) {
      p.bytes_done += 1;
      (void)d.events->Send(Context(), Event{"transfer.progress", p});
    }
    sent += kBatch;
  }
  await_all(sent);
  state.SetItemsProcessed(state.iterations() * kBatch);
  for (int fd : d.pairs.clients()) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : readers) t.join();
}
BENCHMARK(BM_EventFanout8)->UseRealTime();

}  // namespace
