/*
 * Lists, searches and changes assets, relationships and trash entries, one HTTP request per call
 * except for ListCollectionAssets, which follows cursors until the last page. The page calls build
 * a URL and meet in FetchPage, which sends it, sorts out refusals, decodes the rows and reads the
 * paging headers. Ids pass through PathSegment before they enter a path. Results with a status
 * carry 0 when the call failed before a reply was obtained, and the HTTP status otherwise, even
 * beside an error.
 */
#include "api/listings.h"

#include <fmt/format.h>

#include "api/clients.h"
#include "core/paging.h"

namespace tv::api {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Adds `key` when `value` is not empty.
void Optional(Params& params, const char* key, std::string_view value) {
  if (!value.empty()) params.emplace_back(key, std::string(value));
}

// Adds `limit` when it is above 0.
void OptionalLimit(Params& params, int64_t limit) {
  if (limit > 0) params.emplace_back("limit", std::to_string(limit));
}

// The paging headers of a 200 page: more follows only on "X-Has-More"
// exactly "true" with a non-empty "X-Next-Cursor".
template <class T>
void ReadPaging(const Reply& reply, Page<T>& page) {
  // Leaving early keeps the page's own defaults, so a cursor sent without the exact "true" is
  // ignored.
  if (reply.headers.Get("X-Has-More") != "true") return;
  page.next_cursor = reply.headers.Get("X-Next-Cursor");
  // "true" without a cursor counts as the last page: has_more set with nothing to follow would
  // make a caller ask for the first page again, because an empty cursor is left out of the query.
  page.has_more = !page.next_cursor.empty();
}

// One page of `T` rows; see requestAssetEntriesPage.
template <class T>
WithStatus<Page<T>> FetchPage(const Context& ctx, std::string_view base_url, std::string page_url,
                              std::string_view token, const NotFoundHook& not_found, std::string_view label,
                              std::string_view method, std::optional<std::string> body) {
  auto req = NewRequest(method, std::move(page_url), token, std::move(body));
  if (!req) return {Fail(req.error()), 0};
  auto reply = Send(ctx, defaultClient(), *req, fmt::format("{} {}", method, label));
  if (!reply) return {Fail(reply.error()), 0};
  const int status = reply->status;
  // The hook comes before the general refusal handling, so its error replaces whatever the 404
  // body says. With a null hook a 404 is treated like any other refused status.
  if (status == 404 && not_found) return {Fail(not_found()), status};
  if (status != 200) {
    // Only 200 is accepted, so another 2xx also ends here. Refused gets the plain status error as
    // well as the reply, and what it returns is what the caller sees.
    return {Fail(Refused(base_url, *reply, Errorf("{} {}: HTTP {}: {}", method, label, status, reply->body))), status};
  }
  auto rows = DecodeReply<std::vector<T>>(label, reply->body);
  // The status stays 200 here, which lets a caller tell an undecodable page from a request that
  // got no reply.
  if (!rows) return {Fail(rows.error()), status};
  Page<T> page;
  page.entries = std::move(*rows);
  ReadPaging(*reply, page);
  return {std::move(page), status};
}

// `asset_seg` is inserted as it is, so it must already be the output of PathSegment. The result
// ends in "/", which the delete call relies on: asset "a1" and relationship "r2" give
// ".../api/assets/a1/relationships/r2/".
std::string AssetPath(std::string_view base_url, std::string_view asset_seg) {
  return fmt::format("{}/api/assets/{}/relationships/", base_url, asset_seg);
}

}  // namespace

WithStatus<Relationship> CreateRelationship(const Context& ctx, std::string_view base_url, std::string_view token,
                                            std::string_view asset_id, const CreateRelationshipInput& input) {
  auto seg = PathSegment("asset id", asset_id);
  if (!seg) return {Fail(seg.error()), 0};
  auto body = EncodeBody(input);
  if (!body) return {Fail(body.error()), 0};
  auto reply =
      Call(ctx, defaultClient(), "POST", AssetPath(base_url, *seg), token, std::move(*body), "POST relationships");
  if (!reply) return {Fail(reply.error()), 0};
  // 201 is the status handed over as the expected one; the reply's real status is reported whether
  // or not the answer decodes.
  return {DecodeAnswer<Relationship>(base_url, *reply, 201, "POST relationships", "relationship"), reply->status};
}

WithStatus<void> DeleteRelationship(const Context& ctx, std::string_view base_url, std::string_view token,
                                    std::string_view asset_id, std::string_view relationship_id) {
  auto aseg = PathSegment("asset id", asset_id);
  if (!aseg) return {Fail(aseg.error()), 0};
  auto rseg = PathSegment("relationship id", relationship_id);
  if (!rseg) return {Fail(rseg.error()), 0};
  // A 204 is closed unread; any other answer is read for its refusal.
  auto reply = Call(ctx, defaultClient(), "DELETE", fmt::format("{}{}/", AssetPath(base_url, *aseg), *rseg), token,
                    std::nullopt, "DELETE relationship", /*unread_status=*/204);
  if (!reply) return {Fail(reply.error()), 0};
  // Success is 204 alone; a 200 would be reported as an error, unlike in RestoreTrashEntry.
  if (reply->status == 204) return {Ok(), 204};
  return {Fail(Refused(base_url, *reply, RefusalError("DELETE relationship", reply->status, reply->body))),
          reply->status};
}

// Gives the file-local FetchPage template an external entry for asset rows. The caller supplies
// the complete URL, query included, and `label` names the operation in the error texts, after the
// method for a refused status.
WithStatus<Page<CollectionAssetEntry>> requestAssetEntriesPage(const Context& ctx, std::string_view base_url,
                                                               std::string page_url, std::string_view token,
                                                               const NotFoundHook& not_found, std::string_view label,
                                                               std::string_view method,
                                                               std::optional<std::string> body) {
  return FetchPage<CollectionAssetEntry>(ctx, base_url, std::move(page_url), token, not_found, label, method,
                                         std::move(body));
}

WithStatus<Page<CollectionAssetEntry>> fetchAssetEntriesPage(const Context& ctx, std::string_view base_url,
                                                             std::string page_url, std::string_view token,
                                                             const NotFoundHook& not_found, std::string_view label) {
  return requestAssetEntriesPage(ctx, base_url, std::move(page_url), token, not_found, label, "GET", std::nullopt);
}

WithStatus<Page<CollectionAssetEntry>> ListCollectionAssetsPage(const Context& ctx, std::string_view base_url,
                                                                std::string_view token, std::string_view collection_id,
                                                                std::string_view cursor, int64_t limit,
                                                                std::string_view ordering, std::string_view query) {
  auto seg = PathSegment("collection id", collection_id);
  if (!seg) return {Fail(seg.error()), 0};
  Params params;
  Optional(params, "cursor", cursor);
  OptionalLimit(params, limit);
  Optional(params, "ordering", ordering);
  Optional(params, "q", query);
  std::string url = fmt::format("{}/api/collections/{}/assets/{}", base_url, *seg, QueryString(params));
  // The hook captures this copy by reference, which holds because FetchPage calls it, if at all,
  // before the call below returns.
  const std::string id(collection_id);
  return fetchAssetEntriesPage(
      ctx, base_url, std::move(url), token, [&id] { return Errorf("collection {} not found", id); },
      "collection assets");
}

WithStatus<Page<CollectionAssetEntry>> SearchAssetsPage(const Context& ctx, std::string_view base_url,
                                                        std::string_view token, std::string_view query,
                                                        std::string_view cursor, int64_t limit,
                                                        std::string_view record_type, std::string_view tags) {
  // Unlike the other parameters, "q" is added even when empty, so an empty search text still
  // reaches the query string as a pair.
  Params params{{"q", std::string(query)}};
  Optional(params, "cursor", cursor);
  OptionalLimit(params, limit);
  Optional(params, "record_type", record_type);
  Optional(params, "tags", tags);
  return fetchAssetEntriesPage(ctx, base_url, fmt::format("{}/api/search/{}", base_url, QueryString(params)), token,
                               nullptr, "asset search");
}

Result<std::vector<CollectionAssetEntry>> ListCollectionAssets(const Context& ctx, std::string_view base_url,
                                                               std::string_view token, std::string_view collection_id) {
  std::vector<CollectionAssetEntry> all;
  PageWalk walk("collection assets", PageBoundOnly());
  std::string cursor;
  while (true) {
    // The first pass has an empty cursor and every pass a limit of 0; both are left out of the
    // query, so the page size is the server's choice. An error on a later page fails the whole
    // listing, and the rows gathered so far are dropped.
    auto page = ListCollectionAssetsPage(ctx, base_url, token, collection_id, cursor, 0, "", "");
    if (!page.result) return Fail(page.result.error());
    // The walk is told of each page before its rows are kept, so an error from it returns without
    // adding them.
    TV_RETURN_IF_ERROR(walk.Page(page.result->entries.size(), page.result->has_more));
    for (CollectionAssetEntry& e : page.result->entries) all.push_back(std::move(e));
    if (!page.result->has_more) return all;
    // Moving the cursor out is fine here: has_more has been read already, and the page is
    // discarded at the end of this pass.
    cursor = std::move(page.result->next_cursor);
    // Runs before the next request, so a cursor the walk refuses is not fetched.
    TV_RETURN_IF_ERROR(walk.Follow(cursor));
  }
}

WithStatus<Page<TrashEntry>> ListTrashPage(const Context& ctx, std::string_view base_url, std::string_view token,
                                           std::string_view cursor, int64_t limit) {
  Params params;
  Optional(params, "cursor", cursor);
  OptionalLimit(params, limit);
  // No hook is given, as the URL names no single object whose absence a 404 could report.
  return FetchPage<TrashEntry>(ctx, base_url, fmt::format("{}/api/trash/{}", base_url, QueryString(params)), token,
                               nullptr, "trash", "GET", std::nullopt);
}

WithStatus<void> RestoreTrashEntry(const Context& ctx, std::string_view base_url, std::string_view token,
                                   std::string_view entry_id) {
  auto seg = PathSegment("trash entry id", entry_id);
  if (!seg) return {Fail(seg.error()), 0};
  auto reply = Call(ctx, defaultClient(), "POST", fmt::format("{}/api/trash/{}/restore/", base_url, *seg), token,
                    std::nullopt, "POST trash restore");
  if (!reply) return {Fail(reply.error()), 0};
  // Either status counts as restored, and the body of a 200 is not decoded; the caller can tell
  // the two apart by the returned status.
  if (reply->status == 200 || reply->status == 204) return {Ok(), reply->status};
  return {Fail(Refused(base_url, *reply, RefusalError("POST trash restore", reply->status, reply->body))),
          reply->status};
}

WithStatus<Page<CollectionAssetEntry>> AssetQueryPage(const Context& ctx, std::string_view base_url,
                                                      std::string_view token, const JSONObject& query,
                                                      std::string_view cursor, int64_t limit) {
  // An empty object is refused before anything is encoded or sent, hence the status 0.
  if (query.empty()) return {Fail(Error("asset query: query is required")), 0};
  // The filter is wrapped under one top-level key, giving {"query": {...}}. The cursor and limit
  // are not part of this body; they travel in the URL, so following pages repeat the same body
  // with a new cursor.
  auto body = json::Encode(std::map<std::string, JSONObject>{{"query", query}});
  if (!body) return {Fail(Wrap(body.error(), "encode asset query")), 0};
  Params params;
  Optional(params, "cursor", cursor);
  OptionalLimit(params, limit);
  return requestAssetEntriesPage(ctx, base_url,
                                 fmt::format("{}/api/assets/query/read/{}", base_url, QueryString(params)), token,
                                 nullptr, "asset query", "POST", std::move(*body));
}

}  // namespace tv::api
