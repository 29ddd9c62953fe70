// Which platform features are switched on for the signed-in user and for
// each of the user's organizations, and whether the user is a system
// administrator: the feature fields of the user record.

#ifndef TOLVENAR_API_FEATURES_H_
#define TOLVENAR_API_FEATURES_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tv::api {

// Feature name to allowed.
using FeatureMap = std::map<std::string, bool>;

// The feature fields of the user record. A map is none when its key is
// missing or null, and present (possibly empty) otherwise.
struct FeatureAccessSnapshot {
  std::optional<FeatureMap> feature_flags;
  std::optional<std::map<std::string, FeatureMap>> organization_feature_flags;  // by organization
  bool is_system_admin = false;
};
TV_JSON_RECORD(FeatureAccessSnapshot, TV_FIELD(feature_flags), TV_FIELD(organization_feature_flags),
               TV_FIELD(is_system_admin));

// GET /api/me/ on the default client with the caller's scope; any 2xx
// decodes. Another status is an HTTPStatusError with operation "GET feature
// access" and the whole body, not passed through the policy gates. Texts:
// "GET feature access: <transport cause>", "read feature access: <cause>",
// "decode feature access: <cause>".
Result<FeatureAccessSnapshot> GetFeatureAccess(const Context& ctx, std::string_view base_url, std::string_view token);

}  // namespace tv::api

#endif  // TOLVENAR_API_FEATURES_H_
