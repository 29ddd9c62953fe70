/*
 * Reads the feature fields with a single GET of the user record; when the request cannot be built,
 * its error is returned before anything is sent.
 */
#include "api/features.h"

#include <fmt/format.h>

#include "api/clients.h"
#include "api/request.h"

namespace tv::api {

Result<FeatureAccessSnapshot> GetFeatureAccess(const Context& ctx, std::string_view base_url, std::string_view token) {
  TV_ASSIGN_OR_RETURN(http::Request req, NewRequest("GET", fmt::format("{}/api/me/", base_url), token));
  return SendFor2xx<FeatureAccessSnapshot>(ctx, defaultClient(), req, "GET feature access", "feature access",
                                           std::nullopt);
}

}  // namespace tv::api
