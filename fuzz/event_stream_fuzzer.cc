// The platform's event streams: the line splitter and event assembler that
// the chat and the search summary share, and the chat's stream decoder.
//
// The first byte sets the splitter's line limit (1 to 256 bytes, so that
// over-long lines are met) and seeds where the rest is cut into pieces.
// Properties: the lines, the events and the chat's outcome do not depend on
// how the body was cut into pieces; no line handed out is longer than the
// limit or holds a line feed, and after an over-long line nothing more is
// handed out; a pending event never holds more bytes than the body; a chat
// turn ends in one of its three statuses and keeps within kChatKeptLimit.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat.h"
#include "api/event_stream.h"

using namespace tv::api;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The body cut into pieces of 1 to 16 bytes, as `seed` says.
std::vector<std::string_view> Pieces(std::string_view body, uint8_t seed) {
  std::vector<std::string_view> out;
  uint32_t state = seed * 2654435761u + 1;
  while (!body.empty()) {
    state = state * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(body.size(), 1 + (state >> 16) % 16);
    out.push_back(body.substr(0, n));
    body.remove_prefix(n);
  }
  return out;
}

struct Split {
  std::vector<std::string> lines;
  std::vector<ServerEvent> events;
  bool overlong = false;
};

Split SplitEvents(const std::vector<std::string_view>& pieces, size_t max_line, size_t body_size) {
  Split out;
  LineSplitter lines(max_line);
  EventAssembler events;
  auto on_line = [&](std::string_view line) {
    Check(!lines.overlong() && line.size() <= max_line && line.find('\n') == std::string_view::npos);
    out.lines.emplace_back(line);
    if (auto ev = events.Line(line)) out.events.push_back(std::move(*ev));
    Check(events.pending_bytes() <= body_size);
    return true;
  };
  for (std::string_view piece : pieces) {
    if (!lines.Feed(piece, on_line)) break;
  }
  lines.Finish(on_line);
  out.overlong = lines.overlong();
  if (auto ev = events.Flush()) out.events.push_back(std::move(*ev));
  return out;
}

bool SameEvents(const std::vector<ServerEvent>& a, const std::vector<ServerEvent>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].data != b[i].data || a[i].data_lines != b[i].data_lines) return false;
  }
  return true;
}

ChatTurnResult Chat(const std::vector<std::string_view>& pieces) {
  ChatStreamDecoder decoder;
  for (std::string_view piece : pieces) {
    if (!decoder.Feed(piece)) break;
  }
  return decoder.Finish();
}

bool SameTurn(const ChatTurnResult& a, const ChatTurnResult& b) {
  if (a.tool_trace.size() != b.tool_trace.size()) return false;
  for (size_t i = 0; i < a.tool_trace.size(); ++i) {
    const ChatToolCall &x = a.tool_trace[i], &y = b.tool_trace[i];
    if (x.name != y.name || x.ok != y.ok || x.result_count != y.result_count || x.elapsed_ms != y.elapsed_ms) {
      return false;
    }
  }
  return a.message_id == b.message_id && a.content == b.content && a.status == b.status && a.reason == b.reason &&
         a.detail == b.detail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t max_line = 1 + data[0];
  const std::vector<std::string_view> whole{body};
  const std::vector<std::string_view> pieces = Pieces(body, data[0]);

  const Split a = SplitEvents(whole, max_line, body.size());
  const Split b = SplitEvents(pieces, max_line, body.size());
  Check(a.lines == b.lines && a.overlong == b.overlong && SameEvents(a.events, b.events));

  const ChatTurnResult x = Chat(whole);
  const ChatTurnResult y = Chat(pieces);
  Check(SameTurn(x, y));
  Check(x.status == "succeeded" || x.status == "failed" || x.status == "incomplete");
  Check(x.content.size() + x.message_id.size() + x.reason.size() + x.detail.size() <= kChatKeptLimit);
  return 0;
}
