// The console's catalogue tree ("tree.list"): the signed-in user with the
// collections the user owns, one node per project shown to the user with the
// project's collections, and the further collections that reach the user in
// another way, listed under the user.

#ifndef TOLVENAR_DAEMON_TREE_EXECUTOR_H_
#define TOLVENAR_DAEMON_TREE_EXECUTOR_H_

#include <cstdint>
#include <vector>

#include "api/catalogue.h"
#include "core/context.h"
#include "core/error.h"
#include "daemon/credentials.h"
#include "ipc/catalogue_requests.h"
#include "ipc/executors.h"

namespace tv::daemon {

// The project flag that gives a project its own node.
inline constexpr int64_t kProjectShownFlag = 2;
// The collection flag that lists a collection no node has taken under the user.
inline constexpr int64_t kCollectionSharedFlag = 32;

// The tree of `me`, `collections` and `projects`, in the server's orders:
// the user node first (the user's own collections, then every collection
// with kCollectionSharedFlag that no node holds), then one node per project
// with kProjectShownFlag holding the collections that project owns. Ids are
// compared as exact texts; a collection both the user and a shown project
// own is listed under both.
ipc::TreeListResponsePayload buildTree(const api::Me& me, const std::vector<api::Collection>& collections,
                                       const std::vector<api::Project>& projects);

// Holds no state; safe from any number of tasks at once.
class APITreeExecutor : public ipc::TreeExecutor {
 public:
  explicit APITreeExecutor(CredentialLoader load) : load_(std::move(load)) {}

  // Loads the credentials (failing with their CodedError), then calls
  // GetMe, GetCollections and GetProjects within `ctx`, one after the other;
  // any failure is returned unchanged and no tree is built.
  Result<ipc::TreeListResponsePayload> ListTree(const Context& ctx) override;

 private:
  const CredentialLoader load_;
};

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_TREE_EXECUTOR_H_
