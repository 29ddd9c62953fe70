// The asset executor's catalogue requests: content versions, metadata,
// relationships, the paged listings and searches, the trash and the
// allocations. Each loads the credentials, makes one platform call and maps
// the answer onto the reply record; failures are classified by
// daemon/asset_errors.h.

#include <utility>
#include <vector>

#include "api/assets.h"
#include "api/catalogue.h"
#include "api/listings.h"
#include "core/log.h"
#include "daemon/asset_errors.h"
#include "daemon/asset_executor.h"
#include "daemon/credentials.h"

namespace tv::daemon {

namespace {

// The failure of a call with a status: its coded form when `table` (behind
// the policy refusals) gives a code, else `err` in `context` (or unchanged
// when `context` is empty).
Error classified(const Error& err, int status, StatusTable table, std::string_view context) {
  // The table is consulted first, so a failure that gets a code loses `context`: the caller sees
  // the coded form alone. Only an uncoded failure is wrapped.
  if (auto coded = codedFailure(err, status, table)) return *coded;
  return context.empty() ? err : Wrap(err, context);
}

ipc::AssetContentVersion contentVersionOf(const api::AssetContent& c) {
  // Filled by position, with the file list left empty for the loop below; a change to the order of
  // the record's members must be followed here.
  ipc::AssetContentVersion v{c.id, c.status, c.size_bytes, c.created_at, c.promoted_at, {}};
  v.files.reserve(c.files.size());
  for (const api::FileEntry& f : c.files) v.files.push_back({f.filename, f.size, f.content_type, f.checksum});
  return v;
}

// A listed asset; size and content only for a current content that is available.
ipc::CollectionAssetSummary assetSummaryOf(const api::CollectionAssetEntry& e) {
  ipc::CollectionAssetSummary s;
  s.id = e.id;
  s.title = e.title;
  s.alias = e.alias;
  s.record_type = e.record_type;
  s.creator_name = e.creator_name;
  s.created_at = e.created_at;
  s.updated_at = e.updated_at;
  s.is_starred = e.is_starred;
  // Presence is tested before the status is read through it. An asset with no current content, or
  // with one in any other status, keeps the summary's defaults for size and has_content, so a size
  // is never shown for content that cannot be had yet.
  if (e.current_content && e.current_content->status == "available") {
    s.size_bytes = e.current_content->size_bytes;
    s.has_content = true;
  }
  return s;
}

std::vector<ipc::CollectionAssetSummary> assetSummariesOf(const std::vector<api::CollectionAssetEntry>& entries) {
  std::vector<ipc::CollectionAssetSummary> out;
  out.reserve(entries.size());
  for (const api::CollectionAssetEntry& e : entries) out.push_back(assetSummaryOf(e));
  return out;
}

ipc::SearchAssetsResponsePayload searchResponseOf(api::Page<api::CollectionAssetEntry> page) {
  // The page is taken by value, so its cursor can be moved out; the entries are converted into new
  // summaries, in the order the platform listed them.
  return {assetSummariesOf(page.entries), page.has_more, std::move(page.next_cursor)};
}

}  // namespace

// No current content stays an empty optional and is not turned into a record with blank fields, so
// a reader of the reply can tell the two apart.
std::optional<ipc::AssetMetadataContent> assetCurrentContentOf(const std::optional<api::AssetCurrentContent>& cur) {
  if (!cur) return std::nullopt;
  ipc::AssetMetadataContent out;
  out.content_id = cur->id;
  out.status = cur->status;
  out.size_bytes = cur->size_bytes;
  out.scan_status = cur->scan_status;
  out.scan_summary = cur->scan_summary;
  out.scan_override = cur->scan_override;
  out.extraction_status = cur->extraction_status;
  out.extraction_error = cur->extraction_error;
  out.extracted_metadata = cur->extracted_metadata;
  out.files.reserve(cur->files.size());
  for (const api::AssetCurrentContentFile& f : cur->files) {
    // Name and content type are read through the accessors that can fall back on an alias, not
    // from one fixed field. The last field is always sent empty here.
    out.files.push_back({f.FilenameOrAlias(), f.size, f.ContentTypeOrAlias(), ""});
  }
  return out;
}

// Shared by GetMetadata and SetMetadata, so a read and a patch answer with the same record. Fields
// that the reader left out do not fail the request: with two of them, two warnings carrying the
// asset's id are logged and the reply is still built from the rest.
ipc::AssetMetadataPayload assetMetadataPayloadOf(const api::AssetDetail& d) {
  for (const std::string& field : d.left_out) {
    log::Default()->Warn("asset field left out: nested deeper than the reader goes",
                         {{"asset_id", d.id}, {"field", field}});
  }
  ipc::AssetMetadataPayload out;
  out.asset_id = d.id;
  out.title = d.title;
  out.description = d.description;
  out.alias = d.alias;
  out.record_type = d.record_type;
  out.tags = d.tags;
  out.metadata = d.metadata;
  out.owner_organization_id = d.owner_organization_id;
  out.effective_flags = d.effective_flags;
  out.interaction_policy = d.interaction_policy;
  out.created_at = d.created_at;
  out.updated_at = d.updated_at;
  out.did = d.did;
  out.license_spdx = d.license_spdx;
  out.is_locked = d.is_locked;
  out.embargo_until = d.embargo_until;
  out.embargo_mode = d.embargo_mode;
  out.owner_type = d.owner_type;
  out.owner_id = d.owner_id;
  out.owner_name = d.owner_name;
  out.creator_id = d.creator_id;
  out.creator_name = d.creator_name;
  out.authors.reserve(d.authors.size());
  for (const api::AssetAuthor& a : d.authors) {
    // The author starts without a person, and one is added only where the platform names it. An
    // author without a person still gets an entry, so the reply has as many authors as the asset,
    // in the same order.
    ipc::AssetMetadataAuthor author{a.position, a.is_corresponding_author, std::nullopt};
    if (a.person) author.person = ipc::AssetMetadataPerson{a.person->id, a.person->full_name};
    out.authors.push_back(std::move(author));
  }
  out.current_content = assetCurrentContentOf(d.current_content);
  return out;
}

ipc::CollectionAssetsListResponsePayload collectionAssetsResponse(std::string collection_id,
                                                                  const std::vector<api::CollectionAssetEntry>& entries,
                                                                  bool has_more, std::string next_cursor) {
  return {std::move(collection_id), assetSummariesOf(entries), has_more, std::move(next_cursor)};
}

Result<ipc::AssetContentListResponsePayload> APIAssetExecutor::ListContentVersions(
    const Context& ctx, const ipc::AssetContentListPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  // `ctx` serves the credential load only; the call itself runs under a Context of its own, so
  // nothing the request's context carries reaches it. The call gives no status beside its result,
  // which is why a failure is wrapped here and not looked up in a code table.
  auto versions = api::ListAssetContentVersions(Context(), creds.server_url, creds.access_token, req.asset_id);
  if (!versions) return Fail(Wrap(versions.error(), "list asset content"));
  ipc::AssetContentListResponsePayload out{req.asset_id, {}};
  out.versions.reserve(versions->size());
  for (const api::AssetContent& c : *versions) out.versions.push_back(contentVersionOf(c));
  return out;
}

Result<ipc::AssetContentPromoteResponsePayload> APIAssetExecutor::PromoteContentVersion(
    const Context& ctx, const ipc::AssetContentPromotePayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto promoted =
      api::PromoteAssetContent(Context(), creds.server_url, creds.access_token, req.asset_id, req.content_id);
  if (!promoted) return Fail(Wrap(promoted.error(), "promote asset content"));
  // The asset id is echoed from the request, while the version is described as the platform
  // returned it from the promotion, not as it was before.
  return ipc::AssetContentPromoteResponsePayload{req.asset_id, contentVersionOf(*promoted)};
}

Result<ipc::AssetMetadataPayload> APIAssetExecutor::GetMetadata(const Context& ctx,
                                                                const ipc::AssetMetadataGetPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto asset = api::GetAsset(ctx, creds.server_url, creds.access_token, req.asset_id);
  if (!asset) return Fail(Wrap(asset.error(), "get asset"));
  return assetMetadataPayloadOf(*asset);
}

Result<ipc::AssetMetadataPayload> APIAssetExecutor::SetMetadata(const Context& ctx,
                                                                const ipc::AssetMetadataSetPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  // Filled by position: title, description, alias, record type, tags, metadata, version message.
  // Two members of one type swapped here would still compile and patch the wrong fields.
  api::AssetPatch patch{req.title, req.description, req.alias,          req.record_type,
                        req.tags,  req.metadata,    req.version_message};
  // The patch call returns the asset, and the reply is built from that, so no second read is
  // needed to show the result.
  auto asset = api::PatchAsset(ctx, creds.server_url, creds.access_token, req.asset_id, patch);
  if (!asset) return Fail(Wrap(asset.error(), "patch asset"));
  return assetMetadataPayloadOf(*asset);
}

Result<ipc::AssetRelationshipCreateResponsePayload> APIAssetExecutor::CreateRelationship(
    const Context& ctx, const ipc::AssetRelationshipCreatePayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  api::CreateRelationshipInput input{req.to_asset_id,    req.type,           req.analysis_mode,
                                     req.qualifier_time, req.qualifier_note, req.qualifiers};
  auto [rel, status] =
      api::CreateRelationship(Context(), creds.server_url, creds.access_token, req.from_asset_id, input);
  // The empty context makes classified return an uncoded error unchanged, without a prefix; the
  // listings below pass a text instead.
  if (!rel) return Fail(classified(rel.error(), status, relationshipErrCode, ""));
  ipc::AssetRelationshipCreateResponsePayload out;
  out.id = rel->id;
  out.type = rel->type;
  out.direction = rel->direction;
  out.from_asset_id = req.from_asset_id;
  // The platform's id for the other asset wins when it is there and not empty; otherwise the
  // requested one is used. With a request for "b", a related asset of id "c" gives "c", and a
  // missing one or one with an empty id gives "b".
  out.to_asset_id = rel->related_asset && !rel->related_asset->id.empty() ? rel->related_asset->id : req.to_asset_id;
  out.analysis_mode = rel->analysis_mode;
  out.qualifier_note = rel->qualifier_note;
  out.related_asset = rel->related_asset;
  return out;
}

Result<ipc::AssetRelationshipDeleteResponsePayload> APIAssetExecutor::DeleteRelationship(
    const Context& ctx, const ipc::AssetRelationshipDeletePayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto [done, status] =
      api::DeleteRelationship(Context(), creds.server_url, creds.access_token, req.from_asset_id, req.relationship_id);
  if (!done) return Fail(classified(done.error(), status, deleteRelationshipErrCode, ""));
  // A deletion brings back no record to map, so the reply repeats the two ids of the request as
  // confirmation.
  return ipc::AssetRelationshipDeleteResponsePayload{req.from_asset_id, req.relationship_id};
}

Result<ipc::CollectionAssetsListResponsePayload> APIAssetExecutor::ListCollectionAssets(
    const Context& ctx, const ipc::CollectionAssetsListPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto [page, status] = api::ListCollectionAssetsPage(ctx, creds.server_url, creds.access_token, req.collection_id,
                                                      req.cursor, req.limit, req.ordering, req.q);
  if (!page) return Fail(classified(page.error(), status, collectionAssetsErrCode, "list collection assets"));
  // The entries are only read and the cursor is moved from a different member, so the unspecified
  // order in which arguments are evaluated does no harm.
  return collectionAssetsResponse(req.collection_id, page->entries, page->has_more, std::move(page->next_cursor));
}

Result<ipc::SearchAssetsResponsePayload> APIAssetExecutor::SearchAssets(const Context& ctx,
                                                                        const ipc::SearchAssetsPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  // The cursor and limit go through as the request gave them; this method does not loop over
  // pages. A client gets the next page by sending back the next_cursor of this reply while
  // has_more is set.
  auto [page, status] = api::SearchAssetsPage(ctx, creds.server_url, creds.access_token, req.q, req.cursor, req.limit,
                                              req.record_type, req.tags);
  if (!page) return Fail(classified(page.error(), status, searchAssetsErrCode, "search assets"));
  return searchResponseOf(std::move(*page));
}

Result<ipc::SearchQueryResponsePayload> APIAssetExecutor::SearchQuery(const Context& ctx,
                                                                      const ipc::SearchQueryPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  // Unlike SearchAssets, this sends one query and no separate record type or tags. Failures go
  // through the same table and the reply has the same shape, so the two differ only in the call
  // and the error text.
  auto [page, status] =
      api::AssetQueryPage(ctx, creds.server_url, creds.access_token, req.query, req.cursor, req.limit);
  if (!page) return Fail(classified(page.error(), status, searchAssetsErrCode, "search query"));
  return searchResponseOf(std::move(*page));
}

Result<ipc::TrashListResponsePayload> APIAssetExecutor::ListTrash(const Context& ctx,
                                                                  const ipc::TrashListPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto [page, status] = api::ListTrashPage(ctx, creds.server_url, creds.access_token, req.cursor, req.limit);
  if (!page) return Fail(classified(page.error(), status, searchAssetsErrCode, "list trash"));
  // Trash entries are moved into the reply as the platform gave them, with no summary step as for
  // listed assets. Failures above share the searches' code table.
  return ipc::TrashListResponsePayload{std::move(page->entries), page->has_more, std::move(page->next_cursor)};
}

Result<ipc::TrashRestoreResponsePayload> APIAssetExecutor::RestoreTrash(const Context& ctx,
                                                                        const ipc::TrashRestorePayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  auto [done, status] = api::RestoreTrashEntry(ctx, creds.server_url, creds.access_token, req.entry_id);
  if (!done) return Fail(classified(done.error(), status, trashRestoreErrCode, "restore trash entry"));
  // The flag is the constant true because this line is reached only after the restore succeeded; a
  // failed one has already returned an error.
  return ipc::TrashRestoreResponsePayload{req.entry_id, true};
}

Result<ipc::AllocationsListResponsePayload> APIAssetExecutor::ListProjectAllocations(
    const Context& ctx, const ipc::AllocationsListPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  // Always a project's allocations, whatever owner type the request names.
  auto allocations = api::ListProjectAllocations(Context(), creds.server_url, creds.access_token, req.owner_id);
  // The call gives no status, so a failure is only wrapped, as in ListContentVersions, and gets no
  // code from a table here.
  if (!allocations) return Fail(Wrap(allocations.error(), "list allocations"));
  return ipc::AllocationsListResponsePayload{std::move(*allocations)};
}

}  // namespace tv::daemon
