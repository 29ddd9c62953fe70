// The daemon's side of "collection.sync", "collection.manifest",
// "collection.environment" and "collection.local_jupyter_access".
//
// Every request loads the credentials first (loadCreds) and then works with
// the notebook and manifest calls of the platform. A sync is planned inside
// the request and run on a task of its own that outlives the request and
// its connection, reports only through the event broadcast and is not
// awaited at shutdown; its completion event is sent once the destination
// has been released, so that the next sync of it may start at once.

#ifndef TOLVENAR_DAEMON_COLLECTION_EXECUTOR_H_
#define TOLVENAR_DAEMON_COLLECTION_EXECUTOR_H_

#include <string>
#include <string_view>

#include "api/notebooks.h"
#include "core/context.h"
#include "core/error.h"
#include "daemon/credentials.h"
#include "ipc/executors.h"

namespace tv::daemon {

// The local name of a layer: backslashes as "/", the last element, every
// run of characters other than ASCII letters, digits, ".", "_" and "-" as
// one "_", "." and " " trimmed from both ends; "environment-spec" when
// nothing is left.
std::string safeLayerName(std::string_view name);

// The layer's algorithm ("sha256" or "blake3") and lower-cased digest. A
// checksum written "<algorithm>:<digest>" names its own algorithm, which
// must agree with a non-empty checksum_algorithm. Failures: "checksum
// algorithm mismatch: descriptor says %q but checksum says %q",
// "unsupported checksum algorithm %q", "environment layer checksum must be
// a 64-character hexadecimal digest".
Result<api::ManifestChecksum> environmentLayerChecksum(const api::EnvironmentLayer& layer);

// Holds only the credential source; keeps nothing between requests.
class APICollectionExecutor final : public ipc::CollectionExecutor {
 public:
  explicit APICollectionExecutor(CredentialLoader load) : load_(std::move(load)) {}

  // Plans the sync (errors come back as they are), answers with its counts
  // under a new sync id and runs it on a task of its own: one
  // "collection.sync_progress" per written block and per finished file,
  // then, after the destination is released, one "collection.sync_complete".
  Result<ipc::CollectionSyncQueuedPayload> Sync(const Context& ctx, const ipc::CollectionSyncPayload& req,
                                                const ipc::EmitFunc& emit) override;

  // Every page of the manifest (500 entries each). Fails with "manifest
  // totals must not be negative", "manifest snapshot or totals changed
  // between pages", "manifest cursor did not advance", the bounds of
  // core/paging.h (a declared count past kMaxDeclaredEntries, refused on the
  // first page: "manifest: the listing declares N entries, …; split the
  // collection into smaller ones to list it"; "manifest: the listing was
  // stopped after N pages; …") or "manifest file count mismatch: received %d
  // want %d" (as soon as the pages hold more entries than the first
  // declared).
  Result<ipc::CollectionManifestResultPayload> Manifest(const Context& ctx,
                                                        const ipc::CollectionManifestPayload& req) override;

  // The environment as the platform describes it and, unless
  // `download_layers` is false, its downloadable layers written verified to
  // ".tolvenar/env-layers/<order, 3 digits>-<safeLayerName>" in `dest_dir`.
  // Stops at the first failing layer ("environment layer %d has an invalid
  // checksum: %w", "environment layer %d has no matching file", or the
  // call's or the write's error).
  Result<ipc::CollectionEnvironmentResultPayload> Environment(const Context& ctx,
                                                              const ipc::CollectionEnvironmentPayload& req) override;

  // The platform's decision, unchanged.
  Result<ipc::CollectionLocalJupyterAccessResultPayload> LocalJupyterAccess(
      const Context& ctx, const ipc::CollectionLocalJupyterAccessPayload& req) override;

 private:
  CredentialLoader load_;
};

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_COLLECTION_EXECUTOR_H_
