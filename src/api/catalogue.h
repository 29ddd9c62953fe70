// The catalogue around assets: who the signed-in user is, the projects and
// collections the user can see, creating projects and collections, the child
// collections of a collection, and the storage allocations of a project.
//
// Every call takes a cancellation scope, the server's base URL and the
// user's access token, and follows the request recipe of request.h. Every
// refusal but a call's special statuses passes the policy gates, except
// those of the two identity calls: GetMe reports its refusal as an
// HTTPStatusError ungated, and FetchEmail does not look at the status.

#ifndef TOLVENAR_API_CATALOGUE_H_
#define TOLVENAR_API_CATALOGUE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tv::api {

// The signed-in user.
struct Me {
  std::string id;
  std::string email;
  std::string name;
  std::string root_collection_id;
};
TV_JSON_RECORD(Me, TV_FIELD(id), TV_FIELD(email), TV_FIELD(name), TV_FIELD(root_collection_id));

struct Project {
  std::string id;
  std::string name;
  std::string description;
  std::string owner_id;
  std::string organization_id;
  std::string root_collection_id;
  int64_t effective_flags = 0;  // bit flags the server computes for the user
  std::string created_at;
  std::string updated_at;
  int64_t member_count = 0;
};
TV_JSON_RECORD(Project, TV_FIELD(id), TV_FIELD(name), TV_FIELD(description), TV_FIELD(owner_id),
               TV_FIELD(organization_id), TV_FIELD(root_collection_id), TV_FIELD(effective_flags), TV_FIELD(created_at),
               TV_FIELD(updated_at), TV_FIELD(member_count));

struct Collection {
  std::string id;
  std::string title;
  std::string parent_id;                               // empty for a root
  std::optional<std::vector<std::string>> parent_ids;  // null when the server sent none
  bool is_root = false;
  std::string owner_user_id;
  std::string owner_project_id;
  std::string owner_organization_id;
  std::string access_scope;
  std::string owner_user_name;
  std::string owner_project_name;
  std::string created_at;
  std::string updated_at;
  int64_t effective_flags = 0;
};
TV_JSON_RECORD(Collection, TV_FIELD(id), TV_FIELD(title), TV_FIELD(parent_id), TV_FIELD(parent_ids), TV_FIELD(is_root),
               TV_FIELD(owner_user_id), TV_FIELD(owner_project_id), TV_FIELD(owner_organization_id),
               TV_FIELD(access_scope), TV_FIELD(owner_user_name), TV_FIELD(owner_project_name), TV_FIELD(created_at),
               TV_FIELD(updated_at), TV_FIELD(effective_flags));

// A storage allocation of a project; its id is what content creation takes
// as allocation_id. Every key is always written (also in the IPC replies).
struct AllocationSummary {
  std::string id;
  std::string alias;
  std::string repository_name;
  bool is_default = false;
  int64_t current_bytes = 0;
  int64_t data_volume_limit = 0;
  int64_t current_record_count = 0;
  int64_t max_records = 0;
};
TV_JSON_RECORD(AllocationSummary, TV_FIELD(id), TV_FIELD(alias), TV_FIELD(repository_name), TV_FIELD(is_default),
               TV_FIELD(current_bytes), TV_FIELD(data_volume_limit), TV_FIELD(current_record_count),
               TV_FIELD(max_records));

// GET /api/me/; 200 succeeds. Any other status is an HTTPStatusError with
// operation "GET me" and the whole body, never gated, so that callers always
// see the 401 or 403 themselves.
Result<Me> GetMe(const Context& ctx, std::string_view base_url, std::string_view token);

// The `email` of GET /api/me/, whatever the status: the first JSON value of
// the body is decoded (reading stops once it is complete) and an answer
// without the key gives "". A body that does not begin with a JSON value
// fails with "decode me: <cause>", one that breaks off before its first
// value is whole with "GET me: <transport cause>".
Result<std::string> FetchEmail(const Context& ctx, std::string_view base_url, std::string_view token);

// GET /api/projects/.
Result<std::vector<Project>> GetProjects(const Context& ctx, std::string_view base_url, std::string_view token);

// GET /api/collections/.
Result<std::vector<Collection>> GetCollections(const Context& ctx, std::string_view base_url, std::string_view token);

// POST /api/projects/ with `description` and `name` (both always written); 201 succeeds.
Result<Project> CreateProject(const Context& ctx, std::string_view base_url, std::string_view token,
                              std::string_view name, std::string_view description);

// POST /api/collections/ with empty `alias`, `description` and `license`, the
// owner as given, `parent_id` when not empty, and `title`; 201 succeeds.
Result<Collection> CreateCollection(const Context& ctx, std::string_view base_url, std::string_view token,
                                    std::string_view title, std::string_view owner_type, std::string_view owner_id,
                                    std::string_view parent_id);

// The child collections: GET /api/collections/{collection}/edges/.
// 404: "collection <id> not found".
Result<std::vector<Collection>> ListCollectionEdges(const Context& ctx, std::string_view base_url,
                                                    std::string_view token, std::string_view collection_id);

// GET /api/allocations/?owner_type=project&owner_id=<project, form-encoded>.
Result<std::vector<AllocationSummary>> ListProjectAllocations(const Context& ctx, std::string_view base_url,
                                                              std::string_view token, std::string_view project_id);

namespace internal {

// Finds where the first JSON value of a text fed chunk by chunk ends, without
// checking it (the parser does that). Leading white space is skipped.
class FirstValueScanner {
 public:
  // Scans `chunk`, the next part of the text; true once the value is complete.
  bool Feed(std::string_view chunk);
  // True once the value is complete.
  bool done() const { return done_; }
  // The length of the text fed up to the value's end.
  size_t end() const { return end_; }

 private:
  size_t seen_ = 0;
  size_t end_ = 0;
  int depth_ = 0;
  bool started_ = false;
  bool scalar_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  bool done_ = false;
};

}  // namespace internal

}  // namespace tv::api

#endif  // TOLVENAR_API_CATALOGUE_H_
