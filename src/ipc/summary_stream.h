// The search summary stream: "search.summary" asks for a generated summary
// of some assets and receives it piece by piece as "search.summary.frame"
// messages under its own id, then exactly one final message
// ("search.summary.response" or "daemon.error"). A connection runs at most
// one stream at a time; "search.summary.cancel" ends it early.

#ifndef TOLVENAR_IPC_SUMMARY_STREAM_H_
#define TOLVENAR_IPC_SUMMARY_STREAM_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/sync.h"

namespace tv::ipc {

// "search.summary": the assets to summarise (one to fifty UUIDs, checked by
// the platform client) and optional extra instructions.
struct SearchSummaryPayload {
  std::vector<std::string> asset_ids;
  std::string context;
};
TV_JSON_RECORD(SearchSummaryPayload, TV_FIELD(asset_ids), TV_FIELD_OMITEMPTY(context));

// One "search.summary.frame": its kind ("chunk", "meta", "done", "error"), a
// chunk's text, the other kinds' JSON.
struct SearchSummaryFramePayload {
  std::string type;
  std::string text;
  json::Raw data;
};
TV_JSON_RECORD(SearchSummaryFramePayload, TV_FIELD(type), TV_FIELD_OMITEMPTY(text), TV_FIELD_OMITEMPTY(data));

// "search.summary.cancel": the id of the summary to end.
struct SearchSummaryCancelPayload {
  std::string request_id;
};
TV_JSON_RECORD(SearchSummaryCancelPayload, TV_FIELD(request_id));

// "search.summary.response": the stream finished.
struct SearchSummaryResponsePayload {
  bool finished = true;
};
TV_JSON_RECORD(SearchSummaryResponsePayload, TV_FIELD(finished));

// "search.summary.cancelled": whether a running summary of that id was found
// and cancelled.
struct SearchSummaryCancelledPayload {
  bool ok = false;
};
TV_JSON_RECORD(SearchSummaryCancelledPayload, TV_FIELD(ok));

// The running summary of one connection, by request id, with the cancel
// function of its scope; and the connection's summary tasks, which the
// connection waits for before it goes. Safe for concurrent use.
class SummaryRequests {
 public:
  // Records the stream `id`; false, recording nothing, while one is recorded.
  bool Start(const std::string& id, CancelFunc cancel);
  // Removes the entry of `id`.
  void Finish(const std::string& id);
  // Calls the cancel function recorded for `id`; false when there is none.
  // The entry stays until Finish.
  bool Cancel(const std::string& id);

  // Counts a summary task in and out; Wait returns once none is left.
  void TaskStarted() { tasks_.Add(1); }
  void TaskDone() { tasks_.Done(); }
  void Wait() { tasks_.Wait(); }

 private:
  std::mutex mu_;
  std::map<std::string, CancelFunc> active_;
  WaitGroup tasks_;
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_SUMMARY_STREAM_H_
