/*
 * Carries out the catalogue calls as one sequence: build the URL, send on the default client,
 * check the status, decode the body. Plain reads go through Get and expect 200, while the two
 * creating calls encode a body record and expect 201. The identity calls stand apart: GetMe judges
 * the status itself, and FetchEmail streams the body through a FirstValueScanner so that it can
 * stop at the end of the first JSON value.
 */
#include "api/catalogue.h"

#include <fmt/format.h>

#include "api/clients.h"
#include "api/errors.h"
#include "api/request.h"
#include "core/encoding.h"

namespace tv::api {

namespace {

std::string MeURL(std::string_view base_url) { return fmt::format("{}/api/me/", base_url); }

// The one key FetchEmail reads.
struct EmailOnly {
  std::string email;
};
TV_JSON_RECORD(EmailOnly, TV_FIELD(email));

struct CreateProjectBody {
  std::string description;
  std::string name;
};
TV_JSON_RECORD(CreateProjectBody, TV_FIELD(description), TV_FIELD(name));

// Keys in sorted order, as the server's examples write them.
struct CreateCollectionBody {
  std::string alias;
  std::string description;
  std::string license;
  std::string owner_id;
  std::string owner_type;
  std::string parent_id;
  std::string title;
};
TV_JSON_RECORD(CreateCollectionBody, TV_FIELD(alias), TV_FIELD(description), TV_FIELD(license), TV_FIELD(owner_id),
               TV_FIELD(owner_type), TV_FIELD_OMITEMPTY(parent_id), TV_FIELD(title));

// A GET on the default client, examined the usual way.
template <class T>
Result<T> Get(const Context& ctx, std::string_view base_url, std::string_view token, std::string url,
              std::string_view label, std::string_view what) {
  // A transport failure returns here, so the examination below only sees answers that arrived.
  TV_ASSIGN_OR_RETURN(Reply reply, Call(ctx, defaultClient(), "GET", std::move(url), token, std::nullopt, label));
  return DecodeAnswer<T>(base_url, reply, 200, label, what);
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

namespace internal {

// A state machine kept in members, so a string, an escape or a nesting level may span chunks.
// Brackets inside strings are not counted. For {"a":"}"} fed as 6 and then 3 bytes, the first
// chunk ends with in_string_ set at depth 1, the } opening the second is skipped as string
// content, and the last } gives end_ = 6 + 2 + 1 = 9.
bool FirstValueScanner::Feed(std::string_view chunk) {
  for (size_t i = 0; i < chunk.size() && !done_; ++i) {
    const char c = chunk[i];
    // The offset in the whole text, since `i` restarts with each chunk; seen_ moves on only after
    // the loop.
    const size_t at = seen_ + i;
    if (!started_) {
      if (IsJSONSpace(c)) continue;
      started_ = true;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        in_string_ = true;
      } else {
        // Any other first byte counts as a scalar, even one that no JSON value starts with;
        // rejecting it is left to the parser.
        scalar_ = true;
      }
      continue;
    }
    if (in_string_) {
      // The byte after a backslash is passed over unexamined, so an escaped quote does not close
      // the string.
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        // At depth 0 the string is itself the whole value; deeper down, its closing quote only
        // returns to scanning the container.
        if (depth_ == 0) {
          done_ = true;
          end_ = at + 1;
        }
      }
      continue;
    }
    if (scalar_) {
      // A number or literal ends at the first byte that cannot continue it.
      if (IsJSONSpace(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"') {
        done_ = true;
        // The terminating byte is not part of a scalar, so "42 " ends at 2, whereas a closing
        // quote or bracket is included with at + 1. A scalar that runs to the end of the text
        // never sets done_.
        end_ = at;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      // Only the depth is tracked, not which bracket opened it, so [} also counts as complete and
      // is left for the parser to refuse.
      if (--depth_ == 0) {
        done_ = true;
        end_ = at + 1;
      }
    }
  }
  seen_ += chunk.size();
  return done_;
}

}  // namespace internal

Result<Me> GetMe(const Context& ctx, std::string_view base_url, std::string_view token) {
  TV_ASSIGN_OR_RETURN(Reply reply, Call(ctx, defaultClient(), "GET", MeURL(base_url), token, std::nullopt, "GET me"));
  if (reply.status != 200) return Fail(Error::Make<HTTPStatusError>("GET me", reply.status, reply.body));
  return DecodeReply<Me>("me", reply.body);
}

Result<std::string> FetchEmail(const Context& ctx, std::string_view base_url, std::string_view token) {
  TV_ASSIGN_OR_RETURN(http::Request req, NewRequest("GET", MeURL(base_url), token));
  std::string body;
  internal::FirstValueScanner scanner;
  auto sink = [&](std::string_view chunk) {
    // Appending before scanning keeps end() within body.size(), which the resize below relies on.
    body.append(chunk);
    return !scanner.Feed(chunk);  // the rest of the body is not read
  };
  auto head = defaultClient().DoStream(ctx, req, nullptr, sink);
  // Reading stops without a failure once the first value is whole; a body
  // that broke off before that never held it.
  if (!head) return Fail(Wrap(head.error(), "GET me"));
  // The chunk that completes the value may carry more bytes: {"email":"a"} followed by other text
  // is cut to 13 bytes. When the scanner is not done, as for an empty body or a bare number with
  // nothing after it, the whole body goes to the decoder.
  if (scanner.done()) body.resize(scanner.end());
  TV_ASSIGN_OR_RETURN(EmailOnly me, DecodeReply<EmailOnly>("me", body));
  return me.email;
}

Result<std::vector<Project>> GetProjects(const Context& ctx, std::string_view base_url, std::string_view token) {
  return Get<std::vector<Project>>(ctx, base_url, token, fmt::format("{}/api/projects/", base_url), "GET projects",
                                   "projects");
}

Result<std::vector<Collection>> GetCollections(const Context& ctx, std::string_view base_url, std::string_view token) {
  return Get<std::vector<Collection>>(ctx, base_url, token, fmt::format("{}/api/collections/", base_url),
                                      "GET collections", "collections");
}

Result<Project> CreateProject(const Context& ctx, std::string_view base_url, std::string_view token,
                              std::string_view name, std::string_view description) {
  // The initializer follows the record's field order, description before name, the reverse of this
  // function's parameters. Both are strings, so swapping them would still compile.
  TV_ASSIGN_OR_RETURN(std::string body, EncodeBody(CreateProjectBody{std::string(description), std::string(name)}));
  TV_ASSIGN_OR_RETURN(Reply reply, Call(ctx, defaultClient(), "POST", fmt::format("{}/api/projects/", base_url), token,
                                        std::move(body), "POST projects"));
  return DecodeAnswer<Project>(base_url, reply, 201, "POST projects", "project");
}

Result<Collection> CreateCollection(const Context& ctx, std::string_view base_url, std::string_view token,
                                    std::string_view title, std::string_view owner_type, std::string_view owner_id,
                                    std::string_view parent_id) {
  CreateCollectionBody fields;
  fields.owner_id = std::string(owner_id);
  fields.owner_type = std::string(owner_type);
  fields.parent_id = std::string(parent_id);
  fields.title = std::string(title);
  TV_ASSIGN_OR_RETURN(std::string body, EncodeBody(fields));
  TV_ASSIGN_OR_RETURN(Reply reply, Call(ctx, defaultClient(), "POST", fmt::format("{}/api/collections/", base_url),
                                        token, std::move(body), "POST collections"));
  return DecodeAnswer<Collection>(base_url, reply, 201, "POST collections", "collection");
}

Result<std::vector<Collection>> ListCollectionEdges(const Context& ctx, std::string_view base_url,
                                                    std::string_view token, std::string_view collection_id) {
  // An id that PathSegment refuses fails here, before anything is sent.
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("collection id", collection_id));
  TV_ASSIGN_OR_RETURN(
      Reply reply, Call(ctx, defaultClient(), "GET", fmt::format("{}/api/collections/{}/edges/", base_url, seg), token,
                        std::nullopt, "GET collection edges"));
  // Must come before DecodeAnswer, which accepts only 200 and would not give this message. The
  // text shows the caller's id, not the path form in `seg`.
  if (reply.status == 404) return Fail(Errorf("collection {} not found", collection_id));
  return DecodeAnswer<std::vector<Collection>>(base_url, reply, 200, "GET collection edges", "collection edges");
}

Result<std::vector<AllocationSummary>> ListProjectAllocations(const Context& ctx, std::string_view base_url,
                                                              std::string_view token, std::string_view project_id) {
  // The id sits in the query here, not in the path, so it is query-escaped; a & in it would
  // otherwise begin another parameter.
  return Get<std::vector<AllocationSummary>>(
      ctx, base_url, token,
      fmt::format("{}/api/allocations/?owner_type=project&owner_id={}", base_url, QueryEscape(project_id)),
      "GET allocations", "allocations");
}

}  // namespace tv::api
