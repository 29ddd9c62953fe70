#include "ipc/search_requests.h"

#include "core/text.h"

namespace tv::ipc {

namespace {

constexpr std::string_view kLimitNegative = "limit must not be negative";

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

std::string_view CheckRequest(const SearchAssetsPayload& req) {
  if (Blank(req.q)) return "q is required";
  if (req.limit < 0) return kLimitNegative;
  return {};
}

std::string_view CheckRequest(const SearchQueryPayload& req) {
  if (req.query.empty()) return "query is required";
  if (req.limit < 0) return kLimitNegative;
  return {};
}

std::string_view CheckRequest(const ConsoleReadPayload& req) {
  return Blank(req.resource) ? "resource is required" : std::string_view();
}

std::string_view CheckRequest(const ConsoleWritePayload& req) {
  return Blank(req.action) ? "action is required" : std::string_view();
}

std::string_view CheckRequest(const ConsoleChatPayload& req) {
  return Blank(req.content) ? "content is required" : std::string_view();
}

std::string_view CheckRequest(const AssetSidebarReadPayload& req) {
  if (Blank(req.asset_id) || Blank(req.resource)) return "asset_id and resource are required";
  return {};
}

std::string_view CheckRequest(const AssetSidebarWritePayload& req) {
  if (Blank(req.asset_id) || Blank(req.action)) return "asset_id and action are required";
  return {};
}

std::string_view CheckRequest(const AssetPreviewBytesPayload& req) {
  if (Blank(req.asset_id) || Blank(req.kind)) return "asset_id and kind are required";
  return {};
}

}  // namespace tv::ipc
