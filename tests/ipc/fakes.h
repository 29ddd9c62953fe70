// Fakes and a small fixture for the ipc tests: a scripted transfer manager,
// an asset executor whose operations a test can replace, and a handler with
// connections served over socket pairs.

#ifndef TOLVENAR_TESTS_IPC_FAKES_H_
#define TOLVENAR_TESTS_IPC_FAKES_H_

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "ipc/handler.h"
#include "support/ipc_client.h"

namespace tv::ipc {

// Each operation other than UptimeSeconds records its call before answering, so a call that was
// told to fail is recorded too. The result fields are not guarded by the mutex: set them before
// sending the request that will read them.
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
    // Gives "resume t1" without credentials and "resume t1 with KEY" with them, so a test can tell
    // whether they were passed on.
    Record("resume " + id + (creds ? " with " + creds->access_key : ""));
    return resume_result;
  }
  Result<TransferAcceptedPayload> Start(const Context&, TransferStartPayload p) override {
    Record("start " + p.transfer_id);
    // On success the reply repeats the requested id with the fixed numbers 42 and 3, which a test
    // can look for in the answer; otherwise start_result's error is passed on.
    if (start_result) return TransferAcceptedPayload{p.transfer_id, 42, 3};
    return Fail(start_result.error());
  }
  // A constant, so that replies which contain the uptime can be compared exactly.
  int64_t UptimeSeconds() override { return 17; }

  // Returns a copy and keeps the record, so repeated reads show all calls since the start.
  // ScriptedExecutors::Calls, by contrast, empties its record.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }

  // One result for each operation, whatever the id; a test that needs different answers changes
  // the field between requests.
  Status cancel_result, pause_result, resume_result, start_result;
  Result<std::vector<TransferSummary>> list_result = std::vector<TransferSummary>{};

 private:
  // Takes the lock because requests arrive on serving threads while the test reads on its own.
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
  // A value that is JSON already is returned unchanged, so callers need not tell the two cases
  // apart.
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else {
    // Goes through the text on purpose: the result has exactly the keys that the encoder writes,
    // so a field it leaves out is absent here too. Both steps must succeed, as value() is called
    // on each.
    return json::Parse(json::Encode(v).value()).value();
  }
}
template <class T>
Result<T> FromJsonResult(Result<nlohmann::json> r) {
  // An error passes through unchanged, so a scripted failure reaches the handler with its own code
  // and message.
  if (!r) return Fail(r.error());
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return *r;
  } else {
    // A script that does not fit the record turns into a failed result here, which the handler
    // sees as an error of the executor.
    return json::DecodeValue<T>(*r);
  }
}

// Every operation fails with "not scripted" unless the test sets its function.
class FakeAssetExecutor : public AssetExecutor {
 public:
  using Fn = std::function<Result<nlohmann::json>(const Context&, const nlohmann::json&)>;
  // Three functions cover five operations: get_metadata also serves SetMetadata, and
  // list_collection_assets also serves SearchAssets. A function shared this way can tell the
  // operations apart only by the request.
  Fn get_metadata, list_collection_assets, list_content_versions;
  // Also receives the hook, so that a test can call it from inside the operation.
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
    // The check must come before the call, since calling an empty std::function throws.
    if (!get_metadata) return NotScripted();
    return FromJsonResult<AssetMetadataPayload>(get_metadata(c, AsJson(r)));
  }
  Result<CollectionAssetsListResponsePayload> ListCollectionAssets(const Context& c,
                                                                   const CollectionAssetsListPayload& r) override {
    if (!list_collection_assets) return NotScripted();
    // The request goes in as JSON and the answer comes back as JSON; the conversion to the
    // declared record happens here and not in the test.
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
  Result<TrashListResponsePayload> ListTrash(const Context&, const TrashListPayload&) override { return NotScripted(); }
  Result<AssetContentPromoteResponsePayload> PromoteContentVersion(const Context&,
                                                                   const AssetContentPromotePayload&) override {
    return NotScripted();
  }
  Result<TrashRestoreResponsePayload> RestoreTrash(const Context&, const TrashRestorePayload&) override {
    return NotScripted();
  }
  Result<SearchAssetsResponsePayload> SearchAssets(const Context& c, const SearchAssetsPayload& r) override {
    // Answered by the same function as ListCollectionAssets, so scripting one scripts both.
    if (!list_collection_assets) return NotScripted();
    return FromJsonResult<SearchAssetsResponsePayload>(list_collection_assets(c, AsJson(r)));
  }
  Result<AssetMetadataPayload> SetMetadata(const Context& c, const AssetMetadataSetPayload& r) override {
    // Shares its function with GetMetadata; both return the same record.
    if (!get_metadata) return NotScripted();
    return FromJsonResult<AssetMetadataPayload>(get_metadata(c, AsJson(r)));
  }
  Result<AssetUploadAcceptedPayload> Upload(const Context& c, const AssetUploadPayload& r,
                                            const AssetUploadHook& h) override {
    if (!upload) return NotScripted();
    return FromJsonResult<AssetUploadAcceptedPayload>(upload(c, AsJson(r), h));
  }

 protected:
  // An unexpected<Error> converts to a Result of whatever type the operation returns, so one
  // function does for all of them.
  static std::unexpected<Error> NotScripted() { return Fail(Error("not scripted")); }
};

// The payload exactly as the daemon wrote it (the envelope's last key), so
// that key order is checked too.
inline std::string WirePayload(const testing::IpcMessage& m) {
  const std::string key = R"("payload":)";
  // Searches from the end because the payload is the last key. The payload itself must have no key
  // of that name, or the cut would start at the inner one.
  size_t at = m.text.rfind(key);
  if (at == std::string::npos || m.text.empty()) return "";
  // Takes what follows the key, less the envelope's closing brace. For
  // {"type":"x","payload":{"a":1}} the key starts at 12 and is 10 long, so the length is 30 - 12 -
  // 10 - 1 = 7, which is {"a":1}.
  return m.text.substr(at + key.size(), m.text.size() - at - key.size() - 1);
}

// Expects a "daemon.error" reply with exactly this code and message.
inline void ExpectError(const Result<testing::IpcMessage>& got, std::string_view code, std::string_view message) {
  // A failed ASSERT leaves this function alone; the calling test goes on.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->env.type, "daemon.error");
  // Compares parsed JSON, so the order of the keys does not matter, but an additional key would
  // fail.
  EXPECT_EQ(got->Payload(), (nlohmann::json{{"code", code}, {"message", message}})) << got->env.payload.text();
}

// Every operation set of the handler but the summary stream and sign-in on
// one object. Each call is recorded (operation name, request as JSON) and
// answered from a script: a JSON reply, an error, or, unscripted, the reply
// record's empty value.
class ScriptedExecutors : public AssetExecutor,
                          public AssetPreviewExecutor,
                          public AssetSidebarExecutor,
                          public CollectionStatisticsExecutor,
                          public ConsoleChatExecutor,
                          public ConsoleWriteExecutor,
                          public SearchQueryExecutor,
                          public CollectionExecutor,
                          public CollectionCreateExecutor,
                          public TreeExecutor,
                          public TransferListExecutor,
                          public ClientTransferExecutor,
                          public ProjectExecutor,
                          public AgentExecutor,
                          public EnvelopeExecutor,
                          public NotebookTraceExecutor,
                          public FeatureAccessExecutor,
                          public RunnerRegistryExecutor {
 public:
  // One recorded call. The deadline is taken from the context, so a test can check that the
  // handler set a time limit; it is empty if there was none.
  struct Call {
    std::string op;
    nlohmann::json req;  // null for operations without a request
    std::optional<Clock::time_point> deadline;
  };

  // The reply holds for each later call of the operation until it is replaced. A failure set for
  // the same name takes precedence over it.
  void Reply(const std::string& op, nlohmann::json reply) {
    std::lock_guard<std::mutex> g(mu_);
    replies_[op] = std::move(reply);
  }
  void FailWith(const std::string& op, Error err) {
    std::lock_guard<std::mutex> g(mu_);
    // Unlike operator[], this does not need an Error that can be default-constructed.
    failures_.insert_or_assign(op, std::move(err));
  }
  // The calls so far, taken.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    // Leaves the record empty, so each read covers just the calls since the last one. Tests rely
    // on this to match one request with one call.
    return std::exchange(calls_, {});
  }

  // Called inside Sync and CollectionDownload with their extra argument.
  std::function<void(const EmitFunc&)> on_sync;
  std::function<void(const CollectionDownloadHook&)> on_collection_download;

// Generates an override that records the request and answers from the script. The name used with
// Reply and FailWith is the method's own name as text, so it must be spelled exactly like the
// method.
#define TV_SCRIPTED(Reply, Name, Req) \
  Result<Reply> Name(const Context& ctx, const Req& r) override { return Answer<Reply>(#Name, ctx, AsJson(r)); }
// For operations that take a context alone; the recorded request is JSON null.
#define TV_SCRIPTED0(Reply, Name) \
  Result<Reply> Name(const Context& ctx) override { return Answer<Reply>(#Name, ctx, nullptr); }
  // One line for each operation of the usual shape. Those with a further argument or without a
  // reply record are written out below.
  TV_SCRIPTED(ConsoleReadResponsePayload, ConsoleRead, ConsoleReadPayload)
  TV_SCRIPTED(AssetRelationshipCreateResponsePayload, CreateRelationship, AssetRelationshipCreatePayload)
  TV_SCRIPTED(AssetRelationshipDeleteResponsePayload, DeleteRelationship, AssetRelationshipDeletePayload)
  TV_SCRIPTED(AssetMetadataPayload, GetMetadata, AssetMetadataGetPayload)
  TV_SCRIPTED(CollectionAssetsListResponsePayload, ListCollectionAssets, CollectionAssetsListPayload)
  TV_SCRIPTED(AssetContentListResponsePayload, ListContentVersions, AssetContentListPayload)
  TV_SCRIPTED(AllocationsListResponsePayload, ListProjectAllocations, AllocationsListPayload)
  TV_SCRIPTED(TrashListResponsePayload, ListTrash, TrashListPayload)
  TV_SCRIPTED(AssetContentPromoteResponsePayload, PromoteContentVersion, AssetContentPromotePayload)
  TV_SCRIPTED(TrashRestoreResponsePayload, RestoreTrash, TrashRestorePayload)
  TV_SCRIPTED(SearchAssetsResponsePayload, SearchAssets, SearchAssetsPayload)
  TV_SCRIPTED(AssetMetadataPayload, SetMetadata, AssetMetadataSetPayload)
  TV_SCRIPTED(AssetPreviewBytesResponsePayload, ReadAssetPreviewBytes, AssetPreviewBytesPayload)
  TV_SCRIPTED(AssetSidebarReadResponsePayload, ReadAssetSidebar, AssetSidebarReadPayload)
  TV_SCRIPTED(AssetSidebarWriteResponsePayload, WriteAssetSidebar, AssetSidebarWritePayload)
  TV_SCRIPTED(CollectionStatisticsResponsePayload, CollectionStatistics, CollectionStatisticsPayload)
  TV_SCRIPTED(ConsoleChatResponsePayload, ConsoleChat, ConsoleChatPayload)
  TV_SCRIPTED(ConsoleWriteResponsePayload, ConsoleWrite, ConsoleWritePayload)
  TV_SCRIPTED(SearchQueryResponsePayload, SearchQuery, SearchQueryPayload)
  TV_SCRIPTED(CollectionEnvironmentResultPayload, Environment, CollectionEnvironmentPayload)
  TV_SCRIPTED(CollectionLocalJupyterAccessResultPayload, LocalJupyterAccess, CollectionLocalJupyterAccessPayload)
  TV_SCRIPTED(CollectionManifestResultPayload, Manifest, CollectionManifestPayload)
  TV_SCRIPTED(CollectionCreateResponsePayload, CreateCollection, CollectionCreatePayload)
  TV_SCRIPTED0(TreeListResponsePayload, ListTree)
  TV_SCRIPTED(TransferServerListResponsePayload, ListServerTransfers, TransferServerListPayload)
  TV_SCRIPTED(ClientTransferUploadResponsePayload, CreateClientUpload, ClientTransferUploadPayload)
  TV_SCRIPTED(ClientTransferControlResponsePayload, PauseClientTransfer, ClientTransferControlPayload)
  TV_SCRIPTED(ClientTransferControlResponsePayload, RestartClientTransfer, ClientTransferControlPayload)
  TV_SCRIPTED(ProjectCreateResponsePayload, CreateProject, ProjectCreatePayload)
  TV_SCRIPTED(AgentFolderGrantPayload, CreateFolderGrant, AgentFolderGrantCreatePayload)
  TV_SCRIPTED(AgentFolderGrantsResponsePayload, ListFolderGrants, AgentFolderGrantsListPayload)
  TV_SCRIPTED(AgentEndpointPayload, RegisterEndpoint, AgentRegisterPayload)
  TV_SCRIPTED(AgentFolderGrantPayload, UpdateFolderGrant, AgentFolderGrantUpdatePayload)
  TV_SCRIPTED(EnvelopeKeyResponsePayload, ReleaseKey, EnvelopeKeyPayload)
  TV_SCRIPTED(NotebookTraceAccessResponsePayload, Access, NotebookTraceAccessPayload)
  TV_SCRIPTED0(FeatureAccessGetResultPayload, FeatureAccess)
  TV_SCRIPTED0(RunnerJobTypesGetResultPayload, JobTypeCatalogue)
  TV_SCRIPTED0(RunnerListResultPayload, ListRunners)
  TV_SCRIPTED(RunnerUpdateScopesResultPayload, UpdateScopes, RunnerUpdateScopesPayload)
#undef TV_SCRIPTED
#undef TV_SCRIPTED0

  Result<CollectionDownloadQueuedPayload> CollectionDownload(const Context& ctx, const CollectionDownloadPayload& r,
                                                             const CollectionDownloadHook& hook) override {
    // The hook runs even if a failure is scripted, since the script is consulted afterwards.
    if (on_collection_download) on_collection_download(hook);
    return Answer<CollectionDownloadQueuedPayload>("CollectionDownload", ctx, AsJson(r));
  }
  Result<AssetDownloadAcceptedPayload> Download(const Context& ctx, const AssetDownloadPayload& r,
                                                const AssetDownloadHook&) override {
    // The download hook is not used, so no transfer is registered through this operation.
    return Answer<AssetDownloadAcceptedPayload>("Download", ctx, AsJson(r));
  }
  Result<AssetUploadAcceptedPayload> Upload(const Context& ctx, const AssetUploadPayload& r,
                                            const AssetUploadHook&) override {
    return Answer<AssetUploadAcceptedPayload>("Upload", ctx, AsJson(r));
  }
  Result<CollectionSyncQueuedPayload> Sync(const Context& ctx, const CollectionSyncPayload& r,
                                           const EmitFunc& emit) override {
    // Hands the emit function to the test, which may keep it and send events long after this call
    // has returned.
    if (on_sync) on_sync(emit);
    return Answer<CollectionSyncQueuedPayload>("Sync", ctx, AsJson(r));
  }
  Status DeleteFolderGrant(const Context& ctx, const AgentFolderGrantDeletePayload& r) override {
    // The operation has no reply record, so the answer is taken as plain JSON and dropped; just
    // success or failure is passed on.
    auto done = Answer<nlohmann::json>("DeleteFolderGrant", ctx, AsJson(r));
    if (!done) return Fail(done.error());
    return Ok();
  }

 private:
  template <class R>
  Result<R> Answer(const std::string& op, const Context& ctx, nlohmann::json req) {
    // The order matters: the call is recorded first, so failing calls count too, then a failure is
    // looked up, then a reply, and last comes an empty record. Nothing scripted is used up by a
    // call.
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back({op, std::move(req), ctx.Deadline()});
    if (auto f = failures_.find(op); f != failures_.end()) return Fail(f->second);
    if (auto it = replies_.find(op); it != replies_.end()) return FromJsonResult<R>(it->second);
    return R{};
  }

  // Guards the record and both scripts, which the test's thread and the serving threads share.
  std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, nlohmann::json> replies_;
  std::map<std::string, Error> failures_;
};

// Discards its lines; the fixture uses it where a test supplies no logger, which keeps the test
// output readable.
class NullSink : public log::Sink {
 public:
  void Write(std::string_view) override {}
};

// Keeps every log line, at every level.
class CapturingSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu_);
    // Lines are joined as they come, with nothing put between them; search the text for a part
    // instead of counting on separators.
    text_.append(line);
  }
  // Returns a copy, so it can be read while other threads go on logging.
  std::string Text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A one-shot gate that tasks wait on until the test opens it.
class Gate {
 public:
  // May come before Wait: the gate remembers that it is open, so a late task passes at once. It
  // cannot be closed again.
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    // The condition is rechecked on each wake-up, so a spurious one does not let a task through.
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
  // A client and the thread that serves its other end. The client has to go first, as its closing
  // is what ends the thread.
  struct Conn {
    std::unique_ptr<testing::IpcClient> client;
    std::thread serve;
  };

  // The manager and the channels are ready by now, because member initializers run before the
  // constructor's body.
  HandlerFixture() { MakeHandler({}); }
  ~HandlerFixture() override {
    CloseRaw();
    for (auto& c : conns_) {
      // Closing the client's end lets ServeConn return; the join after it would otherwise not
      // finish.
      c.client.reset();
      // A test may already have joined the thread itself, and a second join would be an error.
      if (c.serve.joinable()) c.serve.join();
    }
    // Last, because the serving threads hold a plain pointer to the handler.
    handler_.reset();
  }

  // Replaces the current handler but keeps the manager and the channels. Call it before
  // connecting: open connections would still point to the old handler.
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
    // ServeConn lasts as long as its connection, so each one needs a thread. The pointer and the
    // descriptor are captured by value, because the locals are gone once Connect returns.
    c.serve = std::thread([h, server_fd] { h->ServeConn(server_fd); });
    c.client = testing::IpcClient::Adopt(fds[1]);
    conns_.push_back(std::move(c));
    // The reference is to the client on the heap and not to the vector's element, so it survives
    // when later connections make the vector grow.
    return *conns_.back().client;
  }

  // Serves a raw descriptor pair whose client end the test reads itself.
  int ConnectRaw() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Handler* h = handler_.get();
    int server_fd = fds[0];
    raw_serves_.emplace_back([h, server_fd] { h->ServeConn(server_fd); });
    // The fixture keeps ownership of the descriptor and closes it in CloseRaw, so a test must not
    // close it.
    raw_fds_.push_back(fds[1]);
    return fds[1];
  }

  void CloseRaw() {
    for (int fd : raw_fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    // The shutdown above ends the stream in both directions, so ServeConn reads the end and
    // returns. Without it the join could wait forever.
    for (auto& t : raw_serves_) t.join();
    for (int fd : raw_fds_) ::close(fd);
    // With both lists emptied, a test may call this early and the destructor can call it again
    // without harm.
    raw_serves_.clear();
    raw_fds_.clear();
  }

  // The test keeps its own pointers to what the handler was given, so it can read the manager's
  // calls and feed events in through the channel.
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  std::shared_ptr<Channel<Event>> events_ = std::make_shared<Channel<Event>>(256);
  std::shared_ptr<Channel<ShutdownSignal>> shutdown_ = std::make_shared<Channel<ShutdownSignal>>(1);
  std::unique_ptr<Handler> handler_;
  std::vector<Conn> conns_;
  std::vector<std::thread> raw_serves_;
  std::vector<int> raw_fds_;
};

// A handler with every operation set installed as one scripted object.
class ScriptedFixture : public HandlerFixture {
 protected:
  // The base constructor has already made the handler, so the executors can be installed here.
  ScriptedFixture() { Install(); }
  // Builds the handler anew with `options`, the executors installed again.
  void Remake(HandlerOptions options) {
    MakeHandler(std::move(options));
    // A new handler has no executors, so they must be installed again. It is the same object, so
    // scripts and recorded calls are kept.
    Install();
  }
  void Install() {
    // Brings the statistics operation along as well: there is no call of its own for it, as the
    // handler looks for it on the asset executor.
    handler_->WithAssetExecutor(exec_);
    handler_->WithCollectionExecutor(exec_);
    handler_->WithCollectionCreateExecutor(exec_);
    handler_->WithTreeExecutor(exec_);
    handler_->WithTransferListExecutor(exec_);
    handler_->WithClientTransferExecutor(exec_);
    handler_->WithProjectExecutor(exec_);
    handler_->WithAgentExecutor(exec_);
    handler_->WithEnvelopeExecutor(exec_);
    handler_->WithNotebookTraceExecutor(exec_);
    handler_->WithFeatureAccessExecutor(exec_);
    handler_->WithRunnerRegistryExecutor(exec_);
  }

  // One row of a request table: the request, then either the refusal it
  // gets (code and message) or, with an empty code, the operation it reaches.
  struct Case {
    std::string type;
    std::string payload;  // "" sends no payload key
    std::string code;
    std::string message;  // refusal message, or the operation reached
  };
  // All rows share one connection, so a refusal must also leave the connection usable for the next
  // row.
  void ExpectCases(std::span<const Case> cases) {
    auto& c = Connect();
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.type + " " + tc.payload);
      auto got = c.Call(tc.type, tc.payload);
      // Taken for refused requests too; a stray call would otherwise be counted against the next
      // row.
      auto calls = exec_->Calls();
      if (!tc.code.empty()) {
        ExpectError(got, tc.code, tc.message);
        // A refused request must not have reached an executor at all.
        EXPECT_TRUE(calls.empty());
      } else {
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_NE(got->env.type, "daemon.error") << got->text;
        // Stops here unless there is exactly one call, which makes the index below valid.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].op, tc.message);
      }
    }
  }

  // This member is destroyed before the base destructor joins the serving threads, so the
  // executors are held by a shared pointer and can live on with the handler.
  std::shared_ptr<ScriptedExecutors> exec_ = std::make_shared<ScriptedExecutors>();
};

}  // namespace tv::ipc

#endif  // TOLVENAR_TESTS_IPC_FAKES_H_
