// Client transfers: uploads that the platform assigns to a registered
// endpoint, whose agent later runs them from one of its folder grants, and
// the pause and restart of a server-side transfer.
//
// The calls go through authedJSON (authed.h): the agent's 30 s client, the
// bearer token and the policy gates. Refusals are plain errors carrying the
// body cut by truncBody.

#ifndef TOLVENAR_API_CLIENT_TRANSFERS_H_
#define TOLVENAR_API_CLIENT_TRANSFERS_H_

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tv::api {

// The answer of all three calls; other keys are ignored.
struct ClientTransferRow {
  std::string id;
  std::string status;
};
TV_JSON_RECORD(ClientTransferRow, TV_FIELD(id), TV_FIELD(status));

// POST /api/client-transfers/ asking endpoint `endpoint_id` to upload the
// file at `source_path` under folder grant `folder_grant_id` into content
// version `content_id`. Only 201 counts as created; another status fails with
// "create client upload: HTTP <status>: <body cut>".
Result<ClientTransferRow> CreateClientUpload(const Context& ctx, std::string_view base_url, std::string_view token,
                                             std::string_view content_id, std::string_view endpoint_id,
                                             std::string_view source_path, std::string_view folder_grant_id);

// POST /api/transfers/{transfer}/pause/ with {}; 200 and 201 succeed, another
// status fails with "pause transfer: HTTP <status>: <body cut>".
Result<ClientTransferRow> PauseClientTransfer(const Context& ctx, std::string_view base_url, std::string_view token,
                                              std::string_view transfer_id);

// As PauseClientTransfer with "restart".
Result<ClientTransferRow> RestartClientTransfer(const Context& ctx, std::string_view base_url, std::string_view token,
                                                std::string_view transfer_id);

}  // namespace tv::api

#endif  // TOLVENAR_API_CLIENT_TRANSFERS_H_
