// Request and reply records of the search, console, side-panel and preview
// requests ("search.assets", "search.query", "console.read",
// "console.write", "console.chat", "asset.sidebar.read",
// "asset.sidebar.write", "asset.preview.bytes"), and the checks the handler
// runs on each request. Every required text is checked with its surrounding
// white space removed; the executor receives the texts as they came.

#ifndef TOLVENAR_IPC_SEARCH_REQUESTS_H_
#define TOLVENAR_IPC_SEARCH_REQUESTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ipc/asset_requests.h"
#include "ipc/collection_requests.h"

namespace tv::ipc {

// Query or path parameters: name to value.
using TextMap = std::map<std::string, std::string>;

// "search.assets": a free-text search.
struct SearchAssetsPayload {
  std::string q;
  std::string cursor;
  int64_t limit = 0;  // 0: the executor's default page size
  std::string record_type;
  std::string tags;  // one tag filter text
};
TV_JSON_RECORD(SearchAssetsPayload, TV_FIELD(q), TV_FIELD_OMITEMPTY(cursor), TV_FIELD_OMITEMPTY(limit),
               TV_FIELD_OMITEMPTY(record_type), TV_FIELD_OMITEMPTY(tags));

// "search.assets_response" and "search.query_response": one page of rows.
struct SearchAssetsResponsePayload {
  std::vector<CollectionAssetSummary> assets;
  bool has_more = false;
  std::string next_cursor;
};
TV_JSON_RECORD(SearchAssetsResponsePayload, TV_FIELD(assets), TV_FIELD(has_more), TV_FIELD_OMITEMPTY(next_cursor));
using SearchQueryResponsePayload = SearchAssetsResponsePayload;

// "search.query": a structured query, passed to the executor unchanged.
struct SearchQueryPayload {
  JSONObject query;
  std::string cursor;
  int64_t limit = 0;
};
TV_JSON_RECORD(SearchQueryPayload, TV_FIELD(query), TV_FIELD_OMITEMPTY(cursor), TV_FIELD_OMITEMPTY(limit));

// "console.read": a named console resource.
struct ConsoleReadPayload {
  std::string resource;
  std::vector<std::string> params;  // path parameters, in order
  TextMap query;
  json::Raw body;  // for resources read with a body
};
TV_JSON_RECORD(ConsoleReadPayload, TV_FIELD(resource), TV_FIELD_OMITEMPTY(params), TV_FIELD_OMITEMPTY(query),
               TV_FIELD_OMITEMPTY(body));

// "console.read_response": the platform's answer as received.
struct ConsoleReadResponsePayload {
  std::string resource;
  json::Raw data;
};
TV_JSON_RECORD(ConsoleReadResponsePayload, TV_FIELD(resource), TV_FIELD(data));

// "console.write": a named console write action.
struct ConsoleWritePayload {
  std::string action;
  std::string object_id;   // may be empty
  std::string related_id;  // may be empty
  json::Raw body;
};
TV_JSON_RECORD(ConsoleWritePayload, TV_FIELD(action), TV_FIELD(object_id), TV_FIELD(related_id),
               TV_FIELD_OMITEMPTY(body));

// "console.write_response".
struct ConsoleWriteResponsePayload {
  std::string action;
  json::Raw data;
};
TV_JSON_RECORD(ConsoleWriteResponsePayload, TV_FIELD(action), TV_FIELD(data));

// "console.chat": one user turn; no `thread_id` starts a new thread.
struct ConsoleChatPayload {
  std::string thread_id;
  std::string content;
};
TV_JSON_RECORD(ConsoleChatPayload, TV_FIELD_OMITEMPTY(thread_id), TV_FIELD(content));

// One tool call of a chat turn; `result_count` is always written, null when
// the tool gave no count.
struct ConsoleChatToolCall {
  std::string name;
  bool ok = false;
  std::optional<int64_t> result_count;
  int64_t elapsed_ms = 0;
};
TV_JSON_RECORD(ConsoleChatToolCall, TV_FIELD(name), TV_FIELD(ok), TV_FIELD(result_count), TV_FIELD(elapsed_ms));

// "console.chat_response".
struct ConsoleChatResponsePayload {
  std::string thread_id;
  std::string message_id;
  std::string content;
  std::vector<ConsoleChatToolCall> tool_trace;
  std::string status;
  std::string reason;
  std::string detail;
};
TV_JSON_RECORD(ConsoleChatResponsePayload, TV_FIELD(thread_id), TV_FIELD(message_id), TV_FIELD(content),
               TV_FIELD(tool_trace), TV_FIELD(status), TV_FIELD_OMITEMPTY(reason), TV_FIELD_OMITEMPTY(detail));

// "asset.sidebar.read": one side panel of an asset.
struct AssetSidebarReadPayload {
  std::string asset_id;
  std::string resource;
  TextMap query;
};
TV_JSON_RECORD(AssetSidebarReadPayload, TV_FIELD(asset_id), TV_FIELD(resource), TV_FIELD_OMITEMPTY(query));

// "asset.sidebar.read_response".
struct AssetSidebarReadResponsePayload {
  std::string resource;
  json::Raw data;
};
TV_JSON_RECORD(AssetSidebarReadResponsePayload, TV_FIELD(resource), TV_FIELD(data));

// "asset.sidebar.write": one side-panel action on an asset.
struct AssetSidebarWritePayload {
  std::string asset_id;
  std::string action;
  std::string related_id;
  json::Raw body;
};
TV_JSON_RECORD(AssetSidebarWritePayload, TV_FIELD(asset_id), TV_FIELD(action), TV_FIELD_OMITEMPTY(related_id),
               TV_FIELD_OMITEMPTY(body));

// "asset.sidebar.write_response".
struct AssetSidebarWriteResponsePayload {
  std::string action;
  json::Raw data;
};
TV_JSON_RECORD(AssetSidebarWriteResponsePayload, TV_FIELD(action), TV_FIELD(data));

// "asset.preview.bytes": a capped preview of one of the asset's files.
struct AssetPreviewBytesPayload {
  std::string asset_id;
  std::string content_id;  // empty: the executor picks the version
  std::string kind;
};
TV_JSON_RECORD(AssetPreviewBytesPayload, TV_FIELD(asset_id), TV_FIELD_OMITEMPTY(content_id), TV_FIELD(kind));

// "asset.preview.bytes_response": `data` holds the previewed bytes in
// standard Base64; `cap` is the byte limit that applied.
struct AssetPreviewBytesResponsePayload {
  std::string kind;
  std::string content_type;
  std::string filename;
  std::string data;
  int64_t size = 0;
  bool truncated = false;
  bool too_large = false;
  int64_t cap = 0;
};
TV_JSON_RECORD(AssetPreviewBytesResponsePayload, TV_FIELD(kind), TV_FIELD_OMITEMPTY(content_type),
               TV_FIELD_OMITEMPTY(filename), TV_FIELD_OMITEMPTY(data), TV_FIELD(size), TV_FIELD_OMITEMPTY(truncated),
               TV_FIELD_OMITEMPTY(too_large), TV_FIELD(cap));

// Request checks ("ERR_INVALID_INPUT" with the returned message; "" passes).
// Texts are tested with surrounding white space removed.
std::string_view CheckRequest(const SearchAssetsPayload& req);
std::string_view CheckRequest(const SearchQueryPayload& req);
std::string_view CheckRequest(const ConsoleReadPayload& req);
std::string_view CheckRequest(const ConsoleWritePayload& req);
std::string_view CheckRequest(const ConsoleChatPayload& req);
std::string_view CheckRequest(const AssetSidebarReadPayload& req);
std::string_view CheckRequest(const AssetSidebarWritePayload& req);
std::string_view CheckRequest(const AssetPreviewBytesPayload& req);

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_SEARCH_REQUESTS_H_
