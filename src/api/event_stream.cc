/*
 * Decodes an event stream in two steps that the caller connects: LineSplitter turns chunks into
 * lines, EventAssembler turns lines into events. A stop in the splitter is permanent, whatever
 * caused it. At the end of the input Finish has to come before Flush, since an unterminated last
 * line may still add to the pending event.
 */
#include "api/event_stream.h"

#include <utility>

#include "core/text.h"

namespace tv::api {

bool LineSplitter::Emit(const LineFn& line, std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (!line(text)) stopped_ = true;
  return !stopped_;
}

bool LineSplitter::Feed(std::string_view chunk, const LineFn& line) {
  while (!stopped_ && !chunk.empty()) {
    const size_t lf = chunk.find('\n');
    const size_t take = lf == std::string_view::npos ? chunk.size() : lf;
    // The line with its line feed must fit; an unfinished line must leave
    // room for one.
    if (pending_.size() + take + 1 > max_line_) {
      // With max_line_ 8, seven bytes pass whether or not their line feed has come; an eighth
      // stops here.
      overlong_ = true;
      stopped_ = true;
      pending_.clear();
      break;
    }
    if (lf == std::string_view::npos) {
      pending_.append(chunk);
      break;
    }
    if (pending_.empty()) {
      Emit(line, chunk.substr(0, lf));
    } else {
      pending_.append(chunk.substr(0, lf));
      std::string text = std::exchange(pending_, {});
      Emit(line, text);
    }
    chunk.remove_prefix(lf + 1);
  }
  return !stopped_;
}

bool LineSplitter::Finish(const LineFn& line) {
  if (stopped_) return false;
  if (pending_.empty()) return true;
  std::string text = std::exchange(pending_, {});
  return Emit(line, text);
}

std::optional<ServerEvent> EventAssembler::Line(std::string_view line) {
  if (line.empty()) return Flush();
  if (line.starts_with("event:")) {
    pending_.name = std::string(TrimSpace(line.substr(6)));
  } else if (line.starts_with("data:")) {
    std::string_view rest = line.substr(5);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    // The count decides, not the text: "data:" followed by "data:x" gives a line feed and then
    // "x".
    if (pending_.data_lines > 0) pending_.data.push_back('\n');
    pending_.data.append(rest);
    ++pending_.data_lines;
  }
  return std::nullopt;
}

std::optional<ServerEvent> EventAssembler::Flush() {
  // A lone "data:" line has empty data but a count of 1, so it still dispatches.
  if (pending_.name.empty() && pending_.data_lines == 0) return std::nullopt;
  return std::exchange(pending_, {});
}

}  // namespace tv::api
