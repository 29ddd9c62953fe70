// Templates shared by the handler's source files. Internal to the ipc area.

#ifndef TOLVENAR_IPC_HANDLER_IMPL_H_
#define TOLVENAR_IPC_HANDLER_IMPL_H_

#include <type_traits>

#include "core/codes.h"
#include "core/crypto.h"
#include "core/json.h"
#include "ipc/handler.h"
#include "ipc/request_check.h"

namespace tv::ipc {

inline constexpr std::string_view kErrParse = codes::kParseError;
inline constexpr std::string_view kErrBusy = codes::kDaemonBusy;
inline constexpr std::string_view kErrReauth = codes::kAuthReauthRequired;
inline constexpr std::string_view kErrInvalidInput = codes::kInvalidInput;

template <class T>
void Handler::WriteMsg(ConnWriter& w, const ReplyTo& to, std::string_view type, const T& payload) {
  auto text = ReplyText(to, type, MakeReply(std::string(to.id), std::string(type), payload), /*wipe=*/false);
  if (!text) return WriteNotSent(w, to, type, text.error());
  (void)w.Write(kFrameTypeMessage, *text);  // a client that has gone is no news
}

template <class T>
void Handler::WriteSecretMsg(ConnWriter& w, const ReplyTo& to, std::string_view type, const T& payload) {
  auto text = ReplyText(to, type, MakeReply(std::string(to.id), std::string(type), payload), /*wipe=*/true);
  if (!text) return WriteNotSent(w, to, type, text.error());
  (void)w.Write(kFrameTypeMessage, *text);
  crypto::WipeString(*text);
}

namespace internal {

// The shape of an executor operation: (scope[, request[, extra]]) -> Result<reply>.
template <class F>
struct OpTraits;
template <class E, class R>
struct OpTraits<Result<R> (E::*)(const Context&)> {
  using Exec = E;
  using Reply = R;
  static constexpr int kArgs = 0;
};
template <class E, class R, class Q>
struct OpTraits<Result<R> (E::*)(const Context&, const Q&)> {
  using Exec = E;
  using Reply = R;
  using Req = Q;
  static constexpr int kArgs = 1;
};
// An operation that succeeds without a record: its reply echoes the request.
template <class E, class Q>
struct OpTraits<Status (E::*)(const Context&, const Q&)> {
  using Exec = E;
  using Reply = Q;
  using Req = Q;
  static constexpr int kArgs = 1;
  static constexpr bool kEcho = true;
};
template <class E, class R, class Q, class X>
struct OpTraits<Result<R> (E::*)(const Context&, const Q&, const X&)> {
  using Exec = E;
  using Reply = R;
  using Req = Q;
  using Extra = X;
  static constexpr int kArgs = 2;
};

}  // namespace internal

template <class Exec>
Exec* Handler::Find() const {
  if constexpr (std::is_same_v<Exec, AssetExecutor>) {
    return asset_.get();
  } else if constexpr (std::is_same_v<Exec, CollectionExecutor>) {
    return collection_.get();
  } else if constexpr (std::is_same_v<Exec, CollectionCreateExecutor>) {
    return collection_create_.get();
  } else if constexpr (std::is_same_v<Exec, TreeExecutor>) {
    return tree_.get();
  } else if constexpr (std::is_same_v<Exec, TransferListExecutor>) {
    return transfer_list_.get();
  } else if constexpr (std::is_same_v<Exec, ClientTransferExecutor>) {
    return client_transfer_.get();
  } else if constexpr (std::is_same_v<Exec, ProjectExecutor>) {
    return project_.get();
  } else if constexpr (std::is_same_v<Exec, AgentExecutor>) {
    return agent_.get();
  } else if constexpr (std::is_same_v<Exec, EnvelopeExecutor>) {
    return envelope_.get();
  } else if constexpr (std::is_same_v<Exec, NotebookTraceExecutor>) {
    return notebook_trace_.get();
  } else if constexpr (std::is_same_v<Exec, FeatureAccessExecutor>) {
    return feature_access_.get();
  } else if constexpr (std::is_same_v<Exec, RunnerRegistryExecutor>) {
    return runner_registry_.get();
  } else {
    // An optional capability of the asset executor.
    return dynamic_cast<Exec*>(asset_.get());
  }
}

template <class T>
T Handler::ExtraArg() {
  if constexpr (std::is_same_v<T, AssetUploadHook>) {
    return UploadHook();
  } else if constexpr (std::is_same_v<T, AssetDownloadHook>) {
    return DownloadHook();
  } else {
    static_assert(std::is_same_v<T, EmitFunc>);
    return BroadcastFunc();
  }
}

namespace internal {

template <class F>
concept EchoOp = requires {
  requires OpTraits<F>::kEcho;
};

}  // namespace internal

template <auto Op>
void Handler::HandleCall(const Context& ctx, ConnWriter& w, const Envelope& env, const Method& m) {
  using T = internal::OpTraits<decltype(Op)>;
  auto* exec = Find<typename T::Exec>();
  if (exec == nullptr) {
    // "search.query" tells a missing asset executor from a missing capability.
    std::string_view msg = m.type == "search.query" && !asset_ ? "no asset executor configured" : m.missing_message;
    WriteError(w, env, m.missing_code, msg);
    return;
  }
  Context call_ctx = ctx;
  CancelFunc cancel;
  // The call's scope ends on every way out, a thrown one included.
  struct EndCall {
    CancelFunc& cancel;
    ~EndCall() { cancel(); }
  } end_call{cancel};
  auto timeout = CallTimeoutFor(m, env);
  if (timeout.count() > 0) std::tie(call_ctx, cancel) = Context::WithTimeout(ctx, timeout);

  Result<typename T::Reply> reply = Fail(Error(""));
  if constexpr (T::kArgs == 0) {
    reply = (exec->*Op)(call_ctx);
  } else {
    typename T::Req req{};
    // A request record may be read leniently (DecodeLeniently, found by
    // argument-dependent lookup): it never fails.
    if constexpr (requires { DecodeLeniently(env.payload.text(), req); }) {
      DecodeLeniently(env.payload.text(), req);
    } else if (auto st = json::DecodeInto(env.payload.text(), req); !st) {
      cancel();
      WriteError(w, env, kErrParse, st.error().Message());
      return;
    }
    // A request record whose reply grows with what the executor finds (the
    // files of a download) takes the room its reply has in a frame
    // (`reply_room`), so that the executor refuses what could not be answered
    // before it starts anything.
    if constexpr (requires { req.reply_room = size_t{0}; }) req.reply_room = ReplyRoom(env, m.reply);
    // A request record may declare CheckRequest (found by argument-dependent
    // lookup): the refusal of its first failed field check, as a message
    // answered "ERR_INVALID_INPUT" or as a Refusal with its own code.
    if constexpr (requires { CheckRequest(req); }) {
      if (Refusal r = AsRefusal(CheckRequest(req)); r.refused()) {
        cancel();
        WriteError(w, env, r.code, r.message);
        return;
      }
    }
    if constexpr (internal::EchoOp<decltype(Op)>) {
      if (Status st = (exec->*Op)(call_ctx, req); st) {
        reply = req;
      } else {
        reply = Fail(st.error());
      }
    } else if constexpr (T::kArgs == 1) {
      reply = (exec->*Op)(call_ctx, req);
    } else {
      reply = (exec->*Op)(call_ctx, req, ExtraArg<typename T::Extra>());
    }
    // A reply may need the handler's own judgement (CheckReply) before it
    // goes out.
    if constexpr (requires { CheckReply(req, *reply); }) {
      if (reply) {
        if (Refusal r = CheckReply(req, *reply); r.refused()) {
          cancel();
          WriteError(w, env, r.code, r.message);
          return;
        }
      }
    }
  }
  cancel();

  if (m.way == Way::kMetadataLane || m.way == Way::kListingLane) {
    // A sign-in change while the call ran voids its result.
    auto cause = ctx.Cause();
    if (cause && Is(*cause, errAuthSessionChanged())) {
      WriteError(w, env, kErrReauth, errAuthSessionChanged().Message());
      return;
    }
  }
  if (!reply) {
    WriteError(w, env, executorErrCode(reply.error()), reply.error().Message());
    return;
  }
  // A reply that carries key material (WipeSecrets) goes to this connection
  // only and is wiped once written.
  if constexpr (requires { WipeSecrets(*reply); }) {
    WriteSecretMsg(w, env, m.reply, *reply);
    WipeSecrets(*reply);
  } else {
    WriteMsg(w, env, m.reply, *reply);
  }
}

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_HANDLER_IMPL_H_
