/*
 * Hands an upload to an endpoint, or pauses or restarts a transfer, and turns the platform's
 * answer into a ClientTransferRow. Both kinds of call take the same path: the request goes out
 * through authedJSON or authedJSONWith, an error there returns at once, and DecodeAgentAnswer then
 * holds the status against the accepted ones and reads the row. No state is kept between calls.
 */
#include "api/client_transfers.h"

#include <fmt/format.h>

#include "api/authed.h"
#include "api/request.h"

namespace tv::api {

namespace {

// Where the endpoint reads the file; fields in this order on the wire.
struct SourceTarget {
  std::string kind = "local";
  std::string path;
  std::string folder_grant_id;
};
TV_JSON_RECORD(SourceTarget, TV_FIELD(kind), TV_FIELD(path), TV_FIELD(folder_grant_id));

// CreateClientUpload fills in the ids and the path and leaves "type" and the target's "kind" at
// their defaults, so these two go out as "upload" and "local".
struct ClientUploadBody {
  std::string client_endpoint_id;
  std::string content_id;
  SourceTarget source_target;
  std::string type = "upload";
};
TV_JSON_RECORD(ClientUploadBody, TV_FIELD(client_endpoint_id), TV_FIELD(content_id), TV_FIELD(source_target),
               TV_FIELD(type));

// The action word is used three times: as the last path segment and in both labels, so "pause"
// gives ".../pause/", "pause transfer" and "pause response". It enters the URL unescaped, so
// callers must pass a fixed word.
Result<ClientTransferRow> clientTransferAction(const Context& ctx, std::string_view base_url, std::string_view token,
                                               std::string_view transfer_id, std::string_view action) {
  // The id comes from the caller and becomes part of the path, so an id that PathSegment rejects
  // ends the call before any request.
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("transfer id", transfer_id));
  TV_ASSIGN_OR_RETURN(
      Reply reply,
      authedJSON(ctx, "POST", fmt::format("{}/api/transfers/{}/{}/", base_url, seg, action), token, std::string("{}")));
  return DecodeAgentAnswer<ClientTransferRow>(reply, {200, 201}, fmt::format("{} transfer", action),
                                              fmt::format("{} response", action));
}

}  // namespace

Result<ClientTransferRow> CreateClientUpload(const Context& ctx, std::string_view base_url, std::string_view token,
                                             std::string_view content_id, std::string_view endpoint_id,
                                             std::string_view source_path, std::string_view folder_grant_id) {
  ClientUploadBody body;
  body.client_endpoint_id = std::string(endpoint_id);
  body.content_id = std::string(content_id);
  body.source_target.path = std::string(source_path);
  body.source_target.folder_grant_id = std::string(folder_grant_id);
  TV_ASSIGN_OR_RETURN(Reply reply,
                      authedJSONWith(ctx, "POST", fmt::format("{}/api/client-transfers/", base_url), token, body));
  return DecodeAgentAnswer<ClientTransferRow>(reply, {201}, "create client upload", "client upload response");
}

Result<ClientTransferRow> PauseClientTransfer(const Context& ctx, std::string_view base_url, std::string_view token,
                                              std::string_view transfer_id) {
  return clientTransferAction(ctx, base_url, token, transfer_id, "pause");
}

Result<ClientTransferRow> RestartClientTransfer(const Context& ctx, std::string_view base_url, std::string_view token,
                                                std::string_view transfer_id) {
  return clientTransferAction(ctx, base_url, token, transfer_id, "restart");
}

}  // namespace tv::api
