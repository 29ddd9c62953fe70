// The small executors that relay one console request each to one platform
// call: collection and project creation, the signed-in user's feature
// access, notebook-tracing access, the runner registry and the server's
// transfer list.
//
// Each holds nothing but its credential source, loads the credentials anew
// for every request (a failure is loadCreds' CodedError) and returns the
// platform's failure unchanged, so that the IPC layer finds a CodedError or
// a policy refusal in it or reports "ERR_SERVER_ERROR". The one exception is
// the notebook-tracing executor, which codes the platform's refusal by its
// status. Collection and project creation and the transfer list run to
// their end even when the request is abandoned; the other calls end with
// the request's scope.

#ifndef TOLVENAR_DAEMON_PLATFORM_EXECUTORS_H_
#define TOLVENAR_DAEMON_PLATFORM_EXECUTORS_H_

#include "core/context.h"
#include "core/error.h"
#include "daemon/credentials.h"
#include "ipc/executors.h"

namespace tv::daemon {

// The page size of the server's transfer list when the request names none
// (or one below 1).
inline constexpr int64_t kServerTransferPageSize = 50;

// "collection.create": the created collection's id, title, parent and owner.
class APICollectionCreateExecutor : public ipc::CollectionCreateExecutor {
 public:
  explicit APICollectionCreateExecutor(CredentialLoader load) : load_(std::move(load)) {}
  Result<ipc::CollectionCreateResponsePayload> CreateCollection(const Context& ctx,
                                                                const ipc::CollectionCreatePayload& req) override;

 private:
  const CredentialLoader load_;
};

// "project.create": the created project's descriptive fields.
class APIProjectExecutor : public ipc::ProjectExecutor {
 public:
  explicit APIProjectExecutor(CredentialLoader load) : load_(std::move(load)) {}
  Result<ipc::ProjectCreateResponsePayload> CreateProject(const Context& ctx,
                                                          const ipc::ProjectCreatePayload& req) override;

 private:
  const CredentialLoader load_;
};

// "feature.access.get": the user's and the organizations' feature switches.
// `supported` tells whether the platform sent the user's switches at all (an
// empty object counts); the maps are written {} when there are none.
class APIFeatureAccessExecutor : public ipc::FeatureAccessExecutor {
 public:
  explicit APIFeatureAccessExecutor(CredentialLoader load) : load_(std::move(load)) {}
  Result<ipc::FeatureAccessGetResultPayload> FeatureAccess(const Context& ctx) override;

 private:
  const CredentialLoader load_;
};

// "notebook.trace.access": the platform's grant as it came. A refusal with a
// status is a CodedError with the failure's text: 400 "ERR_INVALID_INPUT",
// 403 "ERR_PERMISSION_DENIED", 404 "ERR_COLLECTION_NOT_FOUND", any other
// "ERR_SERVER_ERROR"; other failures (policy, transport, decoding) go back
// unchanged.
class APINotebookTraceExecutor : public ipc::NotebookTraceExecutor {
 public:
  explicit APINotebookTraceExecutor(CredentialLoader load) : load_(std::move(load)) {}
  Result<ipc::NotebookTraceAccessResponsePayload> Access(const Context& ctx,
                                                         const ipc::NotebookTraceAccessPayload& req) override;

 private:
  const CredentialLoader load_;
};

// "runner.list", "runner.update_scopes" and "runner.job_types.get". A scope
// update with `reset` sends null (the platform's default), whatever list the
// request holds; without `reset` it sends the request's list, [] when none.
class APIRunnerRegistryExecutor : public ipc::RunnerRegistryExecutor {
 public:
  explicit APIRunnerRegistryExecutor(CredentialLoader load) : load_(std::move(load)) {}
  Result<ipc::RunnerJobTypesGetResultPayload> JobTypeCatalogue(const Context& ctx) override;
  Result<ipc::RunnerListResultPayload> ListRunners(const Context& ctx) override;
  Result<ipc::RunnerUpdateScopesResultPayload> UpdateScopes(const Context& ctx,
                                                            const ipc::RunnerUpdateScopesPayload& req) override;

 private:
  const CredentialLoader load_;
};

// "transfer.server_list": one page of the server's transfers with the total
// it reports; every filter is handed on as it came, a page size below 1
// becomes kServerTransferPageSize.
class APITransferListExecutor : public ipc::TransferListExecutor {
 public:
  explicit APITransferListExecutor(CredentialLoader load) : load_(std::move(load)) {}
  Result<ipc::TransferServerListResponsePayload> ListServerTransfers(
      const Context& ctx, const ipc::TransferServerListPayload& req) override;

 private:
  const CredentialLoader load_;
};

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_PLATFORM_EXECUTORS_H_
