// IPC benchmarks: "daemon.ping" round trips over 1 and 8 connections (8 client
// threads, one connection each) beside a raw Unix-socket echo of the same
// frame sizes, run as the same cases in the same run; event fan-out to 8
// clients (BM_EventFanout8, target 150k events/s); and the daemon's encoding
// share of that fan-out alone, against the old way (BM_EventMessages8).
//
// Round-trip cases report items_per_second (messages per second over all
// connections) and the counters p50_us and p99_us (per-connection latency
// percentiles, averaged over the client threads).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/log.h"
#include "ipc/broker.h"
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

// How many frames each fan-out client has read, and a producer waiting for
// all of them to reach a mark.
class FanoutProgress {
 public:
  explicit FanoutProgress(int clients) : counts_(static_cast<size_t>(clients), 0) {}

  // Client `i` has read `n` more frames.
  // The producer is woken after the lock is let go, so that it does not wake
  // only to wait for the lock.
  void Add(int i, int64_t n) {
    bool all;
    {
      std::lock_guard<std::mutex> g(mu_);
      int64_t& c = counts_[static_cast<size_t>(i)];
      const bool crossed = c < mark_ && c + n >= mark_;
      c += n;
      all = crossed && ++at_mark_ == counts_.size();
    }
    if (all) cv_.notify_one();
  }

  // Waits until every client has read at least `mark` frames; false when
  // that takes longer than `limit`.
  bool AwaitAll(int64_t mark, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    mark_ = mark;
    at_mark_ = static_cast<size_t>(std::count_if(counts_.begin(), counts_.end(), [&](int64_t c) { return c >= mark; }));
    return cv_.wait_for(lk, limit, [&] { return at_mark_ == counts_.size(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> counts_;
  int64_t mark_ = 0;
  size_t at_mark_ = 0;
};

// Reads frames from `fd` until the stream ends, up to 64 KiB per read, and
// counts each whole frame into `progress` as client `i`.
void CountFrames(int fd, int i, FanoutProgress& progress) {
  std::vector<char> buf(size_t{64} << 10);
  size_t have = 0;  // bytes of unfinished frames at the front of buf
  while (true) {
    if (have == buf.size()) buf.resize(buf.size() * 2);  // a frame larger than the buffer
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    have += static_cast<size_t>(n);
    size_t at = 0;
    int64_t frames = 0;
    while (have - at >= kFrameHeaderSize) {
      const auto* h = reinterpret_cast<const unsigned char*>(buf.data() + at);
      const size_t len = size_t{h[0]} | size_t{h[1]} << 8 | size_t{h[2]} << 16 | size_t{h[3]} << 24;
      if (have - at < kFrameHeaderSize + len) break;
      at += kFrameHeaderSize + len;
      ++frames;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
    if (frames > 0) progress.Add(i, frames);
  }
}

// User plus system CPU time of the whole process, and how often its threads
// have been switched out, waiting or preempted.
struct ProcessUsage {
  double cpu_seconds = 0;
  double switches = 0;
};
ProcessUsage ProcessUsageNow() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return {secs(ru.ru_utime) + secs(ru.ru_stime), static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

// Events posted into the event queue in batches while each of 8 clients
// reads them; items_per_second counts events, each delivered to all 8 clients.
// A batch goes out once every client holds all but the last batch, so no
// more than two batches are ever on the way to a client: within the 64
// places of a subscription, nothing is dropped. The last two batches drain
// after the clock stops.
//
// Counters: of_target is items_per_second over the target of 150k events/s;
// cpu_us_per_event is the CPU time of the whole process (daemon side and the
// 8 clients) per event, the figure to compare on a loaded machine;
// switches_per_event counts the process's context switches per event (each
// wake-up of a waiting thread is one); load1 is the one-minute load average
// when the case ends.
void BM_EventFanout8(benchmark::State& state) {
  constexpr int kClients = 8;
  constexpr int kBatch = 32;
  constexpr double kTargetPerSecond = 150e3;
  constexpr auto kPatience = std::chrono::seconds(30);
  Daemon d;
  FanoutProgress progress(kClients);
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    int fd = d.Connect();
    readers.emplace_back([fd, i, &progress] { CountFrames(fd, i, progress); });
  }
  // Every connection is subscribed once it has answered a ping.
  for (int fd : d.pairs.clients()) (void)WriteFrame(fd, kFrameTypeMessage, kPing);
  bool ok = progress.AwaitAll(1, kPatience);
  int64_t sent = 1;
  TransferProgressPayload p{"3f2b7c1e-0000-4000-8000-000000000000", 0, 1 << 30, 0, 512, 1.5e7, 0, "data.bin"};
  const ProcessUsage usage_start = ProcessUsageNow();
  const auto wall_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!ok || !(ok = progress.AwaitAll(sent - kBatch, kPatience))) {
      state.SkipWithError("a client stopped receiving events");
      break;
    }
    for (int e = 0; e < kBatch; ++e) {
      p.bytes_done += 1;
      (void)d.events->Send(Context(), Event{"transfer.progress", p});
    }
    sent += kBatch;
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_start;
  const ProcessUsage usage_end = ProcessUsageNow();
  if (ok && !progress.AwaitAll(sent, kPatience)) state.SkipWithError("a client stopped receiving events");
  const double events = static_cast<double>(state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (events > 0 && wall.count() > 0) {
    state.counters["of_target"] = events / wall.count() / kTargetPerSecond;
    state.counters["cpu_us_per_event"] = (usage_end.cpu_seconds - usage_start.cpu_seconds) / events * 1e6;
    state.counters["switches_per_event"] = (usage_end.switches - usage_start.switches) / events;
  }
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
  for (int fd : d.pairs.clients()) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : readers) t.join();
}
BENCHMARK(BM_EventFanout8)->UseRealTime();

// Thread CPU time in nanoseconds.
int64_t ThreadCpuNanos() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// The daemon's own work of fanning out a run of 64 events to 8 clients, no
// sockets: the frames of every client's messages built as the pushers build
// them, each event encoded once (new_ns_per_event); as the broker builds them
// for its direct writes, the run's frames made once and copied for each
// client under fresh ids (direct_ns_per_event); beside a whole envelope
// encoded anew for each client and then framed (envelope_ns_per_event), the
// way it was made before. All are timed in the same iteration by the
// thread's CPU clock, so ratio (envelope over new) and direct_ratio (new
// over direct) hold on a loaded machine.
void BM_EventMessages8(benchmark::State& state) {
  constexpr int kClients = 8;
  constexpr int kRun = 64;
  TransferProgressPayload p{"3f2b7c1e-0000-4000-8000-000000000000", 0, 1 << 30, 0, 512, 1.5e7, 0, "data.bin"};
  std::vector<Event> events;
  for (int i = 0; i < kRun; ++i) {
    p.bytes_done += 4096;
    events.push_back(Event{"transfer.progress", p});
  }
  std::string buf, id;
  int64_t new_ns = 0, direct_ns = 0, envelope_ns = 0;
  for (auto _ : state) {
    int64_t t0 = ThreadCpuNanos();
    std::vector<SharedEvent> shared;
    for (const Event& ev : events) shared.push_back(std::make_shared<const OutgoingEvent>(*OutgoingEvent::Make(ev)));
    for (int c = 0; c < kClients; ++c) {
      buf.clear();
      const int64_t ts = UnixMillisNow();
      for (const SharedEvent& ev : shared) {
        id.clear();
        AppendNewUUID(id);
        (void)ev->AppendFrame(buf, id, ts);
      }
      benchmark::DoNotOptimize(buf.data());
    }
    int64_t t1 = ThreadCpuNanos();
    {
      std::vector<SharedEvent> run;
      for (const Event& ev : events) run.push_back(std::make_shared<const OutgoingEvent>(*OutgoingEvent::Make(ev)));
      RunFrames frames(std::make_shared<const std::vector<SharedEvent>>(std::move(run)));
      for (int c = 0; c < kClients; ++c) {
        frames.Put(kRun, buf);
        benchmark::DoNotOptimize(buf.data());
      }
    }
    const int64_t direct_start = ThreadCpuNanos();
    std::vector<json::Raw> payloads;
    for (const Event& ev : events) payloads.push_back(*json::EncodeRaw(std::get<TransferProgressPayload>(ev.payload)));
    for (int c = 0; c < kClients; ++c) {
      std::vector<std::string> frames;
      for (size_t e = 0; e < events.size(); ++e) {
        frames.push_back(*EncodeEnvelope(Envelope{NewUUID(), events[e].type, UnixMillisNow(), payloads[e]}));
      }
      buf.clear();
      for (const std::string& f : frames) {
        const size_t start = BeginFrame(buf, kFrameTypeMessage);
        buf.append(f);
        (void)EndFrame(buf, start);
      }
      benchmark::DoNotOptimize(buf.data());
    }
    int64_t t2 = ThreadCpuNanos();
    new_ns += t1 - t0;
    direct_ns += direct_start - t1;
    envelope_ns += t2 - direct_start;
  }
  const double n = static_cast<double>(state.iterations() * kRun);
  if (n > 0 && new_ns > 0) {
    state.counters["new_ns_per_event"] = static_cast<double>(new_ns) / n;
    state.counters["envelope_ns_per_event"] = static_cast<double>(envelope_ns) / n;
    state.counters["ratio"] = static_cast<double>(envelope_ns) / static_cast<double>(new_ns);
    state.counters["direct_ns_per_event"] = static_cast<double>(direct_ns) / n;
    if (direct_ns > 0) state.counters["direct_ratio"] = static_cast<double>(new_ns) / static_cast<double>(direct_ns);
  }
}
BENCHMARK(BM_EventMessages8);

}  // namespace
