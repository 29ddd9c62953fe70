// Fakes and a small fixture for the ipc tests: a scripted transfer manager,
// an asset executor whose operations a test can replace, and a handler with
// connections served over socket pairs.

#ifndef TOLVENAR_TESTS_IPC_FAKES_H_
#define TOLVENAR_TESTS_IPC_FAKES_H_

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "ipc/handler.h"
#include "support/ipc_client.h"

namespace tv::ipc {

class FakeManager : public ManagerIface {
 public:
  Status Cancel(const Context&, const std::string& id) override {
    Record("cancel " + id);
    return cancel_result;
  }
  Result<std::vector<TransferSummary>> List() override {
    Record("list");
    return list_result;
  }
  Status Pause(const std::string& id) override {
    Record("pause " + id);
    return pause_result;
  }
  Status Resume(const Context&, const std::string& id, std::optional<Credentials> creds) override {
    Record("resume " + id + (creds ? " with " + creds->access_key : ""));
    return resume_result;
  }
  Result<TransferAcceptedPayload> Start(const Context&, TransferStartPayload p) override {
    Record("start " + p.transfer_id);
    if (start_result) return TransferAcceptedPayload{p.transfer_id, 42, 3};
    return Fail(start_result.error());
  }
  int64_t UptimeSeconds() override { return 17; }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }

  Status cancel_result, pause_result, resume_result, start_result;
  Result<std::vector<TransferSummary>> list_result = std::vector<TransferSummary>{};

 private:
  void Record(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// A record as JSON and back, so that scripted operations can stay in JSON
// whatever record the interface declares.
template <class T>
nlohmann::json AsJson(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else {
    return json::Parse(json::Encode(v).value()).value();
  }
}
template <class T>
Result<T> FromJsonResult(Result<nlohmann::json> r) {
  if (!r) return Fail(r.error());
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return *r;
  } else {
    return json::DecodeValue<T>(*r);
  }
}

// Every operation fails with "not scripted" unless the test sets its function.
class FakeAssetExecutor : public AssetExecutor {
 public:
  using Fn = std::function<Result<nlohmann::json>(const Context&, const nlohmann::json&)>;
  Fn get_metadata, list_collection_assets, list_content_versions;
  std::function<Result<nlohmann::json>(const Context&, const nlohmann::json&, const AssetUploadHook&)> upload;

  Result<CollectionDownloadQueuedPayload> CollectionDownload(const Context&, const CollectionDownloadPayload&,
                                                             const CollectionDownloadHook&) override {
    return NotScripted();
  }
  Result<ConsoleReadResponsePayload> ConsoleRead(const Context&, const ConsoleReadPayload&) override {
    return NotScripted();
  }
  Result<AssetRelationshipCreateResponsePayload> CreateRelationship(const Context&,
                                                                    const AssetRelationshipCreatePayload&) override {
    return NotScripted();
  }
  Result<AssetRelationshipDeleteResponsePayload> DeleteRelationship(const Context&,
                                                                    const AssetRelationshipDeletePayload&) override {
    return NotScripted();
  }
  Result<AssetDownloadAcceptedPayload> Download(const Context&, const AssetDownloadPayload&,
                                                const AssetDownloadHook&) override {
    return NotScripted();
  }
  Result<AssetMetadataPayload> GetMetadata(const Context& c, const AssetMetadataGetPayload& r) override {
    if (!get_metadata) return NotScripted();
    return FromJsonResult<AssetMetadataPayload>(get_metadata(c, AsJson(r)));
  }
  Result<CollectionAssetsListResponsePayload> ListCollectionAssets(const Context& c,
                                                                   const CollectionAssetsListPayload& r) override {
    if (!list_collection_assets) return NotScripted();
    return FromJsonResult<CollectionAssetsListResponsePayload>(list_collection_assets(c, AsJson(r)));
  }
  Result<AssetContentListResponsePayload> ListContentVersions(const Context& c,
                                                              const AssetContentListPayload& r) override {
    if (!list_content_versions) return NotScripted();
    return FromJsonResult<AssetContentListResponsePayload>(list_content_versions(c, AsJson(r)));
  }
  Result<AllocationsListResponsePayload> ListProjectAllocations(const Context&,
                                                                const AllocationsListPayload&) override {
    return NotScripted();
  }
  Result<TrashListResponsePayload> ListTrash(const Context&, const TrashListPayload&) override {
    return NotScripted();
  }
  Result<AssetContentPromoteResponsePayload> PromoteContentVersion(const Context&,
                                                                   const AssetContentPromotePayload&) override {
    return NotScripted();
  }
  Result<TrashRestoreResponsePayload> RestoreTrash(const Context&, const TrashRestorePayload&) override {
    return NotScripted();
  }
  Result<SearchAssetsResponsePayload> SearchAssets(const Context& c, const SearchAssetsPayload& r) override {
    if (!list_collection_assets) return NotScripted();
    return FromJsonResult<SearchAssetsResponsePayload>(list_collection_assets(c, AsJson(r)));
  }
  Result<AssetMetadataPayload> SetMetadata(const Context& c, const AssetMetadataSetPayload& r) override {
    if (!get_metadata) return NotScripted();
    return FromJsonResult<AssetMetadataPayload>(get_metadata(c, AsJson(r)));
  }
  Result<AssetUploadAcceptedPayload> Upload(const Context& c, const AssetUploadPayload& r,
                                            const AssetUploadHook& h) override {
    if (!upload) return NotScripted();
    return FromJsonResult<AssetUploadAcceptedPayload>(upload(c, AsJson(r), h));
  }

 protected:
  static std::unexpected<Error> NotScripted() { return Fail(Error("not scripted")); }
};

class NullSink : public log::Sink {
 public:
  void Write(std::string_view) override {}
};

// A one-shot gate that tasks wait on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A handler with connections served over socket pairs.
class HandlerFixture : public ::testing::Test {
 protected:
  struct Conn {
    std::unique_ptr<testing::IpcClient> client;
    std::thread serve;
  };

  HandlerFixture() { MakeHandler({}); }
  ~HandlerFixture() override {
    CloseRaw();
    for (auto& c : conns_) {
      c.client.reset();
      if (c.serve.joinable()) c.serve.join();
    }
    handler_.reset();
  }

  void MakeHandler(HandlerOptions options) {
    if (!options.logger) options.logger = log::NewTextLogger(std::make_shared<NullSink>(), log::Level::kError);
    handler_ = std::make_unique<Handler>(manager_, events_, shutdown_, std::move(options));
  }

  // A new connection; the returned client stays valid for the test.
  testing::IpcClient& Connect() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Conn c;
    Handler* h = handler_.get();
    int server_fd = fds[0];
    c.serve = std::thread([h, server_fd] { h->ServeConn(server_fd); });
    c.client = testing::IpcClient::Adopt(fds[1]);
    conns_.push_back(std::move(c));
    return *conns_.back().client;
  }

  // Serves a raw descriptor pair whose client end the test reads itself.
  int ConnectRaw() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Handler* h = handler_.get();
    int server_fd = fds[0];
    raw_serves_.emplace_back([h, server_fd] { h->ServeConn(server_fd); });
    raw_fds_.push_back(fds[1]);
    return fds[1];
  }

  void CloseRaw() {
    for (int fd : raw_fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : raw_serves_) t.join();
    for (int fd : raw_fds_) ::close(fd);
    raw_serves_.clear();
    raw_fds_.clear();
  }

  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  std::shared_ptr<Channel<Event>> events_ = std::make_shared<Channel<Event>>(256);
  std::shared_ptr<Channel<ShutdownSignal>> shutdown_ = std::make_shared<Channel<ShutdownSignal>>(1);
  std::unique_ptr<Handler> handler_;
  std::vector<Conn> conns_;
  std::vector<std::thread> raw_serves_;
  std::vector<int> raw_fds_;
};

}  // namespace tv::ipc

#endif  // TOLVENAR_TESTS_IPC_FAKES_H_
