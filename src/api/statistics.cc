/*
 * Builds the statistics URL of one collection and posts a checked request to it. The body is
 * validated first, then the URL is built and tested, so bad input ends the call with status 0
 * before anything is sent. The answer is only checked for being JSON and passed on as text.
 */
#include "api/statistics.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/clients.h"
#include "api/console_base.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"

namespace tv::api {

namespace {

// The number of "/" in "/api/collections/x/statistics/".
constexpr long kPathSlashes = 5;

}  // namespace

Result<std::string> collectionStatisticsEndpoint(std::string_view server_url, std::string_view collection_id) {
  if (TrimSpace(collection_id).empty()) return Fail(Error("collection statistics: collection id is empty"));
  TV_ASSIGN_OR_RETURN(std::string base, consoleBase(server_url));
  const std::string path = fmt::format("/api/collections/{}/statistics/", PathEscape(collection_id));
  // "/api/collections/7/statistics/" has five slashes. An id that brought in one more would make
  // six and address another endpoint.
  if (std::count(path.begin(), path.end(), '/') != kPathSlashes) {
    return Fail(Error("collection statistics: the id added a path segment"));
  }
  // The search for ".." covers the whole path, so a segment like "a..b" is refused too.
  if (path.find("://") != std::string::npos || path.find("..") != std::string::npos) {
    return Fail(Errorf("collection statistics: built path {} left the console API", Quote(path)));
  }
  // A lone "." gets past the tests above, yet URL normalisation would drop it and turn the path
  // into "/api/collections/statistics/".
  for (const std::string& seg : Split(path, "/")) {
    if (seg == "." || seg == "..") {
      return Fail(Errorf("collection statistics: built path {} contains a {} segment", Quote(path), Quote(seg)));
    }
  }
  return base + path;
}

WithStatus<std::string> CollectionStatistics(const Context& ctx, std::string_view server_url, std::string_view token,
                                             std::string_view collection_id, std::string_view body) {
  // Yields the body to send, so the raw `body` is not used after this.
  auto checked = validateDeclaredBody("collection statistics", "request", body, {"force", "include_descendants"});
  if (!checked) return {Fail(checked.error()), 0};
  auto url = collectionStatisticsEndpoint(server_url, collection_id);
  if (!url) return {Fail(url.error()), 0};
  auto reply =
      Call(ctx, defaultClient(), "POST", std::move(*url), token, std::move(*checked), "POST collection statistics");
  if (!reply) return {Fail(reply.error()), 0};
  const int status = reply->status;
  if (status == 200 || status == 202) {
    if (!json::CheckAnyDepth(reply->body)) {
      return {Fail(Error("decode collection statistics: response was not JSON")), status};
    }
    return {std::move(reply->body), status};
  }
  return {Fail(Refused(server_url, *reply, RefusalError("POST collection statistics", status, reply->body))), status};
}

}  // namespace tv::api
