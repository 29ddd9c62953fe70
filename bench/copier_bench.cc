// Copier memory under a slow first part.
//
// A loopback server plays both sides of a copy: ranged GETs of one object
// (the range that starts at 0 answers only after a delay) and a multipart
// upload target that discards the part bodies as they arrive. While part 0
// is held up, the parts behind it finish their reads; the case reports the
// process's peak resident memory above its level before the copy, which the
// copier's window keeps near concurrency × part size.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "copier/copier.h"

namespace {

constexpr int64_t kPart = int64_t{8} << 20;
constexpr int kParts = 32;
constexpr int64_t kSize = kPart * kParts;
constexpr int kConcurrency = 4;
constexpr auto kFirstPartDelay = std::chrono::milliseconds(500);

// Kilobytes of a "VmRSS:"-style line of /proc/self/status.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// Starts the peak-RSS count afresh (Linux: "5" to clear_refs).
void ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

class SlowStore {
 public:
  SlowStore() : data_(static_cast<size_t>(kSize), 'x') {
    server_.Get("/src/obj", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Range").rfind("bytes=0-", 0) == 0) std::this_thread::sleep_for(kFirstPartDelay);
      res.set_content_provider(data_.size(), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 sink.write(data_.data() + offset, std::min<size_t>(length, 1 << 16));
                                 return true;
                               });
    });
    server_.Post("/dst/obj", [](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("uploads")) {
        res.set_content("<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>",
                        "application/xml");
      } else {
        res.set_content("<CompleteMultipartUploadResult><ETag>\"e\"</ETag></CompleteMultipartUploadResult>",
                        "application/xml");
      }
    });
    server_.Put("/dst/obj",
                [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  reader([](const char*, size_t) { return true; });
                  res.set_header("ETag", "\"etag-" + req.get_param_value("partNumber") + "\"");
                  res.status = 200;
                });
    server_.Delete("/dst/obj", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SlowStore() {
    server_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string data_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

void BM_CopierPeakMemorySlowFirstPart(benchmark::State& state) {
  SlowStore store;
  tv::copier::Location src{"AKID", "secret", "", store.endpoint(), "", "src"};
  tv::copier::Location tgt{"AKID", "secret", "", store.endpoint(), "", "dst"};
  long peak_over_kb = 0;
  for (auto _ : state) {
    long before = StatusKb("VmRSS:");
    ResetPeak();
    auto r = tv::copier::Copy(tv::Context(), src, tgt, {"obj", "obj", kSize}, {kPart, kConcurrency, false, ""});
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    peak_over_kb = std::max(peak_over_kb, StatusKb("VmHWM:") - before);
  }
  state.counters["peak_over_baseline_MiB"] = static_cast<double>(peak_over_kb) / 1024.0;
  state.counters["part_MiB"] = static_cast<double>(kPart >> 20);
  state.counters["parts"] = kParts;
  state.counters["concurrency"] = kConcurrency;
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_CopierPeakMemorySlowFirstPart)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
