/*
 * Maps operation names to console API paths and, where a table has room for them, to the parameter
 * and body member names that go with them. Rows of consoleReadResources hold their paths as text
 * with %s, while the write and asset sidebar tables hold functions made from {name} templates,
 * which PathTemplate parses once. Each accessor builds its object on the first call and afterwards
 * returns a reference to that same const object. declaresObjectID and declaresRelatedID call a
 * spec's path function with marker ids to find out which ids it places.
 */
#include "api/console_tables.h"

#include <initializer_list>

namespace tv::api {

namespace {

// A path builder from a template in which each {name} stands for the value
// of that name; the rest is literal. Templates are fixed text below.
class PathTemplate {
 public:
  // Splits the text into pairs of a literal and the placeholder name that follows it.
  // "/api/collections/{object}/assets/{related}/" becomes ("/api/collections/", "object"),
  // ("/assets/", "related") and ("/", ""). The pieces are copied into strings, so the template
  // does not depend on the text after construction.
  explicit PathTemplate(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
      size_t open = text.find('{', at);
      if (open == std::string_view::npos) {
        // With no placeholder left, the remainder becomes one last part with an empty name. A text
        // without placeholders is therefore a single part, and a text that ends in a placeholder
        // never comes here, because at has then reached the end and stops the loop.
        parts_.push_back({std::string(text.substr(at)), {}});
        break;
      }
      // Each '{' in a template needs a '}' after it, since the position goes straight into the
      // arithmetic below. Without one, at would wrap round to 0 and the loop would start again
      // from the beginning of the text.
      size_t close = text.find('}', open);
      parts_.push_back({std::string(text.substr(at, open - at)), std::string(text.substr(open + 1, close - open - 1))});
      at = close + 1;
    }
  }

  // Joins the parts in order, adding after each literal the value whose key equals the part's
  // name. A placeholder with no matching value adds nothing, and a value whose key is in no
  // placeholder is ignored; the callers below rely on the latter to pass the same set of values
  // for every template. Values are inserted as given, without percent-encoding, so they must
  // already have the form the path needs.
  std::string Build(std::initializer_list<std::pair<std::string_view, std::string_view>> values) const {
    std::string out;
    for (const auto& [literal, name] : parts_) {
      out += literal;
      for (const auto& [k, v] : values) {
        // The test for an empty name keeps a closing literal from ever taking a value, even one
        // listed under an empty key.
        if (!name.empty() && k == name) out += v;
      }
    }
    return out;
  }

 private:
  // Literal text, then the name of the value that follows it ("" at the end).
  std::vector<std::pair<std::string, std::string>> parts_;
};

// Parses the template when the table is built, so each later call only joins strings. The returned
// function owns its copy of the parsed template. Both ids are offered on every call and the
// template decides which are used: "/api/transfers/{object}/pause/" with object id "7" gives
// "/api/transfers/7/pause/" whatever the related id is. The names in the braces have to be exactly
// "object" or "related"; another name would vanish from the path without an error.
std::function<std::string(const ConsoleWritePath&)> WritePath(std::string_view text) {
  return [t = PathTemplate(text)](const ConsoleWritePath& p) {
    return t.Build({{"object", p.ObjectID}, {"related", p.RelatedID}});
  };
}

// Works like WritePath with "asset" as the one known name. A template without {asset} yields the
// same path for every asset, as the "processing" and "compute_capabilities" rows do, so for those
// the path does not say which asset is meant.
std::function<std::string(std::string_view)> SidebarPath(std::string_view text) {
  return [t = PathTemplate(text)](std::string_view asset) { return t.Build({{"asset", asset}}); };
}

// The two-id form for sidebar writes, where "related" is the second id, such as the note in
// "/api/assets/{asset}/sample-notes/{related}/". Templates that lack {related} ignore that
// argument.
std::function<std::string(std::string_view, std::string_view)> SidebarWritePath(std::string_view text) {
  return [t = PathTemplate(text)](std::string_view asset, std::string_view related) {
    return t.Build({{"asset", asset}, {"related", related}});
  };
}

// Tells whether the path function puts an id into its result, by passing a marker as that id and
// searching the built path for it. The probe must hold the marker in the field being tested and
// something else in the other, or the answer would not tell the two ids apart. A spec with an
// empty function gives false; calling it would throw std::bad_function_call.
bool Places(const ConsoleWriteSpec& spec, const ConsoleWritePath& probe, const std::string& marker) {
  return spec.path && spec.path(probe).find(marker) != std::string::npos;
}

// The NUL at each end keeps a marker from matching the literal text of a route, since a template
// passed as a plain string literal ends at its first NUL and so cannot contain one. For the same
// reason the NULs are added as one-character strings: written inside the literal, a leading NUL
// would leave an empty string, which is found in every path. Both markers are set up during static
// initialization, so the two declares functions should not be called from another file's static
// initializers, which may run earlier.
const std::string kObjectProbe = std::string(1, '\0') + "objectprobe" + std::string(1, '\0');
const std::string kRelatedProbe = std::string(1, '\0') + "relatedprobe" + std::string(1, '\0');

// The argument is ignored; it is there so that this function and ChatTurnPath have the same
// signature and fit the same path field of consoleChatRoutes.
std::string ChatThreadsPath(std::string_view) { return "/api/chat/threads/"; }

// The thread id is inserted as given: "abc" leads to "/api/chat/threads/abc/messages/".
std::string ChatTurnPath(std::string_view thread) { return "/api/chat/threads/" + std::string(thread) + "/messages/"; }

}  // namespace

// clang-format off
const ConsoleReadTable& consoleReadResources() {
  // A row holds the path, the parameters that fill its %s places, and a list of further parameter
  // names. The number of entries in the second part must equal the number of %s, in path order:
  // "croissant.record" has two, scope_type and then scope_id. Values listed beside such a
  // parameter are its fixed choices, as pca, tsne and umap are for method; an empty list names
  // none. Two operations may share a path and differ in their names, as "groups.list" and
  // "groups.search" do, so a new filter belongs to the operation that needs it and not to the
  // path.
  static const ConsoleReadTable table{
      {"search.units", {"/api/units/", {}, {}}},
      {"compute.runners", {"/api/compute/runners/", {}, {}}},
      {"compute.quota", {"/api/compute/quota/", {}, {}}},
      {"inference.services", {"/api/inference/services/", {}, {}}},
      {"advanced_search.edge_types", {"/api/advanced-search/edge-types/", {}, {}}},
      {"advanced_search.scope", {"/api/advanced-search/scope/", {}, {}}},
      {"notifications.summary", {"/api/notifications/summary/", {}, {}}},
      {"llm.available", {"/api/search/llm/available/", {}, {}}},
      {"chat.threads", {"/api/chat/threads/", {}, {}}},
      {"me.public_profile", {"/api/me/public-profile/", {}, {}}},
      {"me.identities", {"/api/me/identities/", {}, {}}},
      {"me.notification_preferences", {"/api/me/notification-preferences/", {}, {}}},
      {"organizations.list", {"/api/organizations/", {}, {}}},
      {"groups.list", {"/api/groups/", {}, {}}},
      {"me", {"/api/me/", {}, {}}},
      {"billing.plans", {"/api/billing/plans/", {}, {}}},
      {"billing.subscription", {"/api/billing/subscription/", {}, {}}},
      {"quick_log.views", {"/api/quick-log/views/", {}, {}}},
      {"quick_log.pins", {"/api/quick-log/pins/", {}, {}}},
      {"forms.contract", {"/api/forms/contract/", {}, {}}},
      {"forms.templates", {"/api/form-templates/", {}, {}}},
      {"import.sources", {"/api/import-sources/", {}, {}}},
      {"saved_scopes.list", {"/api/saved-scopes/", {}, {}}},
      {"search.projection", {"/api/search/projection/%s/", {{"method", {"pca", "tsne", "umap"}}}, {"query_hash"}}},
      {"search.projection.atlas", {"/api/search/projection/%s/atlas/", {{"method", {"pca", "tsne", "umap"}}}, {"query_hash"}}},
      {"search.projects", {"/api/projects/search/", {}, {"q", "limit"}}},
      {"search.sample", {"/api/assets/", {}, {"collection_id", "owner_type", "owner_id", "limit"}}},
      {"search.sample_asset", {"/api/assets/%s/", {{"pk", {}}}, {}}},
      {"search.schema_index", {"/api/collections/%s/schema-index/", {{"pk", {}}}, {}}},
      {"search.fields", {"/api/schema/fields/", {}, {"status", "limit", "offset"}}},
      {"search.alignments", {"/api/schema/alignments/", {}, {"field_def", "collection", "limit", "offset"}}},
      {"search.collection_picker", {"/api/collections/", {}, {"q", "parent_id"}}},
      {"collections.assets", {"/api/collections/%s/assets/", {{"pk", {}}}, {"limit", "cursor", "descendants", "ordering", "q", "type"}}},
      {"collections.edges", {"/api/collections/%s/edges/", {{"pk", {}}}, {}}},
      {"transfers.filters", {"/api/transfers/filters/", {}, {"origin", "executor", "client_endpoint"}}},
      {"connections", {"/api/connections/", {}, {"status", "kind", "limit", "offset"}}},
      {"compute.activity", {"/api/compute/activity/", {}, {"scope_type", "scope_id", "page_size", "cursor"}}},
      {"compute.tasks", {"/api/compute/tasks/", {}, {"state", "family", "q", "since", "scope_type", "scope_id", "counts", "page_size", "cursor"}}},
      {"compute.task.detail", {"/api/compute/tasks/%s/", {{"pk", {}}}, {}}},
      {"inference.jobs", {"/api/inference/jobs/", {}, {"status", "limit"}}},
      {"graph.search", {"/api/graph-explorer/search/", {}, {"q", "limit"}}},
      {"notifications.list", {"/api/notifications/", {}, {"cursor", "limit", "kind_group"}}},
      {"envelopes.list", {"/api/envelopes/", {}, {"manageable", "page", "page_size"}}},
      {"envelopes.detail", {"/api/envelopes/%s/", {{"pk", {}}}, {}}},
      {"trash.purge_job.status", {"/api/trash/purge-jobs/%s/", {{"pk", {}}}, {}}},
      {"search.ai.run", {"/api/search/llm/runs/%s/", {{"pk", {}}}, {}}},
      {"chat.threads.detail", {"/api/chat/threads/%s/", {{"pk", {}}}, {}}},
      {"people.detail", {"/api/people/%s/", {{"person_id", {}}}, {}}},
      {"works.detail", {"/api/works/%s/detail/", {{"work_id", {}}}, {}}},
      {"grants.detail", {"/api/grants/%s/", {{"pk", {}}}, {}}},
      {"funders.detail", {"/api/funders/%s/detail/", {{"funder_id", {}}}, {}}},
      {"people.preview", {"/api/people/preview/", {}, {"openalex_id"}}},
      {"works.preview", {"/api/works/preview/", {}, {"openalex_id"}}},
      {"grants.preview", {"/api/grants/preview/", {}, {"award_id", "funder", "funder_display_name"}}},
      {"works.import_status", {"/api/works/imports/%s/", {{"job_id", {}}}, {}}},
      {"people.import_status", {"/api/people/imports/%s/", {{"job_id", {}}}, {}}},
      {"grants.import_status", {"/api/grants/imports/%s/", {{"job_id", {}}}, {}}},
      {"people.search", {"/api/people/search/", {}, {"q", "source", "limit", "cursor"}}},
      {"works.search", {"/api/works/search/", {}, {"q", "person_id", "person_origin", "source", "limit"}}},
      {"grants.search", {"/api/grants/search/", {}, {"q", "source", "limit"}}},
      {"activity.mine", {"/api/activity/mine/", {}, {"cursor", "limit"}}},
      {"croissant.record", {"/api/ai-ready/%s/%s/croissant/", {{"scope_type", {"project", "collection"}}, {"scope_id", {}}}, {"profile", "validate"}}},
      {"me.recent_activity", {"/api/me/recent-activity/", {}, {"cursor", "limit"}}},
      {"forms.responses.mine", {"/api/form-responses/", {}, {"page"}}},
      {"users.search", {"/api/users/", {}, {"name", "email"}}},
      {"collections.detail", {"/api/collections/%s/", {{"pk", {}}}, {}}},
      {"projects.detail", {"/api/projects/%s/", {{"pk", {}}}, {}}},
      {"collections.parents", {"/api/collections/%s/parent-collections/", {{"pk", {}}}, {}}},
      {"collections.breadcrumb_path", {"/api/collections/%s/breadcrumb-path/", {{"pk", {}}}, {"project_id", "ancestor_ids"}}},
      {"allocations.list", {"/api/allocations/", {}, {"owner_type", "owner_id", "include_inherited", "include_hierarchy", "parent_id"}}},
      {"collections.allocations", {"/api/collections/%s/allocations/", {{"pk", {}}}, {"include_hierarchy"}}},
      {"metrics.entity", {"/api/metrics/%s/%s/", {{"object_type", {"collection", "project"}}, {"object_id", {}}}, {}}},
      {"collections.comments", {"/api/collections/%s/comments/", {{"pk", {}}}, {}}},
      {"projects.comments", {"/api/projects/%s/comments/", {{"pk", {}}}, {}}},
      {"groups.search", {"/api/groups/", {}, {"organization_id", "name"}}},
      {"asset.deletion_status", {"/api/assets/deletions/%s/", {{"pk", {}}}, {}}},
      {"collection.deletion_status", {"/api/collections/%s/deletion-status/", {{"pk", {}}}, {}}},
  };
  return table;
}

// These rows are a name and a complete path, with no placeholders, parameter names or body member
// names. The table alone therefore cannot tell which members a request body may have.
const ConsolePostReadTable& consolePostReadPaths() {
  static const ConsolePostReadTable table{
      {"graph.expand", "/api/graph-explorer/expand/"},
      {"graph.path", "/api/graph-explorer/path/"},
      {"graph.nodes", "/api/graph-explorer/nodes/"},
      {"graph.expand_frontier", "/api/graph-explorer/expand-frontier/"},
      {"graph.neighbor_counts", "/api/graph-explorer/neighbor-counts/"},
      {"advanced_search.query", "/api/advanced-search/query/"},
      {"advanced_search.plan", "/api/advanced-search/plan/"},
      {"search.assets", "/api/assets/query/read/"},
      {"search.collections", "/api/collections/query/read/"},
      {"reactions.summary", "/api/reactions/summary/"},
  };
  return table;
}

// Placeholders here are {object} and {related}, the names WritePath fills in. Only
// "collection.asset.unlink" uses {related}, with the collection as the object and the asset as the
// related id, so it is the one row for which declaresRelatedID is true.
const ConsoleWriteTable& consoleWriteSpecs() {
  // A row holds the HTTP method, the path function, the URL parameter names, the body member names
  // and a last string that is empty except for "collection.delete"; its "respond-async" is a
  // standard preference of the HTTP Prefer header. The parameter names may outnumber the
  // placeholders, because some choices are already written into the path: "compute.runner.pause"
  // lists pk and action but places one id, and "search.projection.pca" lists method and places
  // none. Use declaresObjectID, not the length of that list, to learn whether an id is needed.
  // "collection.edges.remove" is the one DELETE row with a body member.
  static const ConsoleWriteTable table{
      {"transfer.pause", {"POST", WritePath("/api/transfers/{object}/pause/"), {"pk"}, {}, ""}},
      {"transfer.cancel", {"POST", WritePath("/api/transfers/{object}/cancel/"), {"pk"}, {}, ""}},
      {"transfer.resume", {"POST", WritePath("/api/transfers/{object}/resume/"), {"pk"}, {}, ""}},
      {"transfer.restart", {"POST", WritePath("/api/transfers/{object}/restart/"), {"pk"}, {}, ""}},
      {"compute.runner.create", {"POST", WritePath("/api/compute/runners/"), {}, {"name"}, ""}},
      {"compute.runner.pause", {"POST", WritePath("/api/compute/runners/{object}/pause/"), {"pk", "action"}, {"request_id"}, ""}},
      {"compute.runner.resume", {"POST", WritePath("/api/compute/runners/{object}/resume/"), {"pk", "action"}, {"request_id"}, ""}},
      {"compute.runner.drain", {"POST", WritePath("/api/compute/runners/{object}/drain/"), {"pk", "action"}, {"request_id"}, ""}},
      {"compute.task.cancel", {"POST", WritePath("/api/compute/tasks/{object}/cancel/"), {"pk", "action"}, {"request_id"}, ""}},
      {"compute.task.retry", {"POST", WritePath("/api/compute/tasks/{object}/retry/"), {"pk", "action"}, {"request_id"}, ""}},
      {"compute.task.pause", {"POST", WritePath("/api/compute/tasks/{object}/pause/"), {"pk", "action"}, {"request_id"}, ""}},
      {"compute.task.resume", {"POST", WritePath("/api/compute/tasks/{object}/resume/"), {"pk", "action"}, {"request_id"}, ""}},
      {"inference.job.cancel", {"POST", WritePath("/api/inference/jobs/{object}/cancel/"), {"job_id"}, {}, ""}},
      {"inference.service.activate", {"POST", WritePath("/api/inference/services/{object}/activate/"), {"service_id"}, {}, ""}},
      {"inference.service.deactivate", {"POST", WritePath("/api/inference/services/{object}/deactivate/"), {"service_id"}, {}, ""}},
      {"connection.respond", {"POST", WritePath("/api/connections/{object}/respond/"), {"connection_id"}, {"action", "kind"}, ""}},
      {"notifications.mark_read", {"POST", WritePath("/api/notifications/{object}/read/"), {"pk"}, {}, ""}},
      {"notifications.delete", {"DELETE", WritePath("/api/notifications/{object}/"), {"pk"}, {}, ""}},
      {"trash.purge_job.create", {"POST", WritePath("/api/trash/purge-jobs/"), {}, {"mode", "ids", "excluded_ids"}, ""}},
      {"notifications.mark_all_read", {"POST", WritePath("/api/notifications/mark-all-read/"), {}, {}, ""}},
      {"notifications.mark_seen", {"POST", WritePath("/api/notifications/mark-seen/"), {}, {}, ""}},
      {"search.ai", {"POST", WritePath("/api/search/llm/"), {}, {"nl_query", "mode"}, ""}},
      {"search.ai.feedback", {"POST", WritePath("/api/search/llm/runs/{object}/feedback/"), {"pk"}, {"rating"}, ""}},
      {"works.import", {"POST", WritePath("/api/works/imports/"), {}, {"openalex_id", "sync_cap", "edges"}, ""}},
      {"people.import", {"POST", WritePath("/api/people/imports/"), {}, {"openalex_id", "sync_cap"}, ""}},
      {"grants.import", {"POST", WritePath("/api/grants/imports/"), {}, {"award_id", "funder", "funder_display_name", "openalex_award_id"}, ""}},
      {"search.projection.pca", {"POST", WritePath("/api/search/projection/pca/"), {"method"}, {"search_request", "force"}, ""}},
      {"search.projection.tsne", {"POST", WritePath("/api/search/projection/tsne/"), {"method"}, {"search_request", "force"}, ""}},
      {"search.projection.umap", {"POST", WritePath("/api/search/projection/umap/"), {"method"}, {"search_request", "force"}, ""}},
      {"search.chat.create", {"POST", WritePath("/api/chat/threads/"), {}, {"title", "seed"}, ""}},
      {"chat.thread.delete", {"DELETE", WritePath("/api/chat/threads/{object}/"), {"pk"}, {}, ""}},
      {"envelope.revoke", {"POST", WritePath("/api/envelopes/{object}/revoke/"), {"pk"}, {"reason"}, ""}},
      {"quick_log.pin", {"POST", WritePath("/api/quick-log/pins/"), {}, {"object_type", "object_id", "title", "path"}, ""}},
      {"quick_log.unpin.project", {"DELETE", WritePath("/api/quick-log/pins/project/{object}/"), {"object_type", "object_id"}, {}, ""}},
      {"quick_log.unpin.collection", {"DELETE", WritePath("/api/quick-log/pins/collection/{object}/"), {"object_type", "object_id"}, {}, ""}},
      {"quick_log.unpin.asset", {"DELETE", WritePath("/api/quick-log/pins/asset/{object}/"), {"object_type", "object_id"}, {}, ""}},
      {"quick_log.unpin.person", {"DELETE", WritePath("/api/quick-log/pins/person/{object}/"), {"object_type", "object_id"}, {}, ""}},
      {"quick_log.unpin.work", {"DELETE", WritePath("/api/quick-log/pins/work/{object}/"), {"object_type", "object_id"}, {}, ""}},
      {"forms.response.create", {"POST", WritePath("/api/collections/{object}/form-responses/"), {"pk"}, {"template", "values", "apply"}, ""}},
      {"forms.response.update", {"PATCH", WritePath("/api/form-responses/{object}/"), {"pk"}, {"values", "apply"}, ""}},
      {"saved_scope.create", {"POST", WritePath("/api/saved-scopes/"), {}, {"title", "description", "asset_ids", "collection_ids", "project_ids", "allow_outside_scope"}, ""}},
      {"saved_scope.update", {"PATCH", WritePath("/api/saved-scopes/{object}/"), {"pk"}, {"title", "description", "asset_ids", "collection_ids", "project_ids"}, ""}},
      {"saved_scope.delete", {"DELETE", WritePath("/api/saved-scopes/{object}/"), {"pk"}, {}, ""}},
      {"schema_index.refresh", {"POST", WritePath("/api/collections/{object}/schema-index/refresh/"), {"pk"}, {}, ""}},
      {"star.asset.add", {"POST", WritePath("/api/assets/{object}/star/"), {"pk"}, {}, ""}},
      {"star.asset.remove", {"DELETE", WritePath("/api/assets/{object}/star/"), {"pk"}, {}, ""}},
      {"star.collection.add", {"POST", WritePath("/api/collections/{object}/star/"), {"pk"}, {}, ""}},
      {"star.collection.remove", {"DELETE", WritePath("/api/collections/{object}/star/"), {"pk"}, {}, ""}},
      {"star.project.add", {"POST", WritePath("/api/projects/{object}/star/"), {"pk"}, {}, ""}},
      {"star.project.remove", {"DELETE", WritePath("/api/projects/{object}/star/"), {"pk"}, {}, ""}},
      {"asset.bulk_delete", {"POST", WritePath("/api/assets/bulk-delete/"), {}, {"asset_ids", "delete_viz_dataset_versions"}, ""}},
      {"collection.delete", {"DELETE", WritePath("/api/collections/{object}/"), {"pk"}, {}, "respond-async"}},
      {"collection.asset.link", {"POST", WritePath("/api/collections/{object}/assets/"), {"pk"}, {"asset_id"}, ""}},
      {"collection.asset.unlink", {"DELETE", WritePath("/api/collections/{object}/assets/{related}/"), {"pk", "asset_pk"}, {}, ""}},
      {"collection.edges.add", {"POST", WritePath("/api/collections/{object}/edges/"), {"pk"}, {"items"}, ""}},
      {"collection.edges.remove", {"DELETE", WritePath("/api/collections/{object}/edges/"), {"pk"}, {"items"}, ""}},
      {"collection.copy", {"POST", WritePath("/api/collections/{object}/copy/"), {"pk"}, {"items"}, ""}},
      {"me.notification_preferences.update", {"PUT", WritePath("/api/me/notification-preferences/"), {}, {"preferences"}, ""}},
      {"me.update", {"PATCH", WritePath("/api/me/"), {}, {"ai_search_enabled", "ai_search_agent_opt_in", "notebooks_enabled", "default_bibliometric_format"}, ""}},
  };
  return table;
}

// Keys are sidebar sections and do not always match the path: "comments" reads the notes path
// while "sample_notes" has its own, and "attribution.publications" reads the asset record itself
// because its template stops at the asset id.
const AssetSidebarReadTable& assetSidebarReadSpecs() {
  // The list after the path function holds the parameter names of the row, and it is empty where
  // there are none. "processing" goes to the general activity path, so its scope_type and scope_id
  // names are what can narrow the result to one asset.
  static const AssetSidebarReadTable table{
      {"relationships", {SidebarPath("/api/assets/{asset}/relationships/"), {}}},
      {"containing_collections", {SidebarPath("/api/assets/{asset}/containing-collections/"), {}}},
      {"attribution.publications", {SidebarPath("/api/assets/{asset}/"), {}}},
      {"attribution.authors", {SidebarPath("/api/assets/{asset}/authors/"), {}}},
      {"attribution.grants", {SidebarPath("/api/assets/{asset}/grants/"), {}}},
      {"markdown_note", {SidebarPath("/api/assets/{asset}/markdown-note/"), {}}},
      {"sample_notes", {SidebarPath("/api/assets/{asset}/sample-notes/"), {}}},
      {"comments", {SidebarPath("/api/assets/{asset}/notes/"), {}}},
      {"metrics", {SidebarPath("/api/metrics/asset/{asset}/"), {}}},
      {"versions", {SidebarPath("/api/assets/{asset}/versions/"), {"page", "page_size"}}},
      {"versions.diff", {SidebarPath("/api/assets/{asset}/versions/diff/"), {"from", "to"}}},
      {"processing", {SidebarPath("/api/compute/activity/"), {"scope_type", "scope_id", "page_size", "cursor"}}},
      {"compute_capabilities", {SidebarPath("/api/compute/tasks/"), {}}},
  };
  return table;
}

// Unlike in consoleWriteSpecs, the list in a row is the body member names; the asset and related
// ids are not listed, as the path function takes them as arguments.
const AssetSidebarWriteTable& assetSidebarWriteSpecs() {
  // The flag is true in exactly those rows that involve a second id, and these come in two kinds.
  // Either the template has {related} and the last string is empty, as in "sample_note.update", or
  // the template has no such place and the last string gives a name for the id, as "link_id" does
  // in "attribution.author.unlink". No row does both, and rows with a false flag do neither. A new
  // row has to keep these three settings in step, because a related id passed to a template
  // without {related} is dropped silently.
  static const AssetSidebarWriteTable table{
      {"markdown_note.set", {"PUT", SidebarWritePath("/api/assets/{asset}/markdown-note/"), {"content"}, false, ""}},
      {"markdown_note.delete", {"DELETE", SidebarWritePath("/api/assets/{asset}/markdown-note/"), {}, false, ""}},
      {"sample_note.create", {"POST", SidebarWritePath("/api/assets/{asset}/sample-notes/"), {"visibility", "content", "collection_id", "shares"}, false, ""}},
      {"sample_note.update", {"PATCH", SidebarWritePath("/api/assets/{asset}/sample-notes/{related}/"), {"content", "visibility"}, true, ""}},
      {"sample_note.delete", {"DELETE", SidebarWritePath("/api/assets/{asset}/sample-notes/{related}/"), {}, true, ""}},
      {"sample_note.share", {"PUT", SidebarWritePath("/api/assets/{asset}/sample-notes/{related}/shares/"), {"shares"}, true, ""}},
      {"comment.create", {"POST", SidebarWritePath("/api/assets/{asset}/notes/"), {"content", "parent_id"}, false, ""}},
      {"reaction.emoji", {"PUT", SidebarWritePath("/api/reactions/asset/{asset}/emoji/"), {"emoji"}, false, ""}},
      {"attribution.author.link", {"POST", SidebarWritePath("/api/assets/{asset}/authors/"), {"person_id"}, false, ""}},
      {"attribution.author.unlink", {"DELETE", SidebarWritePath("/api/assets/{asset}/authors/"), {}, true, "link_id"}},
      {"attribution.grant.link", {"POST", SidebarWritePath("/api/assets/{asset}/grants/"), {"grant_id"}, false, ""}},
      {"attribution.grant.unlink", {"DELETE", SidebarWritePath("/api/assets/{asset}/grants/"), {}, true, "link_id"}},
      {"attribution.work.link", {"PUT", SidebarWritePath("/api/assets/{asset}/cited-work/"), {"work_id", "openalex_id"}, false, ""}},
      {"attribution.work.unlink", {"DELETE", SidebarWritePath("/api/assets/{asset}/cited-work/"), {}, true, "work_id"}},
      {"metadata.restore", {"POST", SidebarWritePath("/api/assets/{asset}/versions/{related}/restore/"), {}, true, ""}},
      {"content.extract_metadata", {"POST", SidebarWritePath("/api/assets/{asset}/content/{related}/extract-metadata/"), {}, true, ""}},
  };
  return table;
}
// clang-format on

const std::vector<std::string>& collectionStatisticsFields() {
  // The element type suits the vector overload of validateDeclaredBody. With this list it accepts
  // {"force": true} and refuses {"depth": 2} for its unsupported field.
  static const std::vector<std::string> fields{"force", "include_descendants"};
  return fields;
}

// True for "transfer.pause", whose built path contains the marker between "/api/transfers/" and
// "/pause/", and false for "compute.runner.create", whose path is the same for every id. The
// related id is left empty so that only the object id can produce a match.
bool declaresObjectID(const ConsoleWriteSpec& spec) { return Places(spec, {kObjectProbe, ""}, kObjectProbe); }

// The mirror of declaresObjectID: the marker is in the second field and the object id is empty.
// "collection.asset.link" gives false, since its asset goes into the body as asset_id and not into
// the path.
bool declaresRelatedID(const ConsoleWriteSpec& spec) { return Places(spec, {"", kRelatedProbe}, kRelatedProbe); }

const ConsoleChatRoutes& consoleChatRoutes() {
  // Designated initializers must follow the order in which the members are declared, so reordering
  // the struct means reordering these too. Creating a thread takes no URL parameter, matching a
  // path function that ignores its argument; a turn needs pk, which becomes the thread in its
  // path. Only the turn is marked as collecting an event stream. The creation path is also that of
  // "search.chat.create" in consoleWriteSpecs, but that row permits a seed member besides title,
  // and this one does not.
  static const ConsoleChatRoutes routes{
      .threadCreate = {.method = "POST",
                       .path = &ChatThreadsPath,
                       .urlParams = {},
                       .bodyFields = {"title"},
                       .collectsEventStream = false},
      .turn = {.method = "POST",
               .path = &ChatTurnPath,
               .urlParams = {"pk"},
               .bodyFields = {"content"},
               .collectsEventStream = true},
  };
  return routes;
}

// Matches an id of 8, 4, 4, 4 and 12 hexadecimal digits joined by hyphens, 36 characters in all,
// in lower case only. The digits that give a UUID its version and variant are not restricted.
// Compiling a std::regex is costly, so it is done once and the object is shared.
const std::regex& chatThreadIDPattern() {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return re;
}

// Accepts the same 8-4-4-4-12 shape as chatThreadIDPattern, with {3} standing for the three middle
// groups, but in either case: "0A1B2C3D-0000-4000-8000-00000000000F" matches here and not there.
// Two spellings of one id can thus both match, so code that compares ids has to allow for case
// itself.
const std::regex& summaryAssetIDPattern() {
  static const std::regex re("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$", std::regex::ECMAScript | std::regex::icase);
  return re;
}

}  // namespace tv::api
