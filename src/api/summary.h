// The search summary stream: the platform writes a summary of some assets
// (optionally steered by a short context text) and streams it back as
// server-sent events while it is being written (event_stream.h). Every
// complete event goes to a frame callback as soon as it arrives, so that a
// console sees the summary grow.
//
// Runs on the caller's task: the callback is called there, one frame at a
// time in stream order, and the next line is read only after it returns.

#ifndef TOLVENAR_API_SUMMARY_H_
#define TOLVENAR_API_SUMMARY_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/request.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::api {

// A summary takes 1 to kSummaryMaxAssets asset ids and a context of at most
// kSummaryMaxContextChars characters (code points, not trimmed).
inline constexpr size_t kSummaryMaxAssets = 50;
inline constexpr size_t kSummaryMaxContextChars = 2000;
// A line, with its line end, may take at most kSummaryLineLimit; the whole
// stream at most kSummaryStreamLimit; a refusal's body is read up to
// kSummaryErrorBodyLimit.
inline constexpr size_t kSummaryLineLimit = 1024 * 1024;
inline constexpr size_t kSummaryStreamLimit = 8 * 1024 * 1024;
inline constexpr size_t kSummaryErrorBodyLimit = 1024 * 1024;

// Receives one frame: for "chunk" its text and no data; for "done", "meta"
// and "error" an empty text and the event's data, which is valid JSON. An
// error ends the stream with that error.
using SummaryFrameFn = std::function<Status(std::string_view event, std::string_view text, std::string_view data)>;

// Streams the summary of `asset_ids` (each a UUID in either case, sent as
// given) from POST /api/search/llm/summarize/ of the console base. Refused
// before any request: "summary requires 1–50 asset UUIDs and at most 2000
// context characters", "invalid summary asset UUID", a server URL that
// consoleBase refuses. A status other than 200 is "summary HTTP <status>:
// <body up to 1 MiB>" through the policy gates. After a 200: "summary
// response is not an event stream", "summary stream exceeds 8 MiB",
// "unreadable summary <event> frame" (a control frame whose data is not
// JSON), "summary stream ended before completion", the error of a broken
// connection or an over-long line, the scope's error, or the callback's.
// Success once a "done" or "error" event was delivered: nothing more is
// read. The status is 0 before an answer, 200 for every outcome after a
// 200 answer, the answer's otherwise.
WithStatus<void> StreamSearchSummary(const Context& ctx, std::string_view server_url, std::string_view token,
                                     const SummaryFrameFn& frame, const std::vector<std::string>& asset_ids,
                                     std::string_view context);

}  // namespace tv::api

#endif  // TOLVENAR_API_SUMMARY_H_
