/*
 * Posts a summary request and relays the event stream of the answer to a callback, frame by frame.
 * The response head decides where the body goes: a 200 event stream to the reader, another status
 * into a bounded buffer for the refusal text. The reader cuts chunks into lines, assembles lines
 * into events and dispatches each event. Its first final outcome stops the reading and becomes the
 * result of the call.
 */
#include "api/summary.h"

#include <fmt/format.h>

#include <optional>
#include <regex>
#include <utility>

#include "api/clients.h"
#include "api/console_base.h"
#include "api/console_tables.h"
#include "api/event_stream.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"

namespace tv::api {

namespace {

struct SearchSummaryRequest {
  std::vector<std::string> asset_ids;
  std::string context;
};
TV_JSON_RECORD(SearchSummaryRequest, TV_FIELD(asset_ids), TV_FIELD_OMITEMPTY(context));

// The reading of one 200 answer, line by line.
class SummaryReader {
 public:
  SummaryReader(const Context& ctx, const SummaryFrameFn& frame) : ctx_(ctx), frame_(frame) {}

  // False once the stream has ended (finished or failed).
  bool Feed(std::string_view chunk) {
    if (outcome_) return false;
    // Past the stream's limit the body counts as ended.
    const size_t room = kSummaryStreamLimit + 1 - fed_;
    const std::string_view part = chunk.substr(0, room);
    fed_ += part.size();
    lines_.Feed(part, [this](std::string_view line) { return OnLine(line); });
    if (!outcome_ && lines_.overlong()) {
      outcome_ = Fail(Errorf("summary stream: a line exceeds {} bytes", kSummaryLineLimit));
    }
    if (!outcome_ && fed_ > kSummaryStreamLimit) End(std::nullopt);
    return !outcome_;
  }

  // The end of the body, `read_error` when reading it failed.
  Status End(std::optional<Error> read_error) {
    // End may run twice, once from Feed at the limit and once after the transfer. The second call
    // returns the stored outcome, so an error reported after a deliberate stop does not replace
    // it.
    if (!outcome_) {
      // After a failed read the unfinished last line may be cut short, so it is not handed on.
      if (!read_error) lines_.Finish([this](std::string_view line) { return OnLine(line); });
      if (!outcome_) {
        // The scope's error goes first, since cancelling can itself show up as a read failure.
        if (auto err = ctx_.Err()) {
          outcome_ = Fail(*err);
        } else if (read_error) {
          outcome_ = Fail(*read_error);
        } else {
          // An event still pending at the end is not delivered.
          outcome_ = Fail(Error("summary stream ended before completion"));
        }
      }
    }
    return *outcome_;
  }

 private:
  bool OnLine(std::string_view line) {
    // Asked for each line, because one chunk can hold many events and a cancelled call should not
    // deliver the rest.
    if (auto err = ctx_.Err()) {
      outcome_ = Fail(*err);
      return false;
    }
    // One byte is charged for the line end: "abc" adds 4.
    total_ += line.size() + 1;
    if (total_ > kSummaryStreamLimit) {
      outcome_ = Fail(Error("summary stream exceeds 8 MiB"));
      return false;
    }
    if (auto ev = events_.Line(line)) Dispatch(*ev);
    return !outcome_;
  }

  void Dispatch(const ServerEvent& ev) {
    Status st;
    if (ev.name == "chunk") {
      st = frame_("chunk", ev.data, {});
    } else if (ev.name == "done" || ev.name == "meta" || ev.name == "error") {
      // Parsed only as a test; the callback gets the data as it arrived.
      if (!json::Parse(ev.data)) {
        outcome_ = Fail(Errorf("unreadable summary {} frame", ev.name));
        return;
      }
      st = frame_(ev.name, {}, ev.data);
    } else {
      // Events of other names are skipped and the stream goes on.
      return;
    }
    if (!st) {
      // A callback failure outranks the event, so a "done" frame that the callback rejects still
      // fails the call.
      outcome_ = Fail(st.error());
    } else if (ev.name == "done" || ev.name == "error") {
      outcome_ = Status();
    }
  }

  // Both are held by reference and must outlive the reader.
  const Context& ctx_;
  const SummaryFrameFn& frame_;
  LineSplitter lines_{kSummaryLineLimit};
  EventAssembler events_;
  size_t fed_ = 0;
  size_t total_ = 0;
  // Empty while the stream runs. Once set, to success or failure, Feed takes no more input and End
  // returns it.
  std::optional<Status> outcome_;
};

}  // namespace

WithStatus<void> StreamSearchSummary(const Context& ctx, std::string_view server_url, std::string_view token,
                                     const SummaryFrameFn& frame, const std::vector<std::string>& asset_ids,
                                     std::string_view context) {
  // Counts code points, not bytes: 2000 letters "é" pass although they take 4000 bytes.
  if (asset_ids.empty() || asset_ids.size() > kSummaryMaxAssets || RuneCount(context) > kSummaryMaxContextChars) {
    return {Fail(Error("summary requires 1–50 asset UUIDs and at most 2000 context characters")), 0};
  }
  for (const std::string& id : asset_ids) {
    if (!std::regex_match(id, summaryAssetIDPattern())) return {Fail(Error("invalid summary asset UUID")), 0};
  }
  auto base = consoleBase(server_url);
  if (!base) return {Fail(base.error()), 0};
  auto body = json::Encode(SearchSummaryRequest{asset_ids, std::string(context)});
  if (!body) return {Fail(Wrap(body.error(), "encode request")), 0};
  auto req = NewRequest("POST", *base + "/api/search/llm/summarize/", token, std::move(*body));
  if (!req) return {Fail(req.error()), 0};
  req->headers.Set("Accept", "text/event-stream");

  // The two callbacks fill these variables during DoStream. A status still 0 afterwards means that
  // no response head arrived.
  int status = 0;
  bool streaming = false;
  std::optional<Error> refused_type;
  std::string refusal_body;
  SummaryReader reader(ctx, frame);
  auto on_headers = [&](const http::Response& head) {
    status = head.status;
    if (status != 200) return true;
    const std::string type = head.headers.Get("Content-Type");
    if (TrimSpace(std::string_view(type).substr(0, type.find(';'))) != "text/event-stream") {
      refused_type = Error("summary response is not an event stream");
      // Stops before the body is read; refused_type is looked at before `head`, so this reason is
      // the one reported.
      return false;
    }
    streaming = true;
    return true;
  };
  auto sink = [&](std::string_view chunk) {
    if (streaming) return reader.Feed(chunk);
    // The buffer never exceeds its limit, so the room cannot wrap; the chunk that fills it also
    // ends the reading.
    const size_t room = kSummaryErrorBodyLimit - refusal_body.size();
    refusal_body.append(chunk.substr(0, room));
    return refusal_body.size() < kSummaryErrorBodyLimit;
  };
  // Redirects are answers here, not detours.
  auto head = noRedirectScopeBoundClient().DoStream(ctx, *req, on_headers, sink);
  if (status == 0) {
    if (!head) return {Fail(head.error()), 0};
    return {Fail(Error("summary: no answer")), 0};
  }
  if (refused_type) return {Fail(*refused_type), status};
  if (streaming) {
    std::optional<Error> read_error;
    if (!head) read_error = head.error();
    return {reader.End(std::move(read_error)), status};
  }
  // DoStream may have failed by now, because the sink stopped it or the connection broke. The
  // refusal then goes out without headers but with the text collected so far.
  Reply reply{status, head ? head->headers : http::Headers(), std::move(refusal_body), std::nullopt};
  return {Fail(Refused(server_url, reply, Errorf("summary HTTP {}: {}", status, reply.body))), status};
}

}  // namespace tv::api
