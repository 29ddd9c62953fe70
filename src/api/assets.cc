/*
 * Turns operations on assets and their content versions into HTTP requests, and the replies into
 * records or errors. A call first escapes its ids and encodes its body, so a bad id or body ends
 * it before anything is sent. It then sends through CallDefault, except GetAsset, which uses the
 * retrying request path. Next it picks out the statuses that have a meaning of their own, passes
 * other refusals to Refused, and decodes the body last. The code keeps no state between calls.
 */
#include "api/assets.h"

#include <fmt/format.h>

#include "api/clients.h"
#include "api/errors.h"
#include "api/request.h"
#include "api/retry.h"
#include "core/codes.h"
#include "core/text.h"

namespace tv::api {

namespace {

// The first of `candidates` that is not blank, trimmed; "" when all are.
std::string firstNonBlank(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    // The trimmed view points into the caller's text, so the result is copied into a string of its
    // own. With candidates "  ", " a/b.txt " and "c" the result is "a/b.txt".
    std::string_view t = TrimSpace(c);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// The member `key` of `object`: an exact match, else the first that matches
// without regard to ASCII case (as the record reader matches keys).
nlohmann::json* Member(nlohmann::json& object, std::string_view key) {
  // The exact key is looked up first so that an object holding both "Files" and "files" gives the
  // latter. The returned pointer refers into the object, which lets the caller edit the value in
  // place, and it lasts only as long as that member does.
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto& [k, v] : object.items()) {
    if (EqualFoldASCII(k, key)) return &v;
  }
  return nullptr;
}

std::string AssetURL(std::string_view base_url, std::string_view asset_seg) {
  // The segment must already be escaped, since it is inserted as it is. The result ends in a
  // slash, so callers append "content/" without a leading one. A base URL that ends in a slash
  // would give "//api".
  return fmt::format("{}/api/assets/{}/", base_url, asset_seg);
}

// Builds and sends one request on the default client.
Result<Reply> CallDefault(const Context& ctx, std::string_view method, std::string url, std::string_view token,
                          std::optional<std::string> body, std::string_view label) {
  return Call(ctx, defaultClient(), method, std::move(url), token, std::move(body), label);
}

// The body of a content creation.
struct CreateContentBody {
  std::vector<ContentFile> files;
  // Left out of the JSON when empty, so a caller without an allocation passes "" and the server
  // sees no such key.
  std::string allocation_id;
};
TV_JSON_RECORD(CreateContentBody, TV_FIELD(files), TV_FIELD_OMITEMPTY(allocation_id));

// The answer to an asset read or update.
Result<AssetDetail> AssetAnswer(std::string_view base_url, std::string_view asset_id, const Reply& reply,
                                std::string_view label) {
  // Tested ahead of the general refusal, so a missing asset gives this short text and does not go
  // through Refused.
  if (reply.status == 404) return Fail(Errorf("asset {} not found", asset_id));
  if (reply.status != 200) {
    return Fail(Refused(base_url, reply, RefusalError(label, reply.status, reply.body)));
  }
  auto detail = DecodeAssetDetail(reply.body);
  if (!detail) return Fail(Wrap(detail.error(), "decode asset"));
  return detail;
}

// GET /api/assets/{asset}/content/ decoded as a list.
Result<std::vector<AssetContent>> ListContent(const Context& ctx, std::string_view base_url, std::string_view token,
                                              std::string_view asset_id, bool not_found_special) {
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("asset id", asset_id));
  TV_ASSIGN_OR_RETURN(Reply reply, CallDefault(ctx, "GET", AssetURL(base_url, seg) + "content/", token, std::nullopt,
                                               "GET asset content"));
  // With the flag off, a 404 falls through to the general refusal below and keeps its status and
  // body in the error. Only GetLatestAssetContent turns the flag on.
  if (not_found_special && reply.status == 404) return Fail(Errorf("asset {} not found", asset_id));
  if (reply.status != 200) {
    return Fail(Refused(base_url, reply, RefusalError("GET asset content", reply.status, reply.body)));
  }
  return DecodeReply<std::vector<AssetContent>>("asset content list", reply.body);
}

}  // namespace

std::string AssetCurrentContentFile::FilenameOrAlias() const { return firstNonBlank({filename, path, key, name}); }

std::string AssetCurrentContentFile::ContentTypeOrAlias() const {
  return firstNonBlank({content_type, contentType, mime_type, mimeType, mimetype});
}

Result<AssetDetail> DecodeAssetDetail(std::string_view text) {
  TV_ASSIGN_OR_RETURN(nlohmann::json doc, json::ParseAnyDepth(text));
  if (doc.is_object()) {
    // Both lookups follow the record reader's key matching, so a "Files" key that the final decode
    // would accept is repaired here too. A missing or differently typed member skips the repair
    // and leaves the verdict to the final decode.
    nlohmann::json* content = Member(doc, "current_content");
    nlohmann::json* files = content != nullptr && content->is_object() ? Member(*content, "files") : nullptr;
    if (files != nullptr && files->is_array()) {
      for (nlohmann::json& elem : *files) {
        // A trial decode: the record and its list of omitted fields are thrown away, and only
        // success or failure counts. The decode of the whole document below reads the elements
        // again.
        AssetCurrentContentFile file;
        std::vector<std::string> ignored;
        // Replacing the element instead of erasing it keeps the count and positions of the files.
        // For example, [{"filename":"a"}, 7] becomes [{"filename":"a"}, null], which reads as two
        // files, the second one empty.
        if (!json::DecodeValueAnyDepthInto(elem, file, ignored)) elem = nullptr;  // an empty element
      }
    }
  }
  AssetDetail detail;
  std::vector<std::string> left_out;
  // Must run after the repair loop, because one misfit file element would otherwise fail the whole
  // record.
  TV_RETURN_IF_ERROR(json::DecodeValueAnyDepthInto(doc, detail, left_out));
  constexpr std::string_view kRoot = "AssetDetail.";
  for (std::string& field : left_out) {
    // The reader's names carry the record name in front: "AssetDetail.metadata" loses its first 12
    // characters and becomes "metadata". A name without that prefix is kept whole.
    detail.left_out.push_back(field.starts_with(kRoot) ? field.substr(kRoot.size()) : std::move(field));
  }
  return detail;
}

Result<UpsertedAsset> UpsertAsset(const Context& ctx, std::string_view base_url, std::string_view token,
                                  const AssetMetadata& meta) {
  TV_ASSIGN_OR_RETURN(std::string body, EncodeBody(meta));
  TV_ASSIGN_OR_RETURN(Reply reply,
                      CallDefault(ctx, "POST", fmt::format("{}/api/assets/", base_url), token, body, "POST assets"));
  if (reply.status != 200 && reply.status != 201) {
    return Fail(Refused(base_url, reply, RefusalError("POST assets", reply.status, reply.body)));
  }
  TV_ASSIGN_OR_RETURN(Asset asset, DecodeReply<Asset>("asset", reply.body));
  // The status is the only sign of whether the asset is new, so it has to be carried out here; the
  // decoded body holds just the id.
  return UpsertedAsset{asset.id, reply.status == 201};
}

Result<AssetDetail> GetAsset(const Context& ctx, std::string_view base_url, std::string_view token,
                             std::string_view asset_id) {
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("asset id", asset_id));
  TV_ASSIGN_OR_RETURN(http::Request req, NewRequest("GET", AssetURL(base_url, seg), token));
  // A read can be repeated without changing anything on the server, which is what allows the
  // retrying path here. The calls that write do not use it.
  auto reply = doIdempotentRequest(ctx, req);
  if (!reply) return Fail(Wrap(reply.error(), "GET asset"));
  TV_ASSIGN_OR_RETURN(Reply whole, WholeSuccess(std::move(*reply), "GET asset"));
  return AssetAnswer(base_url, asset_id, whole, "GET asset");
}

Result<AssetDetail> PatchAsset(const Context& ctx, std::string_view base_url, std::string_view token,
                               std::string_view asset_id, const AssetPatch& patch) {
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("asset id", asset_id));
  TV_ASSIGN_OR_RETURN(std::string body, EncodeBody(patch));
  TV_ASSIGN_OR_RETURN(Reply reply, CallDefault(ctx, "PATCH", AssetURL(base_url, seg), token, body, "PATCH asset"));
  return AssetAnswer(base_url, asset_id, reply, "PATCH asset");
}

Status TrashAsset(const Context& ctx, std::string_view base_url, std::string_view token, std::string_view asset_id) {
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("asset id", asset_id));
  TV_ASSIGN_OR_RETURN(Reply reply,
                      CallDefault(ctx, "DELETE", AssetURL(base_url, seg), token, std::nullopt, "DELETE asset"));
  // Counting 404 as success makes the call repeatable: trashing an asset that an earlier attempt
  // already removed still returns Ok.
  if (reply.status == 204 || reply.status == 404) return Ok();
  return Fail(Refused(base_url, reply, RefusalError("DELETE asset", reply.status, reply.body)));
}

Result<AssetContent> CreateAssetContent(const Context& ctx, std::string_view base_url, std::string_view token,
                                        std::string_view asset_id, const std::vector<ContentFile>& files,
                                        std::string_view allocation_id) {
  TV_ASSIGN_OR_RETURN(std::string seg, PathSegment("asset id", asset_id));
  TV_ASSIGN_OR_RETURN(std::string body, EncodeBody(CreateContentBody{files, std::string(allocation_id)}));
  TV_ASSIGN_OR_RETURN(
      Reply reply, CallDefault(ctx, "POST", AssetURL(base_url, seg) + "content/", token, body, "POST asset content"));
  if (reply.status == 201) return DecodeReply<AssetContent>("asset content", reply.body);
  ErrorDetail refusal = DecodeErrorDetail(reply.body);
  // A body without a detail text is reported raw, so the error still shows what the server sent.
  std::string detail = refusal.detail.empty() ? reply.body : refusal.detail;
  // Both the status and the code must match; a 409 with another code is an ordinary refusal.
  // Moving the text away is fine because this branch returns, so the line below still finds it
  // intact.
  if (reply.status == 409 && refusal.code == codes::kQuotaExceeded) {
    return Fail(Error::Make<QuotaExceededError>(std::move(detail)));
  }
  return Fail(Refused(base_url, reply, RefusalError("POST asset content", reply.status, detail)));
}

Result<AssetContent> GetLatestAssetContent(const Context& ctx, std::string_view base_url, std::string_view token,
                                           std::string_view asset_id) {
  TV_ASSIGN_OR_RETURN(auto versions, ListContent(ctx, base_url, token, asset_id, true));
  // No dates are compared: "latest" rests on the server listing the newest version first. For
  // statuses "pending", "available", "available" the second entry is returned. An empty list ends
  // in the error below.
  for (AssetContent& v : versions) {
    if (v.status == "available") return std::move(v);
  }
  return Fail(Errorf("no available content for asset {}", asset_id));
}

Result<AssetContent> GetAssetContentByID(const Context& ctx, std::string_view base_url, std::string_view token,
                                         std::string_view asset_id, std::string_view content_id) {
  TV_ASSIGN_OR_RETURN(std::string aseg, PathSegment("asset id", asset_id));
  TV_ASSIGN_OR_RETURN(std::string cseg, PathSegment("content id", content_id));
  TV_ASSIGN_OR_RETURN(Reply reply, CallDefault(ctx, "GET", fmt::format("{}content/{}/", AssetURL(base_url, aseg), cseg),
                                               token, std::nullopt, "GET asset content"));
  // The status does not tell which of the two ids is unknown, so the message names both.
  if (reply.status == 404) return Fail(Errorf("content {} not found for asset {}", content_id, asset_id));
  if (reply.status != 200) {
    return Fail(Refused(base_url, reply, RefusalError("GET asset content", reply.status, reply.body)));
  }
  return DecodeReply<AssetContent>("asset content", reply.body);
}

Result<std::vector<AssetContent>> ListAssetContentVersions(const Context& ctx, std::string_view base_url,
                                                           std::string_view token, std::string_view asset_id) {
  return ListContent(ctx, base_url, token, asset_id, false);
}

Result<std::vector<std::string>> ListAssetContentIDs(const Context& ctx, std::string_view base_url,
                                                     std::string_view token, std::string_view asset_id) {
  // Versions of every status are included, unlike in GetLatestAssetContent. The ids can be moved
  // out because the list is local and dropped afterwards.
  TV_ASSIGN_OR_RETURN(auto versions, ListContent(ctx, base_url, token, asset_id, false));
  std::vector<std::string> ids;
  ids.reserve(versions.size());
  for (AssetContent& v : versions) ids.push_back(std::move(v.id));
  return ids;
}

Result<AssetContent> PromoteAssetContent(const Context& ctx, std::string_view base_url, std::string_view token,
                                         std::string_view asset_id, std::string_view content_id) {
  TV_ASSIGN_OR_RETURN(std::string aseg, PathSegment("asset id", asset_id));
  TV_ASSIGN_OR_RETURN(std::string cseg, PathSegment("content id", content_id));
  TV_ASSIGN_OR_RETURN(
      Reply reply, CallDefault(ctx, "POST", fmt::format("{}content/{}/promote/", AssetURL(base_url, aseg), cseg), token,
                               std::nullopt, "POST promote content"));
  // Only 200 counts as promoted. A 404 has no text of its own here and is reported as a general
  // refusal.
  if (reply.status != 200) {
    return Fail(Refused(base_url, reply, RefusalError("POST promote content", reply.status, reply.body)));
  }
  return DecodeReply<AssetContent>("promoted content", reply.body);
}

}  // namespace tv::api
