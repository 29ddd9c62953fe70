// The platform's registry of compute runners and of the job types they may
// run: list the runners, read the job-type catalogue, and change the job
// types one runner is allowed.
//
// The calls send on the default client with the caller's scope and the
// bearer token. A refusal is an HTTPStatusError (operation, status, whole
// body) unless a policy gate recognises it.

#ifndef TOLVENAR_API_RUNNERS_H_
#define TOLVENAR_API_RUNNERS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tv::api {

// One runner (also written in the IPC replies: `organization` and the two
// lists are null when the server gave none).
struct RunnerSummary {
  std::string id;
  std::string name;
  std::string kind;
  std::optional<std::string> organization;
  std::string status;
  bool online = false;
  std::optional<std::vector<std::string>> allowed_job_types;
  std::optional<std::vector<std::string>> effective_allowed_job_types;
};
TV_JSON_RECORD(RunnerSummary, TV_FIELD(id), TV_FIELD(name), TV_FIELD(kind), TV_FIELD(organization), TV_FIELD(status),
               TV_FIELD(online), TV_FIELD(allowed_job_types), TV_FIELD(effective_allowed_job_types));

// One job type of the catalogue (also written in the IPC replies).
struct RunnerJobTypeEntry {
  std::string value;
  std::string label;
  std::string description;
  bool publicly_submittable = false;
};
TV_JSON_RECORD(RunnerJobTypeEntry, TV_FIELD(value), TV_FIELD(label), TV_FIELD(description),
               TV_FIELD(publicly_submittable));

// GET /api/runners/ ("GET runners"); any 2xx decodes, a null body as no runners.
Result<std::vector<RunnerSummary>> ListRunners(const Context& ctx, std::string_view base_url, std::string_view token);

// GET /api/runners/job-types/ ("GET runner job types"); as ListRunners.
Result<std::vector<RunnerJobTypeEntry>> GetRunnerJobTypeCatalogue(const Context& ctx, std::string_view base_url,
                                                                  std::string_view token);

// PATCH /api/runners/{runner}/ with {"allowed_job_types": job_types}, null
// when none are given (a reset to the server's default); any 2xx decodes
// the updated runner ("PATCH runner scopes").
Result<RunnerSummary> UpdateRunnerScopes(const Context& ctx, std::string_view base_url, std::string_view token,
                                         std::string_view runner_id,
                                         const std::optional<std::vector<std::string>>& job_types);

}  // namespace tv::api

#endif  // TOLVENAR_API_RUNNERS_H_
