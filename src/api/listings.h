// Calls around assets whose callers turn HTTP statuses into error codes:
// typed relationships between assets (create, delete), the user's trash
// (list in pages, restore an entry), and cursor-paged asset listings (the
// assets of a collection, a search, a structured query, and all assets of a
// collection gathered page by page).
//
// A page is a bare JSON array; the answer's headers say whether more follows
// ("X-Has-More" exactly "true") and where ("X-Next-Cursor", which must not be
// empty for more to follow).
//
// Every call takes a cancellation scope, the server's base URL and the
// user's access token, follows the request recipe of request.h and returns
// the answer's status beside its result or error (0 when no answer arrived).
// Every refusal but a call's special statuses passes the policy gates.

#ifndef TOLVENAR_API_LISTINGS_H_
#define TOLVENAR_API_LISTINGS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/assets.h"
#include "api/request.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tv::api {

// The body of a relationship creation; optional keys are left out when empty.
struct CreateRelationshipInput {
  std::string to_asset_id;
  std::string type;
  std::string analysis_mode;
  std::string qualifier_time;
  std::string qualifier_note;
  JSONObject qualifiers;
};
TV_JSON_RECORD(CreateRelationshipInput, TV_FIELD(to_asset_id), TV_FIELD(type), TV_FIELD_OMITEMPTY(analysis_mode),
               TV_FIELD_OMITEMPTY(qualifier_time), TV_FIELD_OMITEMPTY(qualifier_note), TV_FIELD_OMITEMPTY(qualifiers));

// The other end of a relationship (also written in the IPC replies).
struct RelatedAssetSummary {
  std::string id;
  std::string title;
  std::string alias;
};
TV_JSON_RECORD(RelatedAssetSummary, TV_FIELD(id), TV_FIELD(title), TV_FIELD_OMITEMPTY(alias));

struct Relationship {
  std::string id;
  std::string type;
  std::string direction;
  std::string analysis_mode;
  std::string qualifier_note;
  std::optional<RelatedAssetSummary> related_asset;  // absent or null when the server sends none
};
TV_JSON_RECORD(Relationship, TV_FIELD(id), TV_FIELD(type), TV_FIELD(direction), TV_FIELD(analysis_mode),
               TV_FIELD(qualifier_note), TV_FIELD_OMITEMPTY(related_asset));

// One trashed object (also an entry of the IPC trash listing).
struct TrashEntry {
  std::string id;  // what a restore takes
  std::string object_type;
  std::string object_id;
  std::string display_name;
  std::string deleted_at;
  std::string deleted_by_id;
  std::string batch_id;
  bool deletion_locked = false;
};
TV_JSON_RECORD(TrashEntry, TV_FIELD(id), TV_FIELD(object_type), TV_FIELD(object_id), TV_FIELD(display_name),
               TV_FIELD(deleted_at), TV_FIELD_OMITEMPTY(deleted_by_id), TV_FIELD_OMITEMPTY(batch_id),
               TV_FIELD(deletion_locked));

// The current content of a listed asset; only status "available" has files to fetch.
struct CollectionAssetContent {
  int64_t size_bytes = 0;
  std::string status;
};
TV_JSON_RECORD(CollectionAssetContent, TV_FIELD(size_bytes), TV_FIELD(status));

// One row of a listing, search or query page.
struct CollectionAssetEntry {
  std::string id;
  std::string title;
  std::string alias;
  std::string record_type;
  std::string creator_name;
  std::string created_at;
  std::string updated_at;
  bool is_starred = false;
  std::optional<CollectionAssetContent> current_content;
};
TV_JSON_RECORD(CollectionAssetEntry, TV_FIELD(id), TV_FIELD_OMITEMPTY(title), TV_FIELD_OMITEMPTY(alias),
               TV_FIELD_OMITEMPTY(record_type), TV_FIELD_OMITEMPTY(creator_name), TV_FIELD_OMITEMPTY(created_at),
               TV_FIELD_OMITEMPTY(updated_at), TV_FIELD(is_starred), TV_FIELD_OMITEMPTY(current_content));

// One page of a cursor-paged listing.
template <class T>
struct Page {
  std::vector<T> entries;
  bool has_more = false;
  std::string next_cursor;  // empty unless has_more
};

// The error a page fetch returns for a 404, or none to refuse a 404 like any status.
using NotFoundHook = std::function<Error()>;

// POST /api/assets/{asset}/relationships/ with `input`; 201 succeeds.
WithStatus<Relationship> CreateRelationship(const Context& ctx, std::string_view base_url, std::string_view token,
                                            std::string_view asset_id, const CreateRelationshipInput& input);

// DELETE /api/assets/{asset}/relationships/{relationship}/; 204 succeeds
// (its body is closed unread).
WithStatus<void> DeleteRelationship(const Context& ctx, std::string_view base_url, std::string_view token,
                                    std::string_view asset_id, std::string_view relationship_id);

// One page of asset rows: `method` on `page_url` (complete, query included),
// with `body` as JSON when given. A 404 gives not_found() when a hook is
// given; a 200 decodes the array (null: no rows); anything else is the
// refusal "<method> <label>: HTTP <status>: <body>". Texts: "<method>
// <label>: <transport cause>", "decode <label>: <cause>". `base_url` serves
// only the policy gates.
WithStatus<Page<CollectionAssetEntry>> requestAssetEntriesPage(const Context& ctx, std::string_view base_url,
                                                               std::string page_url, std::string_view token,
                                                               const NotFoundHook& not_found, std::string_view label,
                                                               std::string_view method,
                                                               std::optional<std::string> body);

// requestAssetEntriesPage with "GET" and no body.
WithStatus<Page<CollectionAssetEntry>> fetchAssetEntriesPage(const Context& ctx, std::string_view base_url,
                                                             std::string page_url, std::string_view token,
                                                             const NotFoundHook& not_found, std::string_view label);

// GET /api/collections/{collection}/assets/ with `cursor`, `limit`,
// `ordering` and `q`, each when given. 404: "collection <id> not found".
WithStatus<Page<CollectionAssetEntry>> ListCollectionAssetsPage(const Context& ctx, std::string_view base_url,
                                                                std::string_view token, std::string_view collection_id,
                                                                std::string_view cursor, int64_t limit,
                                                                std::string_view ordering, std::string_view query);

// GET /api/search/ with `q` (always, even empty) and `cursor`, `limit`,
// `record_type` and `tags` (passed through as given), each when given.
WithStatus<Page<CollectionAssetEntry>> SearchAssetsPage(const Context& ctx, std::string_view base_url,
                                                        std::string_view token, std::string_view query,
                                                        std::string_view cursor, int64_t limit,
                                                        std::string_view record_type, std::string_view tags);

// Every asset of a collection, page after page, in the server's order. The
// first failing page ends the walk with that page's error, unchanged. A
// server that hands back a cursor it gave before fails the walk ("collection
// assets: the server repeated the page cursor <cursor>") instead of circling,
// and so does one that pages past the page bound of core/paging.h
// ("collection assets: the listing was stopped after 10000 pages; …"). The
// entries are not bounded apart from the pages: a level of a real
// collection may hold millions of assets.
Result<std::vector<CollectionAssetEntry>> ListCollectionAssets(const Context& ctx, std::string_view base_url,
                                                               std::string_view token, std::string_view collection_id);

// GET /api/trash/ with `cursor` and `limit`, each when given.
WithStatus<Page<TrashEntry>> ListTrashPage(const Context& ctx, std::string_view base_url, std::string_view token,
                                           std::string_view cursor, int64_t limit);

// POST /api/trash/{entry}/restore/ without a body; 200 and 204 succeed.
WithStatus<void> RestoreTrashEntry(const Context& ctx, std::string_view base_url, std::string_view token,
                                   std::string_view entry_id);

// One page of a structured asset query: POST /api/assets/query/read/ with
// {"query": query} (keys sorted at every level) and `cursor` and `limit` in
// the URL when given. An empty query is refused before any request ("asset
// query: query is required"). Texts as requestAssetEntriesPage with label
// "asset query".
WithStatus<Page<CollectionAssetEntry>> AssetQueryPage(const Context& ctx, std::string_view base_url,
                                                      std::string_view token, const JSONObject& query,
                                                      std::string_view cursor, int64_t limit);

}  // namespace tv::api

#endif  // TOLVENAR_API_LISTINGS_H_
