#include "ipc/handler.h"

#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "api/policy.h"
#include "core/codes.h"
#include "core/sync.h"
#include "ipc/handler_impl.h"
#include "ipc/transfer_list.h"

namespace tv::ipc {

namespace {

constexpr std::string_view kErrUnknownMethod = codes::kUnknownMethod;

// The part of a "console.write" request that picks its time-out.
struct ConsoleWriteAction {
  std::string action;
};
TV_JSON_RECORD(ConsoleWriteAction, TV_FIELD(action));

}  // namespace

std::string executorErrCode(const Error& err) {
  if (const CodedError* coded = As<CodedError>(err)) return coded->code();
  if (std::string policy = api::PolicyRefusalCode(err); !policy.empty()) return policy;
  return codes::kServerError;
}

Handler::Handler(std::shared_ptr<ManagerIface> manager, std::shared_ptr<Channel<Event>> events,
                 std::shared_ptr<Channel<ShutdownSignal>> shutdown, HandlerOptions options)
    : manager_(std::move(manager)),
      events_(std::move(events)),
      shutdown_(std::move(shutdown)),
      options_(std::move(options)),
      logger_(options_.logger ? options_.logger : log::Default()),
      broker_(std::make_shared<EventBroker>(options_.subscription_size)) {
  std::tie(broker_ctx_, broker_stop_) = Context::WithCancel(Context());
  std::tie(sign_ins_ctx_, sign_ins_stop_) = Context::WithCancel(Context());
}

Handler::~Handler() {
  broker_stop_();
  if (broker_thread_.joinable()) broker_thread_.join();
}

// ---- Event broker and asset-transfer registry ------------------------------

void Handler::RunBroker() {
  // One wake-up takes everything already queued; what comes in while that is
  // encoded joins the run, up to what a subscription holds, and the run goes
  // out once the channel is found empty. A burst of events then reaches each
  // client's pusher as one run, with one wake-up, instead of in pieces.
  const size_t max_run = broker_->SubscriptionSize();
  std::vector<Event> batch;
  while (events_->ReceiveAll(broker_ctx_, batch)) {
    std::vector<SharedEvent> run;
    do {
      for (Event& ev : batch) ev = TranslateEvent(std::move(ev));
      broker_->Encode(batch, run);
    } while (run.size() < max_run && events_->TryReceiveAll(batch, max_run - run.size()));
    broker_->Offer(std::move(run));
  }
}

Event Handler::TranslateEvent(Event ev) { return asset_transfers_.Translate(std::move(ev)); }

AssetRegistration Handler::RegisterAssetTransfer(const std::string& transfer_id, const std::string& asset_id,
                                                 const std::string& content_id, const std::string& direction,
                                                 const std::string& dest_dir) {
  return asset_transfers_.Register(transfer_id, asset_id, content_id, direction, dest_dir);
}

AssetUploadHook Handler::UploadHook() {
  return [this](const std::string& transfer_id, const std::string& asset_id, const std::string& content_id) {
    return RegisterAssetTransfer(transfer_id, asset_id, content_id, "upload", "");
  };
}

AssetDownloadHook Handler::DownloadHook() {
  return [this](const std::string& transfer_id, const std::string& asset_id, const std::string& content_id,
                const std::string& dest_dir) {
    return RegisterAssetTransfer(transfer_id, asset_id, content_id, "download", dest_dir);
  };
}

EmitFunc Handler::BroadcastFunc() {
  return [broker = broker_](Event ev) { broker->Broadcast(ev); };
}

// ---- Sign-in fencing -------------------------------------------------------

Handler::AuthSnapshot Handler::authSnapshot() const {
  SignInFence::Snapshot snap = fence_.Take();
  return {snap.generation, std::move(snap.session), snap.stable};
}

bool Handler::authGenerationIsCurrent(uint64_t generation) const { return fence_.IsCurrent(generation); }

uint64_t Handler::AuthGeneration() const { return fence_.Generation(); }

void Handler::DispatchAuthBound(const Context& lane_ctx, ConnWriter& w, std::string_view expiry_text,
                                const AuthBoundCommand& cmd) {
  // The fence's own steps are guarded as the request is, so that a lane
  // request is answered however they fail; SafeDispatch answers for itself.
  bool dispatched = false;
  try {
    FencedDispatch(lane_ctx, w, expiry_text, cmd, dispatched);
  } catch (...) {
    if (dispatched) {
      logger_->Error("request fence not undone", {{"type", cmd.envelope.type}});
    } else {
      AnswerThrown(w, cmd.envelope, std::current_exception());
    }
  }
}

void Handler::FencedDispatch(const Context& lane_ctx, ConnWriter& w, std::string_view expiry_text,
                             const AuthBoundCommand& cmd, bool& dispatched) {
  const Envelope& req = cmd.envelope;
  if (Clock::now() > cmd.deadline) {
    WriteError(w, req, kErrBusy, expiry_text);
    return;
  }
  constexpr std::string_view kChangedBefore = "authentication session changed before request executed";
  if (!authGenerationIsCurrent(cmd.auth_generation)) {
    WriteError(w, req, kErrReauth, kChangedBefore);
    return;
  }
  auto [req_ctx, cancel] = Context::WithDeadline(lane_ctx, cmd.deadline);
  // Undone on every way out: the arrangement first, then the request scope.
  std::optional<AfterFuncHandle> fence;
  struct Undo {
    std::optional<AfterFuncHandle>& fence;
    const CancelFunc& cancel;
    ~Undo() {
      if (fence) fence->Stop();
      cancel();
    }
  } undo{fence, cancel};
  // A sign-in change cancels the request with a recognisable cause.
  fence = cmd.auth_context.AfterFunc([cancel] { cancel(errAuthSessionChanged()); });
  if (!fence) cancel(errAuthSessionChanged());
  // Check again: the change may have begun between the first check and the
  // arrangement above.
  if (cmd.auth_context.Done() || !authGenerationIsCurrent(cmd.auth_generation)) {
    cancel(errAuthSessionChanged());
    WriteError(w, req, kErrReauth, kChangedBefore);
    return;
  }
  dispatched = true;
  SafeDispatch(req_ctx, w, cmd.envelope);
}

// ---- Dispatch and replies --------------------------------------------------

void Handler::Dispatch(const Context& ctx, ConnWriter& w, const Envelope& env) {
  logger_->Debug("dispatch", {{"type", env.type}});
  const Method* m = FindMethod(env.type);
  if (m == nullptr || m->handle == nullptr) {
    WriteError(w, env, kErrUnknownMethod, "unknown method: " + env.type);
    return;
  }
  (this->*(m->handle))(ctx, w, env, *m);
}

void Handler::SafeDispatch(const Context& ctx, ConnWriter& w, const Envelope& env) {
  try {
    Dispatch(ctx, w, env);
  } catch (...) {
    AnswerThrown(w, env, std::current_exception());
  }
}

void Handler::AnswerThrown(ConnWriter& w, const Envelope& env, std::exception_ptr thrown) {
  // An exception out of a request is its failure, answered as any executor
  // failure is, so that the client never waits for a reply that will not
  // come. Should even that fail (memory is short), the log tells.
  try {
    std::string failure = "request failed";
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      failure += ": ";
      failure += e.what();
    } catch (...) {
    }
    logger_->Error("request failed", {{"type", env.type}, {"err", failure}});
    WriteError(w, env, executorErrCode(Error(failure)), failure);
  } catch (...) {
    logger_->Error("request failed, unanswered", {{"type", env.type}});
  }
}

void Handler::WriteError(ConnWriter& w, const ReplyTo& to, std::string_view code, std::string_view message) {
  // A message may quote what a client sent (an id, a name, a type) or what
  // a platform answered, at any length: the reply keeps of it what the log
  // record keeps, cut at a character and marked, so that it always fits its
  // frame.
  logger_->Warn("command error", {{"code", code}, {"message", message}});  // capped alike
  WriteMsg(w, to, "daemon.error", ErrorPayload{std::string(code), log::CapValue(message)});
}

void Handler::WriteNotSent(ConnWriter& w, const ReplyTo& to, std::string_view type, const Error& why) {
  if (type == "daemon.error") return;  // logged; nothing smaller is left to say
  WriteError(w, to, codes::kServerError, fmt::format("reply {} not sent: {}", type, why.Message()));
}

Result<std::string> Handler::ReplyText(const ReplyTo& to, std::string_view type, Result<Envelope> reply, bool wipe) {
  auto not_sent = [&](const Error& err) -> std::unexpected<Error> {
    logger_->Warn("reply not sent", {{"type", to.type}, {"id", to.id}, {"reply", type}, {"err", err}});
    return Fail(err);
  };
  if (!reply) return not_sent(reply.error());
  auto text = EncodeEnvelope(*reply);
  // The envelope owns its payload text; it is not shared.
  if (wipe) crypto::WipeString(const_cast<std::string&>(reply->payload.text()));
  if (!text) return not_sent(text.error());
  if (text->size() > kMaxPayload) {
    const size_t size = text->size();
    if (wipe) crypto::WipeString(*text);
    return not_sent(Errorf("reply of {} bytes, more than the {} of a frame", size, kMaxPayload));
  }
  return std::move(*text);
}

size_t Handler::ReplyRoom(const ReplyTo& to, std::string_view type) const {
  // The envelope around a payload of one byte, with the widest time there is.
  auto payload = json::Raw::Parse("0");
  if (!payload) return 0;
  auto text = EncodeEnvelope(
      Envelope{std::string(to.id), std::string(type), std::numeric_limits<int64_t>::min(), std::move(*payload)});
  if (!text || text->size() - 1 > kMaxPayload) return 0;
  return kMaxPayload - (text->size() - 1);
}

std::chrono::milliseconds Handler::CallTimeoutFor(const Method& m, const Envelope& env) const {
  switch (m.timeout) {
    case CallTimeout::kNone:
      return std::chrono::milliseconds(0);
    case CallTimeout::kStandard:
      return options_.metadata_timeout;
    case CallTimeout::kChat:
      return options_.chat_timeout;
    case CallTimeout::kConsoleWrite: {
      auto req = json::Decode<ConsoleWriteAction>(env.payload.text());
      return req && req->action == "search.ai" ? options_.search_ai_timeout : options_.metadata_timeout;
    }
  }
  return std::chrono::milliseconds(0);
}

// ---- Daemon and transfer requests ------------------------------------------

void Handler::HandlePing(const Context&, ConnWriter& w, const Envelope& env, const Method& m) {
  WriteMsg(w, env, m.reply, DaemonPongPayload{kProtocolVersion, manager_->UptimeSeconds()});
}

void Handler::HandleShutdown(const Context&, ConnWriter&, const Envelope&, const Method&) {
  // The reader signals the shutdown and closes the connection.
  logger_->Info("shutdown requested via IPC");
}

void Handler::HandleTransferStart(const Context& ctx, ConnWriter& w, const Envelope& env, const Method& m) {
  auto req = json::Decode<TransferStartPayload>(env.payload.text());
  if (!req) return WriteError(w, env, kErrParse, req.error().Message());
  auto accepted = manager_->Start(ctx, std::move(*req));
  if (!accepted) return WriteError(w, env, kErrBusy, accepted.error().Message());
  WriteMsg(w, env, m.reply, *accepted);
}

void Handler::HandleTransferPause(const Context&, ConnWriter& w, const Envelope& env, const Method&) {
  auto req = json::Decode<TransferPausePayload>(env.payload.text());
  if (!req) return WriteError(w, env, kErrParse, req.error().Message());
  if (auto st = manager_->Pause(req->transfer_id); !st) {
    WriteError(w, env, codes::kTransferNotFound, st.error().Message());
  }
}

void Handler::HandleTransferResume(const Context& ctx, ConnWriter& w, const Envelope& env, const Method&) {
  auto req = json::Decode<TransferResumePayload>(env.payload.text());
  if (!req) return WriteError(w, env, kErrParse, req.error().Message());
  if (auto st = manager_->Resume(ctx, req->transfer_id, std::move(req->credentials)); !st) {
    WriteError(w, env, codes::kTransferNotFound, st.error().Message());
  }
}

void Handler::HandleTransferCancel(const Context& ctx, ConnWriter& w, const Envelope& env, const Method& m) {
  auto req = json::Decode<TransferCancelPayload>(env.payload.text());
  if (!req) return WriteError(w, env, kErrParse, req.error().Message());
  if (auto st = manager_->Cancel(ctx, req->transfer_id); !st) {
    return WriteError(w, env, codes::kTransferNotFound, st.error().Message());
  }
  WriteMsg(w, env, m.reply, TransferCancelResponsePayload{req->transfer_id});
}

void Handler::HandleTransferList(const Context&, ConnWriter& w, const Envelope& env, const Method& m) {
  auto list = manager_->List();
  if (!list) return WriteError(w, env, codes::kStorageError, list.error().Message());
  TransferListResponsePayload reply{std::move(*list)};
  // However many transfers the store holds, the answer fits one frame.
  auto left_out = FitTransferList(reply, ReplyRoom(env, m.reply));
  if (!left_out) return WriteError(w, env, codes::kStorageError, left_out.error().Message());
  if (*left_out > 0) {
    logger_->Debug("transfer list without some paths",
                   {{"transfers", reply.transfers.size()}, {"without_paths", *left_out}});
  }
  WriteMsg(w, env, m.reply, reply);
}

// ---- Sign-in requests ------------------------------------------------------

namespace {

// The cause with which StopSignIns ends the sign-in changes.
const Error& ErrShuttingDown() {
  static const Error e("daemon is shutting down");
  return e;
}

}  // namespace

void Handler::StopSignIns() { sign_ins_stop_(ErrShuttingDown()); }

void Handler::RunSignInChange(const Context& ctx, ConnWriter& w, const Envelope& env,
                              const std::function<std::function<void()>(const Context&)>& change) {
  // The change's scope ends with the request's (the client hung up) and at
  // shutdown.
  auto [scope, cancel] = Context::WithCancel(ctx);
  std::optional<AfterFuncHandle> stop = sign_ins_ctx_.AfterFunc([cancel] { cancel(ErrShuttingDown()); });
  if (!stop) cancel(ErrShuttingDown());
  struct Release {
    Handler& h;
    std::optional<AfterFuncHandle>& stop;
    const CancelFunc& cancel;
    bool busy = false;  // this change holds the turn
    ~Release() {
      if (busy) {
        std::lock_guard<std::mutex> g(h.auth_change_mu_);
        h.auth_change_busy_ = false;
        h.auth_change_free_.notify_one();
      }
      if (stop) stop->Stop();
      cancel();
    }
  } release{*this, stop, cancel};
  {
    std::unique_lock<std::mutex> lk(auth_change_mu_);
    // Checked again once the turn is free: the scope may have ended as it
    // was given back.
    if (!scope.Wait(lk, auth_change_free_, [&] { return !auth_change_busy_; }) || scope.Done()) {
      lk.unlock();
      return WriteError(w, env, codes::kAuthLoginFailed, scope.Cause().value_or(ErrCanceled()).Message());
    }
    auth_change_busy_ = true;
    release.busy = true;
  }
  std::function<void()> answer;
  {
    // Ended before the answer and before the turn is given back, on every
    // way out.
    struct EndChange {
      SignInFence& fence;
      ~EndChange() { fence.End(); }
    };
    fence_.Begin();
    EndChange end{fence_};
    answer = change(scope);
  }
  if (answer) answer();
}

void Handler::HandleAuthLogin(const Context& ctx, ConnWriter& w, const Envelope& env, const Method& m) {
  constexpr std::string_view kLoginFailed = codes::kAuthLoginFailed;
  if (!auth_) return WriteError(w, env, kLoginFailed, "no auth executor configured");
  auto req = json::Decode<AuthLoginPayload>(env.payload.text());
  if (!req) return WriteError(w, env, kErrParse, req.error().Message());
  RunSignInChange(ctx, w, env, [&](const Context& scope) -> std::function<void()> {
    auto r = auth_->Login(scope, req->server_url, req->client_id);
    if (!r) return [&, text = r.error().Message()] { WriteError(w, env, kLoginFailed, text); };
    return [&, reply = *std::move(r)] { WriteMsg(w, env, m.reply, reply); };
  });
}

void Handler::HandleAuthLogout(const Context& ctx, ConnWriter& w, const Envelope& env, const Method& m) {
  constexpr std::string_view kLoginFailed = codes::kAuthLoginFailed;
  if (!auth_) return WriteError(w, env, kLoginFailed, "no auth executor configured");
  RunSignInChange(ctx, w, env, [&](const Context& scope) -> std::function<void()> {
    // Removing the stored sign-in is short and local: once it has its turn
    // it runs to its end, also for a client that has gone meanwhile (one
    // that signs out and closes at once) or at shutdown.
    if (auto st = auth_->Logout(Context::WithoutCancel(scope)); !st) {
      return [&, text = st.error().Message()] { WriteError(w, env, kLoginFailed, text); };
    }
    return [&] { WriteMsg(w, env, m.reply, AuthLogoutResponsePayload{}); };
  });
}

void Handler::HandleAuthCheck(const Context& ctx, ConnWriter& w, const Envelope& env, const Method& m) {
  if (!auth_loader_) return WriteError(w, env, kErrReauth, "no auth loader configured");
  auto r = auth_loader_(ctx);
  if (!r) return WriteError(w, env, executorErrCode(r.error()), r.error().Message());
  WriteMsg(w, env, m.reply, *r);
}

}  // namespace tv::ipc
