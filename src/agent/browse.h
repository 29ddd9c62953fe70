// The server's folder browse requests: the agent lists a folder inside a
// read-enabled grant and reports the listing, or why it refused, back to the
// server. Only names, kinds, sizes and modification times leave the machine,
// and only of entries that lie inside both the grant and the folder (links
// are followed to judge that, and dangling ones left out).

#ifndef TOLVENAR_AGENT_BROWSE_H_
#define TOLVENAR_AGENT_BROWSE_H_

#include <vector>

#include "agent/config.h"
#include "api/agent_calls.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::agent {

// Answers every pending browse request in the server's order and returns
// how many completions were reported. An error means the requests could not
// be fetched at all; a failed request is answered "failed" and logged.
Result<int> ProcessBrowseRequests(const Context& ctx, const AgentConfig& config);

// Checks one request and lists its folder. Refusals, the first that applies:
// the scope's end; "browse request is routed to endpoint %s"; "browse
// request expired at %s"; the token's error; "load folder grants: %w";
// "read-enabled folder grant %s is not available"; "resolve grant root:
// %w"; "browse path is outside the selected folder grant" (a relative path
// too); "resolve browse path: %w"; "stat browse path: %w"; "browse path is
// not a directory"; "read directory: %w". Entries come sorted by name.
Result<std::vector<api::FilesystemBrowseEntry>> ExecuteBrowseRequest(const Context& ctx, const AgentConfig& config,
                                                                     const api::FilesystemBrowseRequest& request);

}  // namespace tv::agent

#endif  // TOLVENAR_AGENT_BROWSE_H_
