/*
 * Runs one chat turn against the console and folds the streamed answer into a ChatTurnResult.
 * ConsoleChatTurn checks the message, creates a thread when none is given, posts the turn, and
 * lets the response head decide whether body bytes go to a ChatStreamDecoder or into a refusal
 * text. Inside the decoder, Feed passes lines to OnLine, which passes completed events to Apply,
 * all under the byte budget kChatKeptLimit. Finish comes last, because it moves the result out. An
 * error carries the status of the refusal behind it, or 0.
 */
#include "api/chat.h"

#include <fmt/format.h>

#include <regex>
#include <utility>

#include "api/clients.h"
#include "api/console_base.h"
#include "api/console_tables.h"
#include "core/encoding.h"
#include "core/http.h"
#include "core/text.h"

namespace tv::api {

namespace {

// What one tool call costs in the reply beyond its name.
constexpr size_t kToolCallOverhead = 64;

struct ChatMeta {
  std::string thread_id;
  std::string message_id;
};
TV_JSON_RECORD(ChatMeta, TV_FIELD(thread_id), TV_FIELD(message_id));

struct ThreadCreated {
  std::string id;
};
TV_JSON_RECORD(ThreadCreated, TV_FIELD(id));

struct ChatTurnBody {
  std::string content;
};
TV_JSON_RECORD(ChatTurnBody, TV_FIELD(content));

// The `reason` and `detail` texts of an error event; whatever is not a text
// stays empty.
std::pair<std::string, std::string> ErrorFields(std::string_view data) {
  std::pair<std::string, std::string> out;
  auto doc = json::Parse(data);
  // Data that is not a JSON object still leaves the event an error, just one without texts.
  if (!doc || !doc->is_object()) return out;
  auto text = [&](const char* key) -> std::string {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.first = text("reason");
  out.second = text("detail");
  return out;
}

}  // namespace

// The size held against kChatKeptLimit. Tool calls enter through the running estimate tool_bytes_;
// the status is left out because it is only ever one of a few short fixed words.
size_t ChatStreamDecoder::Kept() const {
  return result_.content.size() + tool_bytes_ + result_.message_id.size() + result_.reason.size() +
         result_.detail.size();
}

// Folds one event into result_. False means the event would exceed the budget, and result_ is then
// unchanged. Events with other names, and meta or tool_call data that does not decode, are skipped
// with true, so they do not end the turn. The status follows the latest done or error event.
bool ChatStreamDecoder::Apply(const ServerEvent& ev) {
  const size_t kept = Kept();
  if (ev.name == "done") {
    result_.status = "succeeded";
  } else if (ev.name == "meta") {
    auto meta = json::Decode<ChatMeta>(ev.data);
    if (meta && !meta->message_id.empty()) {
      // A new id replaces the old one, so the old size comes off first: with 1000 bytes kept, 36
      // of them the old id, a 40-byte id makes 1004.
      if (kept - result_.message_id.size() + meta->message_id.size() > kChatKeptLimit) return false;
      result_.message_id = std::move(meta->message_id);
    }
  } else if (ev.name == "chunk") {
    if (kept + ev.data.size() > kChatKeptLimit) return false;
    result_.content.append(ev.data);
  } else if (ev.name == "error") {
    auto [reason, detail] = ErrorFields(ev.data);
    // Checked before any field is set, so an error event that does not fit leaves the status alone
    // as well.
    if (kept - result_.reason.size() - result_.detail.size() + reason.size() + detail.size() > kChatKeptLimit) {
      return false;
    }
    result_.status = "failed";
    result_.reason = std::move(reason);
    result_.detail = std::move(detail);
  } else if (ev.name == "tool_call") {
    auto call = json::Decode<ChatToolCall>(ev.data);
    if (call) {
      // A call named "search" costs 6 + 64 = 70. The fixed part makes even nameless calls use up
      // budget, which bounds the length of tool_trace.
      const size_t cost = call->name.size() + kToolCallOverhead;
      if (kept + cost > kChatKeptLimit) return false;
      tool_bytes_ += cost;
      result_.tool_trace.push_back(std::move(*call));
    }
  }
  return true;
}

bool ChatStreamDecoder::OnLine(std::string_view line) {
  // A line either completes an event, which is applied at once, or adds to the pending one, whose
  // size is then checked. False asks the line splitter to stop.
  if (auto ev = events_.Line(line)) {
    if (!Apply(*ev)) ended_ = true;
  } else if (events_.pending_bytes() > kChatKeptLimit) {
    // An event that grows past what a turn may keep could never be applied:
    // the turn ends here, without it.
    ended_ = true;
  }
  return !ended_;
}

bool ChatStreamDecoder::Feed(std::string_view chunk) {
  // Once ended, later chunks are dropped unread, and false tells the transfer to stop.
  if (ended_) return false;
  if (!lines_.Feed(chunk, [this](std::string_view line) { return OnLine(line); })) ended_ = true;
  return !ended_;
}

ChatTurnResult ChatStreamDecoder::Finish() {
  if (!ended_) {
    // This can still call OnLine and set ended_, which is why the flag is tested again below.
    if (!lines_.Finish([this](std::string_view line) { return OnLine(line); })) ended_ = true;
  }
  // An over-long line ends the stream like its end: what is pending counts.
  // An event that would have kept too much was the last one looked at.
  if (!ended_ || lines_.overlong()) {
    // The outcome of Apply does not matter here: an event that does not fit leaves result_ as it
    // was, and nothing follows it.
    if (auto ev = events_.Flush()) Apply(*ev);
  }
  ended_ = true;
  ChatTurnResult out = std::move(result_);
  // Neither done nor error was applied. The text gathered so far is kept: a chunk "Hel" followed
  // by a cut gives content "Hel" with status "incomplete".
  if (out.status.empty()) out.status = "incomplete";
  if (out.status == "incomplete" && out.reason.empty()) out.reason = "stream_incomplete";
  return out;
}

WithStatus<std::string> createChatThread(const Context& ctx, std::string_view base, std::string_view server_url,
                                         std::string_view token) {
  const ConsoleChatRoute& route = consoleChatRoutes().threadCreate;
  auto req = NewRequest(route.method, std::string(base) + route.path(""), token, std::string("{}"));
  if (!req) return {Fail(Wrap(req.error(), "build chat thread request")), 0};
  auto reply = Send(ctx, scopeBoundClient(), *req, "POST chat thread");
  if (!reply) return {Fail(reply.error()), 0};
  if (reply->status < 200 || reply->status > 299) {
    return {Fail(Refused(server_url, *reply, RefusalError("POST chat thread", reply->status, reply->body))),
            reply->status};
  }
  auto created = json::Decode<ThreadCreated>(reply->body);
  // A 2xx answer without a usable id is still a failure, since the turn's path is built from that
  // id.
  if (!created || TrimSpace(created->id).empty()) {
    return {Fail(Error("POST chat thread: the console returned no thread id")), 0};
  }
  return {std::move(created->id), reply->status};
}

WithStatus<ChatTurnResult> ConsoleChatTurn(const Context& ctx, std::string_view server_url, std::string_view token,
                                           std::string_view thread_id, std::string_view message) {
  // The trimmed text is what gets checked and also what gets sent, so surrounding white space does
  // not count towards the limit.
  const std::string_view text = TrimSpace(message);
  if (text.empty()) return {Fail(Error("chat turn requires a message")), 0};
  if (RuneCount(text) > kChatMessageMaxChars) {
    return {Fail(Errorf("chat turn: a message may contain at most {} characters", kChatMessageMaxChars)), 0};
  }
  auto base = consoleBase(server_url);
  if (!base) return {Fail(base.error()), 0};

  std::string thread(TrimSpace(thread_id));
  if (thread.empty()) {
    auto created = createChatThread(ctx, *base, server_url, token);
    if (!created.result) return {Fail(created.result.error()), created.status};
    thread = std::move(*created.result);
  }
  // Applies to the caller's id and to one just created alike, before either goes into the URL.
  if (!std::regex_match(thread, chatThreadIDPattern())) {
    return {Fail(Error("chat turn: thread id is not a uuid")), 0};
  }
  auto body = json::Encode(ChatTurnBody{std::string(text)});
  if (!body) return {Fail(Wrap(body.error(), "chat turn: encode message")), 0};

  const ConsoleChatRoute& route = consoleChatRoutes().turn;
  auto req = NewRequest(route.method, *base + route.path(PathEscape(thread)), token, std::move(*body));
  if (!req) return {Fail(Wrap(req.error(), "build chat turn request")), 0};
  req->headers.Set("Accept", "text/event-stream");

  // A refused turn's body is kept for the error; a 2xx body goes to the
  // decoder as it arrives.
  int status = 0;
  bool streaming = false;
  std::string refusal_body;
  ChatStreamDecoder decoder;
  // Runs before the body arrives, so the sink already knows where its bytes belong. A status still
  // 0 after the transfer means that no head was seen.
  auto on_headers = [&](const http::Response& head) {
    status = head.status;
    streaming = status >= 200 && status <= 299;
    return true;
  };
  auto sink = [&](std::string_view chunk) {
    // A false from the decoder ends the transfer early, for instance when the budget is used up.
    if (streaming) return decoder.Feed(chunk);
    refusal_body.append(chunk);
    return true;
  };
  auto head = scopeBoundClient().DoStream(ctx, *req, on_headers, sink);
  if (status == 0) {
    // No answer arrived.
    if (!head) return {Fail(Wrap(head.error(), "POST chat turn")), 0};
    return {Fail(Error("POST chat turn: no answer")), 0};
  }
  if (streaming) {
    // A stream that broke off or was cancelled ends like one that ended.
    ChatTurnResult result = decoder.Finish();
    // Hands back the id the turn was posted to, so a caller that gave none can continue the new
    // thread. The thread_id of a meta event is not used.
    result.thread_id = std::move(thread);
    return {std::move(result), status};
  }
  // The head can be an error even though a status arrived, when the refusal's body broke off; the
  // reply then has no headers and whatever body text came in.
  Reply reply{status, head ? head->headers : http::Headers(), std::move(refusal_body), std::nullopt};
  return {Fail(Refused(server_url, reply, RefusalError("POST chat turn", status, reply.body))), status};
}

}  // namespace tv::api
