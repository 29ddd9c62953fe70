// The notebook side of a collection: whether it may be opened in a local
// Jupyter server, a short-lived grant to trace a notebook run, the cache
// manifest that collection sync mirrors (page by page, and one entry's fetch
// handle redeemed into a download URL), and the notebook environment's layers.
//
// Every call sends on the notebook client (120 s overall, answer included)
// with the caller's scope, the bearer token and, when a body is sent,
// Content-Type "application/json". The URL is the base URL exactly as given,
// then the path with the collection id escaped as one segment. Answers are
// read whole. A refusal passes the policy gates, so a terms or
// organization-feature refusal reaches the caller as the policy error.

#ifndef TOLVENAR_API_NOTEBOOKS_H_
#define TOLVENAR_API_NOTEBOOKS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace tv::api {

// Whether the user may open the collection in a local Jupyter server. A
// valid decision names "local_jupyter" and the requested collection. Also
// written in the IPC replies: every key, `organization_id` null when none.
struct LocalJupyterAccessDecision {
  std::string feature;
  bool enabled = false;
  std::string collection_id;
  std::optional<std::string> organization_id;
};
TV_JSON_RECORD(LocalJupyterAccessDecision, TV_FIELD(feature), TV_FIELD(enabled), TV_FIELD(collection_id),
               TV_FIELD(organization_id));

// A grant to trace one notebook run, passed through as the server sent it
// (also written in the IPC replies, every key always).
struct NotebookTraceAccess {
  std::string feature;
  std::string run_id;
  std::string operation;
  std::string authority;
  std::string expires_at;
  std::string organization_id;
  std::string project_id;
  std::string collection_id;
  std::string requester_id;
};
TV_JSON_RECORD(NotebookTraceAccess, TV_FIELD(feature), TV_FIELD(run_id), TV_FIELD(operation), TV_FIELD(authority),
               TV_FIELD(expires_at), TV_FIELD(organization_id), TV_FIELD(project_id), TV_FIELD(collection_id),
               TV_FIELD(requester_id));

// A trace-access request answered with any status but 200. Its text is the
// wrapped error's; the wrapped error is its cause.
class NotebookTraceAccessHTTPError : public ErrorNode {
 public:
  NotebookTraceAccessHTTPError(int status_code, Error err);
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Causes() const override;

  int status_code() const { return status_code_; }
  const Error& err() const { return err_; }

 private:
  int status_code_;
  Error err_;
};

struct ManifestChecksum {
  std::string algorithm;
  std::string digest;
};
TV_JSON_RECORD(ManifestChecksum, TV_FIELD(algorithm), TV_FIELD(digest));

// One file of a collection's cache manifest.
struct CacheManifestEntry {
  std::string entry_id;
  std::string asset_id;
  std::string content_id;
  std::string file_key;
  std::string filename;
  std::string relative_path;  // untrusted: the caller confines it
  int64_t size_bytes = 0;
  std::optional<ManifestChecksum> checksum;
  std::string source;
  bool external = false;
  std::string fetch_handle;
  Time updated_at;
};
TV_JSON_RECORD(CacheManifestEntry, TV_FIELD(entry_id), TV_FIELD(asset_id), TV_FIELD(content_id), TV_FIELD(file_key),
               TV_FIELD(filename), TV_FIELD(relative_path), TV_FIELD(size_bytes), TV_FIELD(checksum), TV_FIELD(source),
               TV_FIELD(external), TV_FIELD(fetch_handle), TV_FIELD(updated_at));

// One page of a collection's cache manifest.
struct CacheManifestPage {
  std::vector<CacheManifestEntry> results;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  Time snapshot_at;
  int64_t total_files = 0;
  int64_t total_bytes = 0;
};
TV_JSON_RECORD(CacheManifestPage, TV_FIELD(results), TV_FIELD(next_cursor), TV_FIELD(has_more), TV_FIELD(snapshot_at),
               TV_FIELD(total_files), TV_FIELD(total_bytes));

// A redeemed fetch handle: where to read the entry's bytes, until when.
struct ManifestFetch {
  std::string url;  // signed: never logged
  Time expires_at;
  bool supports_range = false;
  std::string content_id;
  std::string file_key;
  std::optional<ManifestChecksum> checksum;
};
TV_JSON_RECORD(ManifestFetch, TV_FIELD(url), TV_FIELD(expires_at), TV_FIELD(supports_range), TV_FIELD(content_id),
               TV_FIELD(file_key), TV_FIELD(checksum));

struct EnvironmentLayerAsset {
  std::string id;
  std::string title;
};
TV_JSON_RECORD(EnvironmentLayerAsset, TV_FIELD(id), TV_FIELD(title));

// One layer of a notebook environment.
struct EnvironmentLayer {
  int64_t order = 0;
  std::string content_id;
  std::string checksum;
  std::string checksum_algorithm;
  int64_t size_bytes = 0;
  bool downloadable = false;
  std::optional<EnvironmentLayerAsset> asset;
};
TV_JSON_RECORD(EnvironmentLayer, TV_FIELD(order), TV_FIELD(content_id), TV_FIELD(checksum),
               TV_FIELD(checksum_algorithm), TV_FIELD(size_bytes), TV_FIELD(downloadable), TV_FIELD(asset));

// A collection's notebook environment: the answer body exactly as received,
// and its layers.
struct NotebookEnvironment {
  std::string raw;
  std::vector<EnvironmentLayer> layers;
};

// GET /api/collections/{id}/local-jupyter-access/. Returns an enabled or a
// disabled decision for this collection, or an error: a 403 whose body is a
// disabled decision naming this collection is that decision; a 2xx that is
// not an enabled decision for it fails with "invalid local Jupyter access
// decision"; any other answer is "GET <url>: HTTP <status>: <body>" through
// the gates. Texts: "GET local Jupyter access: <transport cause>", "read
// local Jupyter access: <cause>", "decode local Jupyter access: <cause>".
Result<LocalJupyterAccessDecision> GetLocalJupyterAccess(const Context& ctx, std::string_view base_url,
                                                         std::string_view token, std::string_view collection_id);

// GET /api/collections/{id}/notebook-tracing-access/?operation=..&run_id=..
// (both keys always sent). Only 200 decodes, unchecked; any other status is a
// NotebookTraceAccessHTTPError around "GET notebook trace access: HTTP
// <status>: <body>", unless a policy gate recognises the refusal. Texts:
// "build notebook trace access request: <why>", "GET notebook trace access:
// <transport cause>", "read notebook trace access: <cause>", "decode
// notebook trace access: <cause>".
Result<NotebookTraceAccess> GetNotebookTraceAccess(const Context& ctx, std::string_view base_url,
                                                   std::string_view token, std::string_view collection_id,
                                                   std::string_view run_id, std::string_view operation);

// GET /api/collections/{id}/cache-manifest/ with the query keys `cursor`
// (when not empty), `page_size` (when above 0) and `since` (when not empty);
// no "?" when none is sent. A 2xx with an empty body is an empty page.
// Texts: "build request: <why>", "GET <url>: <transport cause>", "read
// response: <cause>", "decode response: <cause>", "GET <url>: HTTP <status>:
// <body>" through the gates.
Result<CacheManifestPage> GetCacheManifestPage(const Context& ctx, std::string_view base_url, std::string_view token,
                                               std::string_view collection_id, int page_size, std::string_view cursor,
                                               std::string_view since);

// POST /api/collections/{id}/cache-manifest/fetch/ with {"fetch_handle": h}.
// Answers are examined as by GetCacheManifestPage, with "POST"; "encode
// request: <cause>" when the handle does not encode.
Result<ManifestFetch> RedeemManifestHandle(const Context& ctx, std::string_view base_url, std::string_view token,
                                           std::string_view collection_id, std::string_view fetch_handle);

// GET /api/collections/{id}/environment/. Only 200 decodes; any other status
// is "GET environment: HTTP <status>: <body>" through the gates. Texts:
// "build request: <why>", "GET environment: <transport cause>", "read
// environment: <cause>", "decode environment: <cause>".
Result<NotebookEnvironment> GetNotebookEnvironment(const Context& ctx, std::string_view base_url,
                                                   std::string_view token, std::string_view collection_id);

}  // namespace tv::api

#endif  // TOLVENAR_API_NOTEBOOKS_H_
