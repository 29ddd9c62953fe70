// The console pass-through calls: the desktop console names a read, a
// post-read, a write action or an asset side panel from the fixed tables of
// console_tables.h, and the call turns that name and its values into exactly
// one request under the console base URL (console_base.h), after checking
// and escaping every value. Nothing outside the tables can be reached, and
// no value can change the shape of a path.
//
// Every call returns the platform's JSON as the bytes received (the paged
// searches, projections and AI search excepted, which have their own forms)
// with the HTTP status of the answer beside the result: the status of the
// answer whenever one arrived, also with an error, and 0 when the call
// failed before one (a refusal, the base URL, building or sending the
// request). Every request carries "Authorization: Bearer <token>" and, when
// a body is sent, "Content-Type: application/json"; the caller's scope ends
// the request and the reading of its answer. Refusals that the policy gates
// recognise come back as their errors (policy.h). Nothing is retried.

#ifndef TOLVENAR_API_CONSOLE_H_
#define TOLVENAR_API_CONSOLE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/console_tables.h"
#include "api/request.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace tv::api {

// Query values by name, as the console passes them.
using ConsoleQuery = std::map<std::string, std::string>;

// "refused by the console write allowlist": wrapped by every refusal of
// ConsoleWrite's checks (not by failures of the base URL, the request or the
// answer).
const Error& ErrConsoleWriteRefused();

// The path of `resource` (named `name` in messages) filled with `values`,
// each escaped as one path segment. Refused, in this order: another number
// of values than parameters ("resource <name> takes <n> path parameter(s),
// got <m>"), a blank value ("resource <name>: path parameter <p> is
// empty"), a value outside a non-empty allowed list ("... does not accept
// <quoted>"), a "." or ".." value ("... is the dot segment <quoted>"); then
// checks of the built path: another number of "/" than the template ("a
// path parameter added a path segment"), not under "/api/" or holding "://"
// or ".." ("built path <quoted> left the console API"), a "." or ".."
// segment ("built path <quoted> contains the dot segment <quoted>").
Result<std::string> buildResourcePath(std::string_view name, const std::vector<std::string>& values,
                                      const ConsoleResource& resource);

// GET of the read `name` ("unknown console resource: <name>" when it is not
// in the table) with its path values and the non-empty values of the query
// names the read lists (any other name is dropped), names sorted. The
// projection reads go through the projection reader; the paged reads
// "search.sample" and "collections.assets" answer with the normalised page.
// Otherwise a 2xx answer must be JSON ("decode <name>: response was not
// JSON") and is returned as received; another status is "GET <name>: HTTP
// <status>: <body>". Redirects are followed.
WithStatus<std::string> ConsoleRead(const Context& ctx, std::string_view server_url, std::string_view token,
                                    std::string_view name, const std::vector<std::string>& values,
                                    const ConsoleQuery& query);

// POST of `body` ("{}" when empty; it must be JSON: "resource <name>: body
// was not valid JSON") to the post-read `name` ("unknown console post-read:
// <name>"). The paged "search.assets" and "search.collections" move their
// cursor and limit into the query, follow no redirect and answer with the
// normalised page. Success is 200 (and 202 for "advanced_search.plan"); a
// successful answer must be JSON and is returned as received; another
// status is "POST <name>: HTTP <status>: <body>".
WithStatus<std::string> ConsolePostRead(const Context& ctx, std::string_view server_url, std::string_view token,
                                        std::string_view name, std::string_view body);

// The write `action` with its object id, related id and body. Refused before
// any request, wrapping ErrConsoleWriteRefused: an unknown action; a
// blank object id, one with surrounding white space, or "." or "..", where
// the action takes one, and a non-blank one where it takes none; the same
// for the related id; a body that is not an object or holds an undeclared
// field; a built path with a "." or ".." segment. "search.ai" goes through
// the AI search request; every other action is sent on the client that
// follows no redirect (a 3xx answer is an HTTP error with its status), with
// the action's Prefer header (assetSidebarRequestWith).
WithStatus<std::string> ConsoleWrite(const Context& ctx, std::string_view server_url, std::string_view token,
                                     std::string_view action, std::string_view object_id, std::string_view related_id,
                                     std::string_view body);

// Whether a body travels with a DELETE: not when empty or the JSON null or
// an empty object; yes when it is an object with a key or does not parse as
// an object (the platform then judges it).
bool bodyCarriesFields(std::string_view body);

// The one request of the side panels and console writes: `method` to `url`
// on `client`, the body (none for GET; for DELETE only when it carries
// fields; always for the other methods), the Prefer header when `prefer` is
// not empty. A 2xx answer is returned when it is JSON (an empty one as
// "null"; else "decode <name>: response was not JSON" with the status);
// another status, a 3xx too, is "<method> <name>: HTTP <status>: <body>"
// through the policy gates (with `server_url`), with the status. Failures:
// "build <name> request: <why>", "<method> <name>: <transport cause>".
WithStatus<std::string> assetSidebarRequestWith(const Context& ctx, const http::Client& client,
                                                std::string_view server_url, std::string_view token,
                                                std::string_view method, std::string url, std::string_view name,
                                                std::string_view body, std::string_view prefer);

// assetSidebarRequestWith on the default client without a Prefer header.
WithStatus<std::string> assetSidebarRequest(const Context& ctx, std::string_view server_url, std::string_view token,
                                            std::string_view method, std::string url, std::string_view name,
                                            std::string_view body);

// The row's path built from the ids, each escaped as one path segment.
std::string assetSidebarWritePath(const AssetSidebarWriteSpec& spec, std::string_view asset_id,
                                  std::string_view related_id);

// GET of the side panel `resource` of an asset ("unknown asset sidebar
// resource: <name>"; an asset id "." or ".." is refused), with the
// non-empty values of the query names the panel lists; "processing" names
// the asset in its query (scope_type "asset", scope_id the id as given),
// "compute_capabilities" asks for one entry (page_size 1).
WithStatus<std::string> AssetSidebarRead(const Context& ctx, std::string_view server_url, std::string_view token,
                                         std::string_view asset_id, const ConsoleQuery& query,
                                         std::string_view resource);

// The side panel `action` on an asset ("unknown asset sidebar action:
// <name>"; "asset sidebar action <name> requires related_id" when it needs
// one and it is blank; "." or ".." ids in the path are refused; the body is
// checked against the action's fields), sent on the client that follows no
// redirect. The three unlink actions carry the related id in their query.
WithStatus<std::string> AssetSidebarWrite(const Context& ctx, std::string_view server_url, std::string_view token,
                                          std::string_view asset_id, std::string_view action,
                                          std::string_view related_id, std::string_view body);

}  // namespace tv::api

#endif  // TOLVENAR_API_CONSOLE_H_
