// The statistics of a collection (optionally computed anew, optionally over
// its sub-collections too), behind a console endpoint of the collection.
// The platform's JSON comes back unchanged with the HTTP status, so that
// callers tell a finished answer (200) from an accepted computation (202).

#ifndef TOLVENAR_API_STATISTICS_H_
#define TOLVENAR_API_STATISTICS_H_

#include <string>
#include <string_view>

#include "api/request.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::api {

// The statistics URL of a collection: the console base (console_base.h)
// and "/api/collections/<id as one segment>/statistics/". Refused: an id
// that is blank ("collection statistics: collection id is empty"), a path
// with another number of segments ("collection statistics: the id added a
// path segment"), one holding "://" or ".." ("collection statistics: built
// path <path> left the console API"), and one with a "." or ".." segment
// ("collection statistics: built path <path> contains a <segment> segment").
Result<std::string> collectionStatisticsEndpoint(std::string_view server_url, std::string_view collection_id);

// POST of `body` (an object of at most `force` and `include_descendants`;
// empty: {}) to the statistics URL on the default client with the caller's
// scope. 200 and 202 return the body when it is JSON ("decode collection
// statistics: response was not JSON" otherwise); another status is the
// refusal "POST collection statistics: HTTP <status>: <body>" through the
// policy gates. Refusals before the request carry status 0.
WithStatus<std::string> CollectionStatistics(const Context& ctx, std::string_view server_url, std::string_view token,
                                             std::string_view collection_id, std::string_view body);

}  // namespace tv::api

#endif  // TOLVENAR_API_STATISTICS_H_
