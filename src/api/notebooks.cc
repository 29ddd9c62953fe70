/*
 * Each call here builds a collection URL, sends one authorised request, judges the status and
 * decodes the JSON answer into a typed result or returns an error. URLs come from CollectionURL
 * and sending goes through SendWhole, so a broken-off body ends the call before its status is
 * looked at. The two manifest calls share apiRequest, which accepts any 2xx. The other three judge
 * statuses themselves, because a 403 can be a valid answer for Jupyter access while trace access
 * and the environment accept 200 alone. Refusals end in gateOr, which prefers a policy error to
 * the call's own text.
 */
#include "api/notebooks.h"

#include <fmt/format.h>

#include "api/authed.h"
#include "api/clients.h"
#include "api/policy.h"
#include "api/request.h"
#include "core/encoding.h"

namespace tv::api {

namespace {

// The member name is also the JSON key sent to the server, so renaming it changes the request.
struct FetchHandleBody {
  std::string fetch_handle;
};
TV_JSON_RECORD(FetchHandleBody, TV_FIELD(fetch_handle));

// Picks out just the layers; GetNotebookEnvironment hands the whole body on beside them, so keys
// not modelled here still reach its caller.
struct EnvironmentBody {
  std::vector<EnvironmentLayer> layers;
};
TV_JSON_RECORD(EnvironmentBody, TV_FIELD(layers));

// Only the id is escaped. `rest` is appended as it stands, so it must be a ready path with its
// closing slash: base "B", id "c1" and rest "environment/" give
// "B/api/collections/c1/environment/".
Result<std::string> CollectionURL(std::string_view base_url, std::string_view collection_id, std::string_view rest) {
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("collection id", collection_id));
  return fmt::format("{}/api/collections/{}/{}", base_url, seg, rest);
}

// Sends `req` on the notebook client: "<label>: <transport cause>", and
// "<read_label>: <cause>" when the body breaks off.
Result<Reply> SendWhole(const Context& ctx, const http::Request& req, std::string_view label,
                        std::string_view read_label) {
  TV_ASSIGN_OR_RETURN(Reply reply, Send(ctx, notebookHTTPClient(), req, label, read_label));
  // A reply can carry a status and still have lost part of its body. Failing here keeps callers
  // from decoding or quoting a truncated answer.
  if (reply.read_error) return Fail(Wrap(*reply.read_error, read_label));
  return reply;
}

// The shared request of the manifest calls: any 2xx decodes into T (an empty
// body leaves it empty), another status is "<method> <url>: HTTP <status>:
// <body>" through the gates, judged against the URL's origin.
template <class T>
Result<T> apiRequest(const Context& ctx, std::string_view method, std::string url, std::string_view token,
                     std::optional<std::string> body) {
  // Label and origin must both be taken before `url` is moved into the request below.
  const std::string label = fmt::format("{} {}", method, url);
  const std::string origin = serverURLOf(url);
  TV_ASSIGN_OR_RETURN(http::Request req, NewRequest(method, std::move(url), token, std::move(body)));
  TV_ASSIGN_OR_RETURN(Reply reply, SendWhole(ctx, req, label, "read response"));
  if (reply.status < 200 || reply.status > 299) {
    return Fail(gateOr(origin, reply.status, reply.body, RefusalError(label, reply.status, reply.body)));
  }
  // Without this, a 2xx with no content would go to the JSON decoder. For a manifest page the
  // empty value means no results, no cursor and has_more false.
  if (reply.body.empty()) return T{};
  return DecodeReply<T>("response", reply.body);
}

// Ties a decision to the question asked, so that an answer about another feature or another
// collection is not taken for this one.
bool NamesCollection(const LocalJupyterAccessDecision& d, std::string_view collection_id) {
  return d.feature == "local_jupyter" && d.collection_id == collection_id;
}

}  // namespace

// Keeps the status as a number beside the wrapped error, so a caller can branch on it without
// parsing the message.
NotebookTraceAccessHTTPError::NotebookTraceAccessHTTPError(int status_code, Error err)
    : status_code_(status_code), err_(std::move(err)) {}

std::vector<Error> NotebookTraceAccessHTTPError::Causes() const { return {err_}; }

Result<LocalJupyterAccessDecision> GetLocalJupyterAccess(const Context& ctx, std::string_view base_url,
                                                         std::string_view token, std::string_view collection_id) {
  TV_ASSIGN_OR_RETURN(std::string url, CollectionURL(base_url, collection_id, "local-jupyter-access/"));
  // `url` is copied, not moved, because the refusal text at the end still quotes it.
  TV_ASSIGN_OR_RETURN(http::Request req, NewRequest("GET", url, token));
  TV_ASSIGN_OR_RETURN(Reply reply, SendWhole(ctx, req, "GET local Jupyter access", "read local Jupyter access"));
  if (reply.status == 403) {
    LocalJupyterAccessDecision refused;
    // All three conditions must hold for a 403 to count as an answer. A body that does not decode,
    // names something else or says enabled falls through to the gates below, which is also how a
    // terms refusal sent as 403 gets recognised.
    if (json::DecodeInto(reply.body, refused) && NamesCollection(refused, collection_id) && !refused.enabled) {
      return refused;
    }
  } else if (reply.status >= 200 && reply.status <= 299) {
    TV_ASSIGN_OR_RETURN(LocalJupyterAccessDecision d,
                        DecodeReply<LocalJupyterAccessDecision>("local Jupyter access", reply.body));
    // A 2xx has to grant access: a disabled decision is accepted only with a 403, so here it is an
    // error, as is a decision for another collection.
    if (!NamesCollection(d, collection_id) || !d.enabled) {
      return Fail(Error("invalid local Jupyter access decision"));
    }
    return d;
  }
  return Fail(gateOr(base_url, reply.status, reply.body, RefusalError("GET " + url, reply.status, reply.body)));
}

Result<NotebookTraceAccess> GetNotebookTraceAccess(const Context& ctx, std::string_view base_url,
                                                   std::string_view token, std::string_view collection_id,
                                                   std::string_view run_id, std::string_view operation) {
  auto url = CollectionURL(base_url, collection_id, "notebook-tracing-access/");
  // The errors are wrapped by hand here and after NewRequest because both need the same prefix,
  // which the plain return macro would not add.
  if (!url) return Fail(Wrap(url.error(), "build notebook trace access request"));
  *url += "?" + EncodeQuery({{"operation", std::string(operation)}, {"run_id", std::string(run_id)}});
  auto req = NewRequest("GET", std::move(*url), token);
  if (!req) return Fail(Wrap(req.error(), "build notebook trace access request"));
  TV_ASSIGN_OR_RETURN(Reply reply, SendWhole(ctx, *req, "GET notebook trace access", "read notebook trace access"));
  if (reply.status == 200) return DecodeReply<NotebookTraceAccess>("notebook trace access", reply.body);
  // Built before the gates run and used only if neither matches. A caller looking for this type
  // must therefore expect a policy error in its place on some 403 answers.
  Error refusal = Error::Make<NotebookTraceAccessHTTPError>(
      reply.status, RefusalError("GET notebook trace access", reply.status, reply.body));
  return Fail(gateOr(base_url, reply.status, reply.body, std::move(refusal)));
}

Result<CacheManifestPage> GetCacheManifestPage(const Context& ctx, std::string_view base_url, std::string_view token,
                                               std::string_view collection_id, int page_size, std::string_view cursor,
                                               std::string_view since) {
  TV_ASSIGN_OR_RETURN(std::string url, CollectionURL(base_url, collection_id, "cache-manifest/"));
  // Unset filters are left out, not sent empty: cursor "a", page_size 50 and an empty since yield
  // just the first two keys, and a page_size of 0 or less leaves the size to the server.
  std::vector<std::pair<std::string, std::string>> query;
  if (!cursor.empty()) query.emplace_back("cursor", std::string(cursor));
  if (page_size > 0) query.emplace_back("page_size", std::to_string(page_size));
  if (!since.empty()) query.emplace_back("since", std::string(since));
  return apiRequest<CacheManifestPage>(ctx, "GET", url + QueryString(query), token, std::nullopt);
}

Result<ManifestFetch> RedeemManifestHandle(const Context& ctx, std::string_view base_url, std::string_view token,
                                           std::string_view collection_id, std::string_view fetch_handle) {
  // The body is encoded first, so a handle that does not encode is reported ahead of a bad
  // collection id.
  TV_ASSIGN_OR_RETURN(std::string body, EncodeBody(FetchHandleBody{std::string(fetch_handle)}));
  TV_ASSIGN_OR_RETURN(std::string url, CollectionURL(base_url, collection_id, "cache-manifest/fetch/"));
  return apiRequest<ManifestFetch>(ctx, "POST", std::move(url), token, std::move(body));
}

Result<NotebookEnvironment> GetNotebookEnvironment(const Context& ctx, std::string_view base_url,
                                                   std::string_view token, std::string_view collection_id) {
  TV_ASSIGN_OR_RETURN(std::string url, CollectionURL(base_url, collection_id, "environment/"));
  TV_ASSIGN_OR_RETURN(http::Request req, NewRequest("GET", std::move(url), token));
  TV_ASSIGN_OR_RETURN(Reply reply, SendWhole(ctx, req, "GET environment", "read environment"));
  if (reply.status != 200) {
    return Fail(gateOr(base_url, reply.status, reply.body, RefusalError("GET environment", reply.status, reply.body)));
  }
  // Decoding has to come before the return, which moves the body out of the reply to become `raw`.
  TV_ASSIGN_OR_RETURN(EnvironmentBody decoded, DecodeReply<EnvironmentBody>("environment", reply.body));
  return NotebookEnvironment{std::move(reply.body), std::move(decoded.layers)};
}

}  // namespace tv::api
