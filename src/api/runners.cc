/*
 * Lists runners, reads the job-type catalogue and changes the job types allowed to one runner.
 * Every call builds its request with NewRequest and hands it to SendFor2xx with `base_url` as the
 * gate URL, so policy refusals come back as gate errors. No state is kept between calls.
 */
#include "api/runners.h"

#include <fmt/format.h>

#include "api/clients.h"
#include "api/request.h"

namespace tv::api {

namespace {

struct ScopePatch {
  std::optional<std::vector<std::string>> allowed_job_types;  // null: reset
};
// TV_FIELD, not TV_FIELD_OMITEMPTY: the key must stay in the body as null for a reset.
TV_JSON_RECORD(ScopePatch, TV_FIELD(allowed_job_types));

template <class T>
Result<T> runnersGet(const Context& ctx, std::string_view base_url, std::string_view token, std::string_view path,
                     std::string_view op) {
  TV_ASSIGN_OR_RETURN(http::Request req, NewRequest("GET", fmt::format("{}{}", base_url, path), token));
  // `op` also serves as the name of what is read, so a bad body gives "decode GET runners:
  // <cause>".
  return SendFor2xx<T>(ctx, defaultClient(), req, op, op, base_url);
}

}  // namespace

Result<std::vector<RunnerSummary>> ListRunners(const Context& ctx, std::string_view base_url, std::string_view token) {
  return runnersGet<std::vector<RunnerSummary>>(ctx, base_url, token, "/api/runners/", "GET runners");
}

Result<std::vector<RunnerJobTypeEntry>> GetRunnerJobTypeCatalogue(const Context& ctx, std::string_view base_url,
                                                                  std::string_view token) {
  return runnersGet<std::vector<RunnerJobTypeEntry>>(ctx, base_url, token, "/api/runners/job-types/",
                                                     "GET runner job types");
}

Result<RunnerSummary> UpdateRunnerScopes(const Context& ctx, std::string_view base_url, std::string_view token,
                                         std::string_view runner_id,
                                         const std::optional<std::vector<std::string>>& job_types) {
  // Escaping turns a "/" in the id into %2F, so it cannot reach another route; an empty id fails
  // before anything is sent.
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("runner id", runner_id));
  auto body = json::Encode(ScopePatch{job_types});
  if (!body) return Fail(Wrap(body.error(), "encode scope patch"));
  TV_ASSIGN_OR_RETURN(http::Request req,
                      NewRequest("PATCH", fmt::format("{}/api/runners/{}/", base_url, seg), token, std::move(*body)));
  return SendFor2xx<RunnerSummary>(ctx, defaultClient(), req, "PATCH runner scopes", "runner scopes", base_url);
}

}  // namespace tv::api
