// The console's search traffic in one predictable form, whatever the
// platform answers: the AI search (its "try again later" answers become
// results with a retry hint), the paging of the paged searches (paging
// arguments move from the JSON body into the query string; the paging
// headers fold into the answer), and the projection reads (capped, the atlas
// image turned into a data URI).
//
// The requests carry "Authorization: Bearer <token>", go through the client
// that hands redirects back as answers and has no overall time-out, and end
// with the caller's scope. Failures to build or send a request or to read an
// answer come back unchanged, with status 0 before an answer and the
// answer's status after. Stateless.

#ifndef TOLVENAR_API_SEARCH_H_
#define TOLVENAR_API_SEARCH_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "api/request.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace tv::api {

// The most bytes an AI search or projection answer may have; one byte more
// is read to tell an oversized answer.
inline constexpr size_t kSearchAnswerLimit = size_t{16} << 20;

// POSTs `body` (JSON, already checked by the caller) to `url`. The answers
// 200-299, 422, 429, 502 and 503 succeed with status 200 and the record
// {"status":<platform status>,"data":<answer, compacted>,"retryAfter":"<Retry-After or empty>"};
// one above kSearchAnswerLimit or not JSON fails with "AI search response is
// unreadable" and the answer's status. Any other answer is the refusal "AI
// search: HTTP <status>" through the policy gates of `server_url`. The
// platform may think in silence for longer than the idle limit: only `ctx`
// bounds the call (the daemon gives it 150 s).
WithStatus<std::string> searchAiRequest(const Context& ctx, const std::string& url, std::string_view server_url,
                                        std::string_view token, std::string_view body);

// A paged search body split into what is sent: the body without `cursor`
// and `limit` (members sorted, values compact) and the query suffix ("" or
// "?" and the taken values form-encoded, cursor before limit).
struct SearchPageRequest {
  std::string body;
  std::string query;
};

// Splits a paged search body. Refused: a body that is not a JSON object
// ("search body must be an object"), a `query` that is missing, not an
// object or empty ("query is required"), a `cursor` that is not a string
// ("cursor must be a string"), a `limit` that is not an integer from 1 to
// 1000 ("limit must be an integer from 1 to 1000"). An empty cursor is sent
// as an empty value.
Result<SearchPageRequest> searchPageRequest(std::string_view body);

// The page of a paged search answer: {"results":[...],"hasMore":b,"nextCursor":"..."}.
// The results are the answer itself when it is a list, else its `results`
// list ("search response must contain a result list" when neither holds);
// each item as it came, compacted. hasMore is true exactly when the header
// X-Has-More is "true" and X-Next-Cursor is not empty; nextCursor is that
// cursor then, else "".
Result<std::string> searchPageResponse(std::string_view body, const http::Headers& headers);

// GETs `url` (query included). An answer above kSearchAnswerLimit fails with
// "projection response exceeds 16 MiB" whatever its status. A 2xx atlas
// answer must be a PNG labelled "image/png" ("projection atlas is not PNG")
// of 1 to 4096 pixels each way ("projection atlas dimensions exceed limit")
// and becomes {"src":"data:image/png;base64,<the PNG>"}; another 2xx answer
// must be JSON ("projection is not JSON") and comes back unchanged. Any
// other answer is the refusal "projection HTTP <status>: <body>" through the
// policy gates of `server_url`.
WithStatus<std::string> searchProjectionRead(const Context& ctx, const std::string& url, std::string_view server_url,
                                             std::string_view token, bool atlas);

}  // namespace tv::api

#endif  // TOLVENAR_API_SEARCH_H_
