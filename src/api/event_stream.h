// The line rules of the platform's server-sent event streams ("text/event-
// stream"), shared by the console chat and the search summary.
//
// The body is read as lines that end at a line feed; a carriage return just
// before the line feed is not part of the line, and the last line may end
// with the input. A line beginning "event:" sets the pending event name (the
// rest, white space trimmed); a line beginning "data:" adds a data line (the
// rest, minus one leading space when there is one); a blank line dispatches
// the pending event with its data lines joined by line feeds and clears it.
// Every other line is ignored: comments (":"), other fields, a field name in
// another letter case or with anything before it.
//
// Both types here are push decoders: the HTTP layer hands the body over in
// pieces of any size, and the decoders keep only the current line and the
// pending event. Neither is safe for concurrent use.

#ifndef TOLVENAR_API_EVENT_STREAM_H_
#define TOLVENAR_API_EVENT_STREAM_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::api {

// Cuts a byte stream into lines of at most `max_line` bytes, line end
// included. A line that would take more ends the splitting: the splitter
// then reports overlong() and hands out nothing more.
class LineSplitter {
 public:
  // Receives one line (without its line end); false stops the splitting.
  using LineFn = std::function<bool(std::string_view line)>;

  explicit LineSplitter(size_t max_line) : max_line_(max_line) {}

  // Hands every line completed by `chunk` to `line`, in order. False once
  // the splitting has stopped: `line` returned false, or a line was over-long.
  bool Feed(std::string_view chunk, const LineFn& line);
  // The end of the input: hands over a last line that has no line feed.
  // False when the splitting had stopped or stops now.
  bool Finish(const LineFn& line);

  bool overlong() const { return overlong_; }
  bool stopped() const { return stopped_; }

 private:
  bool Emit(const LineFn& line, std::string_view text);

  const size_t max_line_;
  std::string pending_;  // the current line so far
  bool overlong_ = false;
  bool stopped_ = false;
};

// One dispatched event: its name ("" when none was given) and its data lines
// joined by line feeds.
struct ServerEvent {
  std::string name;
  std::string data;
  size_t data_lines = 0;
};

// Applies the field rules to lines, one at a time.
class EventAssembler {
 public:
  // The event that `line` dispatches: a blank line while a name or at least
  // one data line is pending. Nothing otherwise.
  std::optional<ServerEvent> Line(std::string_view line);
  // The event still pending at the end of the input, as if a blank line
  // followed. Nothing when none is.
  std::optional<ServerEvent> Flush();
  // The bytes held by the pending event.
  size_t pending_bytes() const { return pending_.name.size() + pending_.data.size(); }

 private:
  ServerEvent pending_;
};

}  // namespace tv::api

#endif  // TOLVENAR_API_EVENT_STREAM_H_
