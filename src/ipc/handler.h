// The daemon's protocol handler, shared by every connection: the method table
// that routes each request type, the reply writers, the mapping of executor
// failures to wire codes. Each connection is served by an ipc::Connection
// (ipc/connection.h); the sign-in fence (ipc/sign_in_fence.h), the event
// broker (ipc/broker.h) and the asset-event translation (ipc/asset_events.h)
// are parts it holds.

#ifndef TOLVENAR_IPC_HANDLER_H_
#define TOLVENAR_IPC_HANDLER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/sync.h"
#include "ipc/asset_events.h"
#include "ipc/broker.h"
#include "ipc/executors.h"
#include "ipc/frame.h"
#include "ipc/messages.h"
#include "ipc/sign_in_fence.h"

namespace tv::ipc {

// The wire code for an executor failure: the code of a CodedError anywhere in
// its chain, else "ERR_TERMS_ACCEPTANCE_REQUIRED" or
// "ERR_ORGANIZATION_FEATURE_REQUIRED" for the two policy refusals, else
// "ERR_SERVER_ERROR".
std::string executorErrCode(const Error& err);

// What a "daemon.shutdown" request posts into the shutdown queue.
struct ShutdownSignal {};

// The request a reply answers: its id, which the reply carries, and its
// type, which the log names should the reply not go out. Views the texts it
// is made from, which must outlive it.
struct ReplyTo {
  ReplyTo(const Envelope& request) : id(request.id), type(request.type) {}  // NOLINT: every request is one
  ReplyTo(std::string_view id, std::string_view type) : id(id), type(type) {}
  std::string_view id;
  std::string_view type;
};

// "daemon.pong".
struct DaemonPongPayload {
  std::string version;
  int64_t uptime_seconds = 0;
};
TV_JSON_RECORD(DaemonPongPayload, TV_FIELD(version), TV_FIELD(uptime_seconds));

// "daemon.error".
struct ErrorPayload {
  std::string code;
  std::string message;
};
TV_JSON_RECORD(ErrorPayload, TV_FIELD(code), TV_FIELD(message));

// Limits of the handler; the defaults are the protocol's. Tests shorten them.
struct HandlerOptions {
  // Metadata-lane deadline, and the call time-out of the requests bounded to
  // 25 s (content versions, trash, console reads, side panels, ...).
  std::chrono::milliseconds metadata_timeout{std::chrono::seconds(25)};
  std::chrono::milliseconds listing_timeout{std::chrono::seconds(25)};
  std::chrono::milliseconds search_ai_timeout{std::chrono::seconds(150)};
  std::chrono::milliseconds chat_timeout{std::chrono::seconds(300)};
  // Bound of a whole search summary stream.
  std::chrono::milliseconds summary_timeout{std::chrono::seconds(300)};
  size_t metadata_queue = 64;
  int listing_slots = 4;
  size_t subscription_size = 64;
  // Null: log::Default().
  std::shared_ptr<log::Logger> logger;
  // Starts every task thread of the handler and of its server. Null: TrySpawn.
  // Tests inject failures here.
  std::function<Result<std::thread>(std::function<void()>)> spawn;
};

class Handler;
class SummaryRequests;

// How the reader runs a request.
enum class Way {
  kInline,
  kMetadataLane,
  kListingLane,
  kSummaryStream,
  kReader,  // answered by the reader itself, never dispatched
};

// What a client's hang-up does to a request of the type. A connection is
// torn down only once its reader has ended; the hang-up ends, before that,
// only what waits for that client alone.
enum class OnHangUp {
  // Only its client waits for it (a sign-in, a read whose answer that client
  // alone would get): its scope ends with the hang-up.
  kEnd,
  // It changes local or stored state (a start, pause, resume or cancel, and
  // what they send to the object store; a platform write): it runs to its
  // end, its outcome logged.
  kRunOn,
};

// Which bound the handler puts on the executor call.
enum class CallTimeout {
  kNone,
  kStandard,      // 25 s (the metadata time-out)
  kConsoleWrite,  // 150 s for action "search.ai", else 25 s
  kChat,          // 300 s
};

// One row of the method table.
struct Method {
  std::string_view type;
  Way way;
  OnHangUp hang_up;
  CallTimeout timeout;
  std::string_view reply;  // reply type on success; empty when none is sent
  // Null for the rows of Way::kReader.
  void (Handler::*handle)(const Context& ctx, ConnWriter& w, const Envelope& env, const Method& m);
  // The refusal when the operation set is missing (empty: always present).
  std::string_view missing_code;
  std::string_view missing_message;
};

// A lane request waiting for or entering execution.
struct AuthBoundCommand {
  Envelope envelope;
  Clock::time_point deadline;
  uint64_t auth_generation = 0;
  Context auth_context;
};

class Handler {
 public:
  // `manager` serves ping and the local transfer requests; `events` is the
  // receive side of the daemon's event queue (drained by the broker task
  // from the first connection on); `shutdown` receives a signal per
  // "daemon.shutdown" (one slot; extra signals are dropped).
  Handler(std::shared_ptr<ManagerIface> manager, std::shared_ptr<Channel<Event>> events,
          std::shared_ptr<Channel<ShutdownSignal>> shutdown, HandlerOptions options = {});
  // Stops the broker task. Every connection must have ended.
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Executors; set before the server listens, only read afterwards.
  void WithAssetExecutor(std::shared_ptr<AssetExecutor> e) { asset_ = std::move(e); }
  void WithCollectionExecutor(std::shared_ptr<CollectionExecutor> e) { collection_ = std::move(e); }
  void WithCollectionCreateExecutor(std::shared_ptr<CollectionCreateExecutor> e) { collection_create_ = std::move(e); }
  void WithTreeExecutor(std::shared_ptr<TreeExecutor> e) { tree_ = std::move(e); }
  void WithTransferListExecutor(std::shared_ptr<TransferListExecutor> e) { transfer_list_ = std::move(e); }
  void WithClientTransferExecutor(std::shared_ptr<ClientTransferExecutor> e) { client_transfer_ = std::move(e); }
  void WithProjectExecutor(std::shared_ptr<ProjectExecutor> e) { project_ = std::move(e); }
  void WithAgentExecutor(std::shared_ptr<AgentExecutor> e) { agent_ = std::move(e); }
  void WithAuthExecutor(std::shared_ptr<AuthExecutor> e) { auth_ = std::move(e); }
  void WithEnvelopeExecutor(std::shared_ptr<EnvelopeExecutor> e) { envelope_ = std::move(e); }
  void WithNotebookTraceExecutor(std::shared_ptr<NotebookTraceExecutor> e) { notebook_trace_ = std::move(e); }
  void WithFeatureAccessExecutor(std::shared_ptr<FeatureAccessExecutor> e) { feature_access_ = std::move(e); }
  void WithRunnerRegistryExecutor(std::shared_ptr<RunnerRegistryExecutor> e) { runner_registry_ = std::move(e); }
  void WithAuthLoader(AuthLoader loader) { auth_loader_ = std::move(loader); }

  // Serves one connection (owning `fd`) through an ipc::Connection until its
  // reader ends, then tears it down: waits for the connection's tasks and
  // closes `fd`. A connection whose tasks cannot be started is closed at
  // once, unserved.
  void ServeConn(int fd);

  // Starts a task thread through HandlerOptions::spawn.
  Result<std::thread> SpawnTask(std::function<void()> body);

  // Registers `transfer_id` as an asset transfer, replacing an earlier entry
  // for the id. The first terminal event of the transfer then goes out as
  // the matching asset event. The registration removes its entry when it is
  // destroyed without Keep() (and the entry is still its own).
  AssetRegistration RegisterAssetTransfer(const std::string& transfer_id, const std::string& asset_id,
                                          const std::string& content_id, const std::string& direction,
                                          const std::string& dest_dir);
  // Hooks bound to RegisterAssetTransfer, for the asset executor.
  AssetUploadHook UploadHook();
  AssetDownloadHook DownloadHook();

  // Offers an event to every connected client (used by collection syncs).
  void Broadcast(const Event& ev) { broker_->Broadcast(ev); }
  // Broadcast as a function that stays safe to call for as long as anyone
  // holds it, also after the handler has gone (it then reaches no one).
  EmitFunc BroadcastFunc();

  // Maps a terminal event of a registered transfer to its asset event (and
  // removes the entry); returns every other event unchanged.
  Event TranslateEvent(Event ev);

  // The current sign-in generation (raised once per sign-in change).
  uint64_t AuthGeneration() const;

  // For the daemon's shutdown: ends the sign-in or sign-out under way and
  // those waiting for their turn (each is answered "ERR_AUTH_LOGIN_FAILED"
  // with its failure, the fence reopening as after any failure), and refuses
  // later ones at once with "daemon is shutting down".
  void StopSignIns();

  // The method table: one row per request type, 56 in all.
  static std::span<const Method> Methods();
  static const Method* FindMethod(std::string_view type);

  log::Logger& logger() const { return *logger_; }

 private:
  struct AuthSnapshot {
    uint64_t generation;
    Context session;
    bool stable;
  };

  friend class Connection;

  void RunBroker();
  // Starts the broker task with the first connection; false (logged) when it
  // gets no thread.
  bool StartBroker();
  void Dispatch(const Context& ctx, ConnWriter& w, const Envelope& env);
  // Dispatch, with an exception out of the request answered as an executor
  // failure ("request failed: <what>", code by executorErrCode).
  void SafeDispatch(const Context& ctx, ConnWriter& w, const Envelope& env);
  // The answer to a request that threw `thrown`.
  void AnswerThrown(ConnWriter& w, const Envelope& env, std::exception_ptr thrown);
  // The fenced execution of a lane request; an exception before the request
  // is dispatched is answered as SafeDispatch answers one.
  void DispatchAuthBound(const Context& lane_ctx, ConnWriter& w, std::string_view expiry_text,
                         const AuthBoundCommand& cmd);
  // DispatchAuthBound's steps; `dispatched` is set once SafeDispatch has
  // the request.
  void FencedDispatch(const Context& lane_ctx, ConnWriter& w, std::string_view expiry_text, const AuthBoundCommand& cmd,
                      bool& dispatched);
  // Runs `change` (a sign-in or sign-out) as one sign-in change: waits for
  // the change turn, begins the change, runs it under a scope that ends with
  // `ctx` or StopSignIns, and ends the change on every way out, the turn
  // given back last. `change` returns its answer, which is written once the
  // change has ended, so that a request the client sends on the answer runs
  // under the new sign-in. A wait for the turn that the scope ends is
  // answered "ERR_AUTH_LOGIN_FAILED" with the scope's cause and changes
  // nothing.
  void RunSignInChange(const Context& ctx, ConnWriter& w, const Envelope& env,
                       const std::function<std::function<void()>(const Context&)>& change);

  // Sends one reply of `type` to the request `to`. A reply that cannot go
  // out whole (its payload does not encode, or its frame would pass the
  // 32 MiB limit) is not sent, and the warning "reply not sent" names the
  // request's type and id, the reply's type and why; the request is then
  // answered "ERR_SERVER_ERROR" with "reply <type> not sent: <why>" instead
  // (unless that reply cannot go out either: an id that fills a frame), so
  // that no client waits for an answer that will not come. A client that has
  // gone is not reported.
  template <class T>
  void WriteMsg(ConnWriter& w, const ReplyTo& to, std::string_view type, const T& payload);
  // The "daemon.error" reply with `code` and `message`, logged ("command
  // error"). The message is kept to log::kMaxValueBytes as log values are
  // (log::CapValue), whatever it quotes, so that the reply fits its frame.
  void WriteError(ConnWriter& w, const ReplyTo& to, std::string_view code, std::string_view message);
  // WriteMsg for a reply that carries key material: the encoded texts are
  // overwritten once written or given up: the payload's text, the
  // envelope's text, and the frame writer's buffer (WriteFrame wipes its
  // own). The caller wipes the reply record (WipeSecrets). What this does not
  // reach: the shorter buffers that the JSON writer outgrew while it built
  // the two texts, each holding a prefix of one, are freed without being
  // wiped; so are the copies that the platform call left on the way in
  // (api/envelope_keys.h).
  template <class T>
  void WriteSecretMsg(ConnWriter& w, const ReplyTo& to, std::string_view type, const T& payload);
  // The envelope text of a reply, ready to frame; nothing (logged as
  // WriteMsg says) when it cannot go out whole. With `wipe`, the texts
  // it made and drops are overwritten first.
  Result<std::string> ReplyText(const ReplyTo& to, std::string_view type, Result<Envelope> reply, bool wipe);
  // The error reply of a reply of `type` that could not go out (`why`).
  void WriteNotSent(ConnWriter& w, const ReplyTo& to, std::string_view type, const Error& why);
  // The most bytes that the payload text of a reply of `type` to `to` may
  // take for its frame to stay within kMaxPayload, whatever time it carries.
  size_t ReplyRoom(const ReplyTo& to, std::string_view type) const;

  AuthSnapshot authSnapshot() const;
  bool authGenerationIsCurrent(uint64_t generation) const;

  std::chrono::milliseconds CallTimeoutFor(const Method& m, const Envelope& env) const;
  // The operation set a row needs, or null (capabilities are looked for on
  // the asset executor).
  template <class Exec>
  Exec* Find() const;
  // The extra argument of an executor call (a hook or the broadcast).
  template <class T>
  T ExtraArg();

  // Row handlers.
  void HandlePing(const Context&, ConnWriter&, const Envelope&, const Method&);
  void HandleShutdown(const Context&, ConnWriter&, const Envelope&, const Method&);
  void HandleTransferStart(const Context&, ConnWriter&, const Envelope&, const Method&);
  void HandleTransferPause(const Context&, ConnWriter&, const Envelope&, const Method&);
  void HandleTransferResume(const Context&, ConnWriter&, const Envelope&, const Method&);
  void HandleTransferCancel(const Context&, ConnWriter&, const Envelope&, const Method&);
  void HandleTransferList(const Context&, ConnWriter&, const Envelope&, const Method&);
  void HandleAuthLogin(const Context&, ConnWriter&, const Envelope&, const Method&);
  void HandleAuthLogout(const Context&, ConnWriter&, const Envelope&, const Method&);
  void HandleAuthCheck(const Context&, ConnWriter&, const Envelope&, const Method&);
  void HandleSearchSummary(const Context&, ConnWriter&, const Envelope&, const Method&);
  // The reader's side of the summary stream: admits a "search.summary" and
  // starts its task, or answers a "search.summary.cancel".
  void StartSearchSummary(const Context& conn_ctx, ConnWriter& w, SummaryRequests& summaries, Envelope env);
  void AnswerSummaryCancel(ConnWriter& w, SummaryRequests& summaries, const Envelope& env, const Method& m);
  // The shared frame of executor-backed rows: refuse a missing operation
  // set, decode the request, call the executor under the row's time-out,
  // apply the sign-in check of fenced rows, reply.
  template <auto Op>
  void HandleCall(const Context& ctx, ConnWriter& w, const Envelope& env, const Method& m);

  const std::shared_ptr<ManagerIface> manager_;
  const std::shared_ptr<Channel<Event>> events_;
  const std::shared_ptr<Channel<ShutdownSignal>> shutdown_;
  const HandlerOptions options_;
  std::shared_ptr<log::Logger> logger_;

  AuthLoader auth_loader_;
  std::shared_ptr<AssetExecutor> asset_;
  std::shared_ptr<CollectionExecutor> collection_;
  std::shared_ptr<CollectionCreateExecutor> collection_create_;
  std::shared_ptr<TreeExecutor> tree_;
  std::shared_ptr<TransferListExecutor> transfer_list_;
  std::shared_ptr<ClientTransferExecutor> client_transfer_;
  std::shared_ptr<ProjectExecutor> project_;
  std::shared_ptr<AgentExecutor> agent_;
  std::shared_ptr<AuthExecutor> auth_;
  std::shared_ptr<EnvelopeExecutor> envelope_;
  std::shared_ptr<NotebookTraceExecutor> notebook_trace_;
  std::shared_ptr<FeatureAccessExecutor> feature_access_;
  std::shared_ptr<RunnerRegistryExecutor> runner_registry_;

  // Sign-in fencing; the change turn (auth_change_busy_ under
  // auth_change_mu_) serialises the changes and is taken before the fence's
  // own lock. Waiting for it ends with the waiter's scope.
  SignInFence fence_;
  std::mutex auth_change_mu_;
  std::condition_variable auth_change_free_;
  bool auth_change_busy_ = false;
  // Ended by StopSignIns; every sign-in change runs under it too.
  Context sign_ins_ctx_;
  CancelFunc sign_ins_stop_;

  // Shared with the broadcast functions handed out to collection syncs.
  const std::shared_ptr<EventBroker> broker_;
  std::mutex broker_start_mu_;  // guards broker_thread_ until it has started
  std::thread broker_thread_;
  CancelFunc broker_stop_;
  Context broker_ctx_;

  AssetTransferRegistry asset_transfers_;
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_HANDLER_H_
