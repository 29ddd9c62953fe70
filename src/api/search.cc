/*
 * Turns platform answers of three kinds into text a console can use as it stands. The AI search
 * and the projection read each build a request, send it through one capped exchange and then judge
 * the answer by status, size and form. The paged search does no sending: one half rewrites the
 * request body and query beforehand, the other folds the answer's body and headers into a page
 * afterwards. Small JSON records fix the shape of what is encoded, and no state is kept between
 * calls.
 */
#include "api/search.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "api/clients.h"
#include "api/policy.h"
#include "core/encoding.h"
#include "core/json.h"

namespace tv::api {

namespace {

constexpr int64_t kMaxPageLimit = 1000;
// Covers the two four-byte sizes read at offsets 16 and 20, so the last byte touched is 23.
constexpr size_t kPngHeaderBytes = 24;
constexpr uint32_t kMaxAtlasSide = 4096;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// data is raw JSON text, so the platform's answer is embedded as a JSON value and not as a quoted
// string.
struct AiSearchRecord {
  int status = 0;
  json::Raw data;
  std::string retryAfter;
};
TV_JSON_RECORD(AiSearchRecord, TV_FIELD(status), TV_FIELD(data), TV_FIELD(retryAfter));

struct SearchPage {
  std::vector<json::Raw> results;
  bool hasMore = false;
  std::string nextCursor;
};
TV_JSON_RECORD(SearchPage, TV_FIELD(results), TV_FIELD(hasMore), TV_FIELD(nextCursor));

struct AtlasAnswer {
  std::string src;
};
TV_JSON_RECORD(AtlasAnswer, TV_FIELD(src));

// The answers of the AI search that are results rather than refusals: the
// platform's "not now" statuses travel to the console with their hint.
bool aiSearchResultStatus(int status) {
  return (status >= 200 && status <= 299) || status == 422 || status == 429 || status == 502 || status == 503;
}

// Sends `req` on `client` and reads at most kSearchAnswerLimit + 1 bytes of
// the answer; a body that breaks off fails with the transport's cause and
// the answer's status.
WithStatus<Reply> exchangeCapped(const Context& ctx, const http::Client& client, const http::Request& req) {
  auto reply = Exchange(ctx, client, req, [](const http::Response&) { return kSearchAnswerLimit + 1; });
  if (!reply) return {Fail(reply.error()), 0};
  const int status = reply->status;
  if (reply->read_error) return {Fail(*reply->read_error), status};
  return {std::move(*reply), status};
}

// Needs at + 3 to lie inside `b`; no bounds are tested here. Each byte goes through uint8_t first,
// because a signed char of 0x80 or more would spread its sign over the higher bits. The bytes 00
// 00 10 00 give 4096.
uint32_t bigEndian32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) | (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
}

// The atlas answer of a PNG body labelled `content_type`.
Result<std::string> atlasAnswer(std::string_view content_type, std::string_view body) {
  // Cuts off parameters such as "; charset=...". Without a semicolon, find gives npos and substr
  // keeps the whole label.
  const std::string_view media = content_type.substr(0, content_type.find(';'));
  // The size test must stay ahead of the bigEndian32 calls, which rely on it.
  if (media != "image/png" || body.size() < kPngHeaderBytes || !body.starts_with(kPngSignature)) {
    return Fail(Error("projection atlas is not PNG"));
  }
  const uint32_t width = bigEndian32(body, 16);
  const uint32_t height = bigEndian32(body, 20);
  // Zero is refused as well as too large a side: 4096 by 4096 passes, 4097 by 1 does not.
  if (width < 1 || width > kMaxAtlasSide || height < 1 || height > kMaxAtlasSide) {
    return Fail(Error("projection atlas dimensions exceed limit"));
  }
  return json::Encode(AtlasAnswer{"data:image/png;base64," + Base64Encode(body)});
}

}  // namespace

// Two statuses are in play: the platform's travels inside the record, while the returned one is
// 200 for every success. A 429 with Retry-After "30" and the body {"a": 1} gives 200 and
// {"status":429,"data":{"a":1},"retryAfter":"30"}.
WithStatus<std::string> searchAiRequest(const Context& ctx, const std::string& url, std::string_view server_url,
                                        std::string_view token, std::string_view body) {
  auto req = NewRequest("POST", url, token, std::string(body));
  if (!req) return {Fail(req.error()), 0};
  // The platform may think for as long as the caller's scope allows: the
  // idle guard would cut its silence short.
  auto [reply, status] = exchangeCapped(ctx, noRedirectScopeBoundClient(), *req);
  if (!reply) return {Fail(reply.error()), status};
  // Refusals are sorted out before size and form are tested, so a 500 with an HTML page still
  // reports its HTTP status and not an unreadable response.
  if (!aiSearchResultStatus(status)) {
    return {Fail(gateOr(server_url, status, reply->body, Errorf("AI search: HTTP {}", status))), status};
  }
  std::optional<json::Raw> data;
  // A body longer than the limit may have been cut at the cap, so it is not parsed at all; exactly
  // 16 MiB still passes. Both failures leave `data` empty and share one error.
  if (reply->body.size() <= kSearchAnswerLimit) {
    if (auto raw = json::Raw::Parse(reply->body)) data = std::move(*raw);
  }
  if (!data) return {Fail(Error("AI search response is unreadable")), status};
  auto record = json::Encode(AiSearchRecord{status, std::move(*data), reply->headers.Get("Retry-After")});
  if (!record) return {Fail(Wrap(record.error(), "encode AI search record")), status};
  return {std::move(*record), 200};
}

// {"limit":20,"query":{"a":1},"cursor":"abc"} becomes the body {"query":{"a":1}} and the suffix
// "?cursor=abc&limit=20".
Result<SearchPageRequest> searchPageRequest(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return Fail(Error("search body must be an object"));
  // Values stay raw text, so members unknown here pass through. The map's key order is what sorts
  // the encoded body, and it holds one entry per name.
  auto members = json::Decode<std::map<std::string, json::Raw>>(body);
  if (!members) return Fail(Error("search body must be an object"));

  auto query = members->find("query");
  if (query == members->end()) return Fail(Error("query is required"));
  auto query_value = json::Parse(query->second.text());
  if (!query_value || !query_value->is_object() || query_value->empty()) return Fail(Error("query is required"));

  std::vector<std::pair<std::string, std::string>> params;
  if (auto cursor = members->find("cursor"); cursor != members->end()) {
    auto value = json::Parse(cursor->second.text());
    if (!value || !value->is_string()) return Fail(Error("cursor must be a string"));
    params.emplace_back("cursor", value->get<std::string>());
    // Erased only after its value was copied; what remains in `members` is what gets sent as the
    // body.
    members->erase(cursor);
  }
  if (auto limit = members->find("limit"); limit != members->end()) {
    // A null limit decodes as 0 and so lies outside the range.
    auto value = json::Decode<int64_t>(limit->second.text());
    if (!value || *value < 1 || *value > kMaxPageLimit) {
      return Fail(Error("limit must be an integer from 1 to 1000"));
    }
    params.emplace_back("limit", std::to_string(*value));
    members->erase(limit);
  }
  auto encoded = json::Encode(*members);
  if (!encoded) return Fail(Wrap(encoded.error(), "encode search body"));
  return SearchPageRequest{std::move(*encoded), params.empty() ? "" : "?" + EncodeQuery(params)};
}

// Only the headers decide the paging, and members beside `results` are dropped:
// {"results":[1],"total":9} with X-Has-More "true" and X-Next-Cursor "c2" gives
// {"results":[1],"hasMore":true,"nextCursor":"c2"}.
Result<std::string> searchPageResponse(std::string_view body, const http::Headers& headers) {
  constexpr std::string_view kNoList = "search response must contain a result list";
  // The rows are passed on as their text: a row of any nesting keeps it.
  std::vector<std::string> left_out;
  auto parsed = json::ParseAnyDepth(body);
  if (!parsed) return Fail(Error(std::string(kNoList)));
  SearchPage page;
  if (parsed->is_array()) {
    auto items = json::DecodeAnyDepth<std::vector<json::Raw>>(body, left_out);
    if (!items) return Fail(Error(std::string(kNoList)));
    page.results = std::move(*items);
  } else {
    auto members = json::DecodeAnyDepth<std::map<std::string, json::Raw>>(body, left_out);
    if (!parsed->is_object() || !members) return Fail(Error(std::string(kNoList)));
    auto results = members->find("results");
    if (results == members->end() || results->second.text() == "null") return Fail(Error(std::string(kNoList)));
    auto list = json::ParseAnyDepth(results->second.text());
    auto items = json::DecodeAnyDepth<std::vector<json::Raw>>(results->second.text(), left_out);
    // The parsed value proves that this is a list, the decoded one supplies the rows' text. An
    // empty list passes and gives a page without rows.
    if (!list || !list->is_array() || !items) return Fail(Error(std::string(kNoList)));
    page.results = std::move(*items);
  }
  const std::string cursor = headers.Get("X-Next-Cursor");
  // Both headers are needed, so a caller that sees hasMore has a cursor to go on with, and a
  // cursor without the flag is not passed on.
  page.hasMore = headers.Get("X-Has-More") == "true" && !cursor.empty();
  if (page.hasMore) page.nextCursor = cursor;
  auto encoded = json::Encode(page);
  if (!encoded) return Fail(Wrap(encoded.error(), "encode search page"));
  return encoded;
}

WithStatus<std::string> searchProjectionRead(const Context& ctx, const std::string& url, std::string_view server_url,
                                             std::string_view token, bool atlas) {
  auto req = NewRequest("GET", url, token);
  if (!req) return {Fail(req.error()), 0};
  auto [reply, status] = exchangeCapped(ctx, noRedirectClient(), *req);
  if (!reply) return {Fail(reply.error()), status};
  // Size comes before status here, unlike in searchAiRequest: the refusal below quotes the body,
  // and an oversized one must not end up in an error text.
  if (reply->body.size() > kSearchAnswerLimit) return {Fail(Error("projection response exceeds 16 MiB")), status};
  if (status < 200 || status > 299) {
    return {Fail(gateOr(server_url, status, reply->body, Errorf("projection HTTP {}: {}", status, reply->body))),
            status};
  }
  if (atlas) {
    auto answer = atlasAnswer(reply->headers.Get("Content-Type"), reply->body);
    if (!answer) return {Fail(answer.error()), status};
    return {std::move(*answer), status};
  }
  // The check only validates; the original bytes are handed on, with the platform's own 2xx
  // status.
  if (!json::CheckAnyDepth(reply->body)) return {Fail(Error("projection is not JSON")), status};
  return {std::move(reply->body), status};
}

}  // namespace tv::api
