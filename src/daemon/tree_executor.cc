/*
 * Turns three server answers into one catalogue tree. ListTree loads the credentials, fetches the
 * user, the collections and the projects in turn, and hands them to buildTree, which makes no
 * calls of its own. buildTree goes over the collections for the user, then for each shown project,
 * and finally for the shared ones left over; that last pass relies on the set of ids the earlier
 * ones filled, so it has to stay last.
 */
#include "daemon/tree_executor.h"

#include <string>
#include <unordered_set>

namespace tv::daemon {

namespace {

ipc::CollectionInfo treeCollectionInfo(const api::Collection& c) {
  ipc::CollectionInfo info;
  info.id = c.id;
  info.title = c.title;
  info.parent_id = c.parent_id;
  // An absent parent list goes out as an empty one, so the receiver cannot tell the two apart.
  info.parent_ids = c.parent_ids.value_or(std::vector<std::string>{});
  info.is_root = c.is_root;
  info.owner_user_id = c.owner_user_id;
  info.owner_project_id = c.owner_project_id;
  info.owner_organization_id = c.owner_organization_id;
  info.access_scope = c.access_scope;
  info.owner_user_name = c.owner_user_name;
  info.owner_project_name = c.owner_project_name;
  info.created_at = c.created_at;
  info.updated_at = c.updated_at;
  return info;
}

}  // namespace

ipc::TreeListResponsePayload buildTree(const api::Me& me, const std::vector<api::Collection>& collections,
                                       const std::vector<api::Project>& projects) {
  std::unordered_set<std::string> placed;
  ipc::TreeNode user;
  user.type = "user";
  user.id = me.id;
  user.name = me.name.empty() ? me.email : me.name;
  user.root_collection_id = me.root_collection_id;
  for (const api::Collection& c : collections) {
    if (c.owner_user_id != me.id) continue;
    user.collections.push_back(treeCollectionInfo(c));
    placed.insert(c.id);
  }

  std::vector<ipc::TreeNode> project_nodes;
  for (const api::Project& p : projects) {
    // Tests one bit, not the whole value: flags 6 (4 + 2) pass, 5 (4 + 1) do not. The collections
    // of a skipped project are not marked as placed, so the last pass can still take them.
    if ((p.effective_flags & kProjectShownFlag) == 0) continue;
    ipc::TreeNode node;
    node.type = "project";
    node.id = p.id;
    node.name = p.name;
    node.root_collection_id = p.root_collection_id;
    node.member_count = p.member_count;
    node.created_at = p.created_at;
    node.updated_at = p.updated_at;
    for (const api::Collection& c : collections) {
      if (c.owner_project_id != p.id) continue;
      node.collections.push_back(treeCollectionInfo(c));
      placed.insert(c.id);
    }
    project_nodes.push_back(std::move(node));
  }

  for (const api::Collection& c : collections) {
    // A collection of a skipped project lands here under the user if it has the shared bit, and
    // otherwise appears nowhere in the tree.
    if ((c.effective_flags & kCollectionSharedFlag) == 0 || placed.contains(c.id)) continue;
    user.collections.push_back(treeCollectionInfo(c));
  }

  ipc::TreeListResponsePayload tree;
  tree.nodes.reserve(project_nodes.size() + 1);
  // The user node is moved only now because the pass above still appends to it.
  tree.nodes.push_back(std::move(user));
  for (ipc::TreeNode& n : project_nodes) tree.nodes.push_back(std::move(n));
  return tree;
}

Result<ipc::TreeListResponsePayload> APITreeExecutor::ListTree(const Context& ctx) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  TV_ASSIGN_OR_RETURN(api::Me me, api::GetMe(ctx, creds.server_url, creds.access_token));
  TV_ASSIGN_OR_RETURN(std::vector<api::Collection> collections,
                      api::GetCollections(ctx, creds.server_url, creds.access_token));
  TV_ASSIGN_OR_RETURN(std::vector<api::Project> projects, api::GetProjects(ctx, creds.server_url, creds.access_token));
  return buildTree(me, collections, projects);
}

}  // namespace tv::daemon
