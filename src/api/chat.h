// The console chat: one user message sent to a chat thread (created first
// when the caller names none), whose answer the platform streams back as
// server-sent events (event_stream.h). The stream is read to its end and
// condensed into one result: the thread, the answer's message id, the full
// answer text, the trace of tool calls and a final status.
//
// Stateless; runs on the caller's task and ends with the caller's scope.

#ifndef TOLVENAR_API_CHAT_H_
#define TOLVENAR_API_CHAT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/event_stream.h"
#include "api/request.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tv::api {

// A turn's message may hold at most this many characters (code points,
// after trimming).
inline constexpr size_t kChatMessageMaxChars = 16000;
// A line of a chat stream, with its line end, may take at most this much.
inline constexpr size_t kChatLineLimit = 4 * 1024 * 1024;
// What a turn keeps of its stream (the answer text, the tool trace, the
// message id, the error's reason and detail) may take at most this much, so
// that the reply stays well inside one IPC frame even when every byte must
// be escaped. A stream that would keep more ends the turn as incomplete,
// like an over-long line; so does an event whose data lines, still pending,
// grow past this much.
inline constexpr size_t kChatKeptLimit = 4 * 1024 * 1024;

// One tool call of an answer, from a "tool_call" event.
struct ChatToolCall {
  std::string name;
  bool ok = false;
  std::optional<int64_t> result_count;  // absent when the platform gave none
  int64_t elapsed_ms = 0;
};
TV_JSON_RECORD(ChatToolCall, TV_FIELD(name), TV_FIELD(ok), TV_FIELD(result_count), TV_FIELD(elapsed_ms));

// The outcome of one turn.
struct ChatTurnResult {
  std::string thread_id;   // the thread the message was sent to
  std::string message_id;  // from a "meta" event; empty when none came
  std::string content;     // every "chunk" event's text, in order
  std::vector<ChatToolCall> tool_trace;
  std::string status;  // "succeeded", "failed" or "incomplete"
  std::string reason;  // an "error" event's, or "stream_incomplete"
  std::string detail;
};

// Condenses a chat stream handed over in pieces. The last "done" or "error"
// event decides the status; an over-long line, or more to keep than
// kChatKeptLimit, ends the decoding with what was collected before it.
class ChatStreamDecoder {
 public:
  ChatStreamDecoder() : lines_(kChatLineLimit) {}

  // False once the decoding has ended; later pieces are ignored.
  bool Feed(std::string_view chunk);
  // The end of the stream (also after a broken connection or a cancel): a
  // pending event counts as if a blank line had followed. The result has no
  // thread id.
  ChatTurnResult Finish();

 private:
  bool OnLine(std::string_view line);
  // False when the event would make the turn keep too much.
  bool Apply(const ServerEvent& ev);
  size_t Kept() const;

  LineSplitter lines_;
  EventAssembler events_;
  ChatTurnResult result_;
  size_t tool_bytes_ = 0;
  bool ended_ = false;
};

// Creates a chat thread: POST {} to the "chat.thread.create" route of
// `base` (a console base URL). Failures: "build chat thread request: ...",
// "POST chat thread: <transport cause>", "POST chat thread: the console
// returned no thread id" (a 2xx without a usable id, status 0), and for any
// other status the refusal "POST chat thread: HTTP <status>: <body>"
// through the policy gates, with that status.
WithStatus<std::string> createChatThread(const Context& ctx, std::string_view base, std::string_view server_url,
                                         std::string_view token);

// One turn: `message` (trimmed; "chat turn requires a message", at most
// kChatMessageMaxChars: "chat turn: a message may contain at most 16000
// characters") to `thread_id` (trimmed; blank: a new thread), which must be
// a lower-case UUID ("chat turn: thread id is not a uuid"). A 2xx answer is
// decoded whatever it ends in and returned with its status and no error;
// a stream that breaks off, is cancelled or runs over a limit is a result
// with status "incomplete". Another status is "POST chat turn: HTTP
// <status>: <body>" through the policy gates. Refusals before any request
// carry status 0, a failed thread creation the creation's status.
WithStatus<ChatTurnResult> ConsoleChatTurn(const Context& ctx, std::string_view server_url, std::string_view token,
                                           std::string_view thread_id, std::string_view message);

}  // namespace tv::api

#endif  // TOLVENAR_API_CHAT_H_
