/*
 * Turns a name from the console's fixed tables, with its ids, query values and body, into one HTTP
 * request, and judges the answer. Each entry point looks the name up first, checks the caller's
 * values, builds the URL from consoleBase and the row's path, and only then sends. Reads and
 * post-reads end in JudgeAnswer; side panels and most writes end in assetSidebarRequestWith;
 * projections and the AI search are handed to their own functions. A failure before an answer goes
 * through Refusal and so carries status 0. No state is kept between calls.
 */
#include "api/console.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "api/clients.h"
#include "api/console_base.h"
#include "api/policy.h"
#include "api/search.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"

namespace tv::api {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A failure before any answer arrived.
WithStatus<std::string> Refusal(Error err) { return {Fail(std::move(err)), 0}; }

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// URL processing resolves these two segments away, so "/a/../b" would arrive as "/b".
// Percent-encoding normally leaves dots as they are, which is why ids are tested for them in
// addition to being escaped.
bool IsDotSegment(std::string_view s) { return s == "." || s == ".."; }

// The first "/"-separated segment of `path` that is "." or "..", or "".
std::string DotSegmentOf(std::string_view path) {
  for (const std::string& seg : Split(path, "/")) {
    if (IsDotSegment(seg)) return seg;
  }
  return "";
}

// The caller's non-empty values of the listed names.
Pairs TakeQuery(const std::vector<std::string>& names, const ConsoleQuery& query) {
  // Walks the listed names rather than the caller's map, so a name the row does not list never
  // reaches the URL. An empty value counts as not given.
  Pairs out;
  for (const std::string& name : names) {
    auto it = query.find(name);
    if (it != query.end() && !it->second.empty()) out.emplace_back(name, it->second);
  }
  return out;
}

// The answer of a read or post-read once it has arrived: a successful one
// must be JSON and is returned as received, or as the normalised page of a
// paged search; another is the refusal under `label`.
WithStatus<std::string> JudgeAnswer(std::string_view server_url, Reply reply, bool success, bool paged,
                                    std::string_view name, const std::string& label) {
  const int status = reply.status;
  if (!success) return {Fail(Refused(server_url, reply, RefusalError(label, status, reply.body))), status};
  // The check only validates. The body is returned as text and not written out again, so key order
  // and number formatting stay as the platform sent them.
  if (!json::CheckAnyDepth(reply.body)) return {Fail(Errorf("decode {}: response was not JSON", name)), status};
  if (paged) return {searchPageResponse(reply.body, reply.headers), status};
  return {std::move(reply.body), status};
}

// These lists are matched by exact name. A table row whose answer needs the normalised page must
// be named here too, or its answer is passed on as received.
bool IsPagedRead(std::string_view name) { return name == "search.sample" || name == "collections.assets"; }
bool IsPagedPostRead(std::string_view name) { return name == "search.assets" || name == "search.collections"; }
bool IsProjectionRead(std::string_view name) {
  return name == "search.projection" || name == "search.projection.atlas";
}

}  // namespace

// One shared error object. ConsoleWrite attaches it as a cause, so a caller can recognise a
// refusal without comparing message text.
const Error& ErrConsoleWriteRefused() {
  static const Error e("refused by the console write allowlist");
  return e;
}

// Copies the template piece by piece, putting an escaped value in place of each "%s". With
// "/api/x/%s/y/" and the value "a", the slot is found at 7, "/api/x/" and "a" are appended, the
// position moves to 9, and the tail "/y/" follows after the loop. The values are checked before
// they are inserted and the finished path is checked again.
Result<std::string> buildResourcePath(std::string_view name, const std::vector<std::string>& values,
                                      const ConsoleResource& resource) {
  // The loop below indexes the parameters and the values with the same counter, so the two counts
  // must agree first.
  if (values.size() != resource.params.size()) {
    return Fail(Errorf("resource {} takes {} path parameter(s), got {}", name, resource.params.size(), values.size()));
  }
  // Nothing from the caller enters such a path, so the template is returned without the checks
  // below.
  if (resource.params.empty()) return resource.path;
  std::string path;
  size_t at = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const ConsoleParam& param = resource.params[i];
    const std::string& value = values[i];
    if (Blank(value)) return Fail(Errorf("resource {}: path parameter {} is empty", name, param.name));
    // An empty allowed list accepts any value. Otherwise the match is exact, including case, and
    // is made on the value before escaping.
    if (!param.allowed.empty() && std::find(param.allowed.begin(), param.allowed.end(), value) == param.allowed.end()) {
      return Fail(Errorf("resource {}: path parameter {} does not accept {}", name, param.name, Quote(value)));
    }
    if (IsDotSegment(value)) {
      return Fail(Errorf("resource {}: path parameter {} is the dot segment {}", name, param.name, Quote(value)));
    }
    // The search runs over the template from behind the previous slot, never over the path being
    // built, so a "%s" inside a value is not taken for a slot. It relies on the table holding one
    // "%s" per parameter, in parameter order.
    const size_t slot = resource.path.find("%s", at);
    path.append(resource.path, at, slot - at);
    path += PathEscape(value);
    at = slot + 2;
  }
  path.append(resource.path, at);
  // A second guard behind the escaping: "/api/x/%s/" has four slashes, and a value "a/b" inserted
  // with its slash intact would make five.
  if (std::count(path.begin(), path.end(), '/') != std::count(resource.path.begin(), resource.path.end(), '/')) {
    return Fail(Errorf("resource {}: a path parameter added a path segment", name));
  }
  // The ".." test covers the whole string, so a value such as "a..b" that keeps its dots is
  // refused too, although it is no dot segment.
  if (!path.starts_with("/api/") || path.find("://") != std::string::npos || path.find("..") != std::string::npos) {
    return Fail(Errorf("resource {}: built path {} left the console API", name, Quote(path)));
  }
  // Any ".." has been refused just above, so what this can still find is a lone "." segment.
  if (std::string dot = DotSegmentOf(path); !dot.empty()) {
    return Fail(Errorf("resource {}: built path {} contains the dot segment {}", name, Quote(path), Quote(dot)));
  }
  return path;
}

WithStatus<std::string> ConsoleRead(const Context& ctx, std::string_view server_url, std::string_view token,
                                    std::string_view name, const std::vector<std::string>& values,
                                    const ConsoleQuery& query) {
  const auto& table = consoleReadResources();
  auto row = table.find(name);
  if (row == table.end()) return Refusal(Errorf("unknown console resource: {}", name));
  auto path = buildResourcePath(name, values, row->second);
  if (!path) return Refusal(path.error());
  const Pairs taken = TakeQuery(row->second.query, query);
  auto base = consoleBase(server_url);
  if (!base) return Refusal(base.error());
  std::string url = *base + *path + QueryString(taken);
  // The projection reader gets the finished URL and sends the request itself. The URL is moved
  // away here, so this branch must return.
  if (IsProjectionRead(name)) {
    return searchProjectionRead(ctx, std::move(url), server_url, token, name == "search.projection.atlas");
  }
  auto req = NewRequest("GET", std::move(url), token);
  if (!req) return Refusal(req.error());
  const std::string label = fmt::format("GET {}", name);
  auto reply = Send(ctx, defaultClient(), *req, label);
  if (!reply) return Refusal(reply.error());
  // Worked out before the call, because the reply is moved into JudgeAnswer's parameter and C++
  // does not fix the order in which arguments are evaluated.
  const bool success = reply->status >= 200 && reply->status <= 299;
  return JudgeAnswer(server_url, std::move(*reply), success, IsPagedRead(name), name, label);
}

WithStatus<std::string> ConsolePostRead(const Context& ctx, std::string_view server_url, std::string_view token,
                                        std::string_view name, std::string_view body) {
  const auto& table = consolePostReadPaths();
  auto row = table.find(name);
  if (row == table.end()) return Refusal(Errorf("unknown console post-read: {}", name));
  std::string send = body.empty() ? std::string("{}") : std::string(body);
  // The parsed document is dropped; it only proves that the text is JSON. An unpaged post-read
  // sends the caller's text unchanged.
  if (!json::Parse(send)) return Refusal(Errorf("resource {}: body was not valid JSON", name));
  auto base = consoleBase(server_url);
  if (!base) return Refusal(base.error());
  std::string url = *base + row->second;
  const bool paged = IsPagedPostRead(name);
  // Must run before NewRequest, which takes both the URL and the body: the rewrite extends the one
  // and replaces the other.
  if (paged) {
    auto rewritten = searchPageRequest(send);
    if (!rewritten) return Refusal(rewritten.error());
    url += rewritten->query;
    send = std::move(rewritten->body);
  }
  auto req = NewRequest("POST", std::move(url), token, std::move(send));
  if (!req) return Refusal(req.error());
  const std::string label = fmt::format("POST {}", name);
  auto reply = Send(ctx, paged ? noRedirectClient() : defaultClient(), *req, label);
  if (!reply) return Refusal(reply.error());
  const int status = reply->status;
  // Narrower than the 2xx range of ConsoleRead: a 201 or 204 is turned into a refusal here, and so
  // is a 202 for any name but the plan.
  const bool success = status == 200 || (status == 202 && name == "advanced_search.plan");
  return JudgeAnswer(server_url, std::move(*reply), success, paged, name, label);
}

WithStatus<std::string> ConsoleWrite(const Context& ctx, std::string_view server_url, std::string_view token,
                                     std::string_view action, std::string_view object_id, std::string_view related_id,
                                     std::string_view body) {
  // Puts the allowlist text in parentheses after the reason, as in "unknown console write action:
  // x (refused by the console write allowlist)", and keeps the shared error as the cause.
  auto refuse = [&](std::string text) {
    return Refusal(
        WithCause(fmt::format("{} ({})", text, ErrConsoleWriteRefused().Message()), ErrConsoleWriteRefused()));
  };
  const auto& table = consoleWriteSpecs();
  auto row = table.find(action);
  if (row == table.end()) return refuse(fmt::format("unknown console write action: {}", action));
  const ConsoleWriteSpec& spec = row->second;
  // Checked in both directions: an id the action takes must be usable, and one it does not take
  // must be blank, so a misplaced id is reported instead of being silently dropped.
  if (declaresObjectID(spec)) {
    if (Blank(object_id)) return refuse(fmt::format("console write action {} requires an object id", action));
    // Surrounding white space is refused rather than trimmed, so the id sent is exactly the id the
    // caller named.
    if (TrimSpace(object_id) != object_id) {
      return refuse(fmt::format("console write action {}: object id has leading or trailing whitespace", action));
    }
    if (IsDotSegment(object_id)) {
      return refuse(fmt::format("console write action {}: object id is the dot segment {}", action, Quote(object_id)));
    }
  } else if (!Blank(object_id)) {
    return refuse(fmt::format("console write action {} addresses no object", action));
  }
  // Unlike the object id, the related id is not tested for "." and ".." here; one that becomes a
  // path segment is caught in the built path below.
  if (declaresRelatedID(spec)) {
    if (Blank(related_id)) return refuse(fmt::format("console write action {} requires a related id", action));
    if (TrimSpace(related_id) != related_id) {
      return refuse(fmt::format("console write action {}: related id has leading or trailing whitespace", action));
    }
  } else if (!Blank(related_id)) {
    return refuse(fmt::format("console write action {} takes no related id", action));
  }
  auto checked = validateDeclaredBody("console write action", action, body, spec.allowedFields);
  if (!checked) {
    // Keeps both causes, so the caller can recognise the body error itself as well as the
    // allowlist refusal.
    return Refusal(WithCauses(fmt::format("{} ({})", checked.error().Message(), ErrConsoleWriteRefused().Message()),
                              checked.error(), ErrConsoleWriteRefused()));
  }
  auto base = consoleBase(server_url);
  if (!base) return Refusal(base.error());
  // A builder leaves out an id its action does not take.
  const std::string path = spec.path({PathEscape(object_id), PathEscape(related_id)});
  // Looks at the finished path, so it covers whatever the builder made of both ids.
  if (!DotSegmentOf(path).empty()) {
    return refuse(fmt::format("console write action {}: object id built a dot segment", action));
  }
  std::string url = *base + path;
  // Branches off only after all the checks, so the AI search obeys the same rules on ids and body
  // as the other writes.
  if (action == "search.ai") return searchAiRequest(ctx, std::move(url), server_url, token, *checked);
  // HTTP clients commonly turn a redirected POST into a GET without its body, so a write must not
  // follow a redirect. The body sent is the one validateDeclaredBody returned.
  return assetSidebarRequestWith(ctx, noRedirectClient(), server_url, token, spec.method, std::move(url), action,
                                 *checked, spec.prefer);
}

// Only DELETE asks this. "{}" and "null" give false; "[]" and the broken text "{" give true, so
// odd input is sent on and not silently discarded.
bool bodyCarriesFields(std::string_view body) {
  if (body.empty()) return false;
  auto doc = json::Parse(body);
  if (!doc) return true;
  if (doc->is_null()) return false;
  if (!doc->is_object()) return true;
  return !doc->empty();
}

WithStatus<std::string> assetSidebarRequestWith(const Context& ctx, const http::Client& client,
                                                std::string_view server_url, std::string_view token,
                                                std::string_view method, std::string url, std::string_view name,
                                                std::string_view body, std::string_view prefer) {
  bool send_body = method != "GET";
  if (method == "DELETE") send_body = bodyCarriesFields(body);
  // Checked before the URL is moved into the request, so a malformed one fails as a build error
  // with status 0.
  if (auto why = URLProblem(url)) return Refusal(Errorf("build {} request: {}", name, *why));
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  if (send_body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::string(body);
  }
  if (!prefer.empty()) req.headers.Set("Prefer", std::string(prefer));
  const std::string label = fmt::format("{} {}", method, name);
  auto reply = Send(ctx, client, req, label);
  if (!reply) return Refusal(reply.error());
  const int status = reply->status;
  if (status >= 200 && status <= 299) {
    // An answer without a body, such as a 204, becomes "null", so a successful result is always
    // JSON text.
    if (reply->body.empty()) return {std::string("null"), status};
    if (!json::CheckAnyDepth(reply->body)) return {Fail(Errorf("decode {}: response was not JSON", name)), status};
    return {std::move(reply->body), status};
  }
  return {Fail(Refused(server_url, *reply, RefusalError(label, status, reply->body))), status};
}

WithStatus<std::string> assetSidebarRequest(const Context& ctx, std::string_view server_url, std::string_view token,
                                            std::string_view method, std::string url, std::string_view name,
                                            std::string_view body) {
  return assetSidebarRequestWith(ctx, defaultClient(), server_url, token, method, std::move(url), name, body, "");
}

// Both ids are escaped whether or not the row uses them; an unused related id is passed as an
// empty string.
std::string assetSidebarWritePath(const AssetSidebarWriteSpec& spec, std::string_view asset_id,
                                  std::string_view related_id) {
  return spec.path(PathEscape(asset_id), PathEscape(related_id));
}

WithStatus<std::string> AssetSidebarRead(const Context& ctx, std::string_view server_url, std::string_view token,
                                         std::string_view asset_id, const ConsoleQuery& query,
                                         std::string_view resource) {
  const auto& table = assetSidebarReadSpecs();
  auto row = table.find(resource);
  if (row == table.end()) return Refusal(Errorf("unknown asset sidebar resource: {}", resource));
  if (IsDotSegment(asset_id)) {
    return Refusal(Errorf("asset sidebar resource {}: asset id is the dot segment {}", resource, Quote(asset_id)));
  }
  auto base = consoleBase(server_url);
  if (!base) return Refusal(base.error());
  // A map, so the fixed values set below replace the caller's under the same name instead of
  // adding a second one, and the names come out sorted.
  std::map<std::string, std::string> values;
  for (auto& [k, v] : TakeQuery(row->second.query, query)) values[k] = v;
  // Set after the caller's values so that these win: a page_size of "50" for
  // "compute_capabilities" still goes out as "1". The scope_id takes the id without PathEscape,
  // which is meant for path segments.
  if (resource == "processing") {
    values["scope_type"] = "asset";
    values["scope_id"] = std::string(asset_id);
  } else if (resource == "compute_capabilities") {
    values["page_size"] = "1";
  }
  std::string url = *base + row->second.path(PathEscape(asset_id)) + QueryString(Pairs(values.begin(), values.end()));
  return assetSidebarRequest(ctx, server_url, token, "GET", std::move(url), resource, "");
}

WithStatus<std::string> AssetSidebarWrite(const Context& ctx, std::string_view server_url, std::string_view token,
                                          std::string_view asset_id, std::string_view action,
                                          std::string_view related_id, std::string_view body) {
  const auto& table = assetSidebarWriteSpecs();
  auto row = table.find(action);
  if (row == table.end()) return Refusal(Errorf("unknown asset sidebar action: {}", action));
  const AssetSidebarWriteSpec& spec = row->second;
  if (spec.needsRelated && Blank(related_id)) {
    return Refusal(Errorf("asset sidebar action {} requires related_id", action));
  }
  // A needed related id travels in the path unless the row names a query key for it. The dot test
  // applies only to the path case, since dots have no special meaning in a query value.
  const bool related_in_path = spec.needsRelated && spec.relatedQuery.empty();
  if (IsDotSegment(asset_id) || (related_in_path && IsDotSegment(related_id))) {
    return Refusal(Errorf("asset sidebar action {}: an id is a dot segment", action));
  }
  auto checked = validateDeclaredBody("asset sidebar action", action, body, spec.allowedFields);
  if (!checked) return Refusal(checked.error());
  auto base = consoleBase(server_url);
  if (!base) return Refusal(base.error());
  // A related id meant for the query is passed to the path builder as empty, so it cannot turn up
  // in both places.
  std::string url = *base + assetSidebarWritePath(spec, asset_id, related_in_path ? related_id : "");
  if (!spec.relatedQuery.empty()) url += QueryString({{spec.relatedQuery, std::string(related_id)}});
  return assetSidebarRequestWith(ctx, noRedirectClient(), server_url, token, spec.method, std::move(url), action,
                                 *checked, "");
}

}  // namespace tv::api
