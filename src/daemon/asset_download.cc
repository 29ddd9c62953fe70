// The console's downloads: one asset's content, or every asset of a
// collection tree, into a local directory through the transfer manager.

#include "daemon/asset_download.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/assets.h"
#include "api/catalogue.h"
#include "api/listings.h"
#include "api/transfers.h"
#include "core/codes.h"
#include "core/confined.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/local_path.h"
#include "core/log.h"
#include "core/text.h"
#include "daemon/asset_executor.h"
#include "daemon/credentials.h"
#include "safepath/safepath.h"

namespace tv::daemon {

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD
// NUL as well: no system stores it, and a path holding one would be cut
// short at the system call and name another file.
constexpr std::string_view kDirNameForbidden{"\"*/:<>?\\|\0", 10};

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it
// does not start with one.
size_t utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The prefix every path strictly inside the absolute, clean `dir` starts with.
std::string insidePrefix(std::string_view dir) {
  std::string prefix(dir);
  if (!prefix.ends_with('/')) prefix += '/';
  return prefix;
}

// The cleaned form of the absolute path `p`.
std::string cleanAbsolute(const std::filesystem::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

Result<std::string> absoluteClean(std::string_view path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Error::Make<PathError>("getwd", "", ec.value()));
    p = cwd / p;
  }
  return cleanAbsolute(p);
}

Result<std::vector<ipc::DownloadedFile>> downloadTargets(std::string_view dest,
                                                         const std::vector<api::FileEntry>& files) {
  const std::string prefix = insidePrefix(dest);
  std::vector<ipc::DownloadedFile> out;
  out.reserve(files.size());
  std::unordered_map<std::string, const std::string*> seen;  // collision key -> earlier name
  for (const api::FileEntry& f : files) {
    if (safepath::Unsafe(f.filename)) return Fail(Errorf("filename {} escapes dest_dir", Quote(f.filename)));
    if (InProgramDir(f.filename)) {
      return Fail(
          Errorf("filename {} lies in the program's own directory {} of dest_dir", Quote(f.filename), kProgramDir));
    }
    if (std::string why = safepath::UnrepresentableOn(kHostOS, f.filename); !why.empty()) {
      return Fail(Errorf("filename {} cannot be stored on this system: {}", Quote(f.filename), why));
    }
    auto [it, fresh] = seen.emplace(safepath::CollisionKeyOn(kHostOS, f.filename), &f.filename);
    if (!fresh) {
      return Fail(
          Errorf("filenames {} and {} resolve to the same destination on this system; downloading both would "
                 "silently overwrite one",
                 Quote(*it->second), Quote(f.filename)));
    }
    std::string local = cleanAbsolute(std::filesystem::path(dest) / f.filename);
    if (!local.starts_with(prefix)) return Fail(Errorf("filename {} escapes dest_dir", Quote(f.filename)));
    out.push_back({f.filename, f.size, std::move(local)});
  }
  return out;
}

std::string sanitizeDirName(std::string_view title) {
  std::string mapped;
  mapped.reserve(title.size());
  while (!title.empty()) {
    size_t n = utf8SequenceLength(title);
    if (n == 0) {
      mapped += kReplacementChar;
      title.remove_prefix(1);
      continue;
    }
    if (n == 1 && kDirNameForbidden.find(title[0]) != std::string_view::npos) {
      mapped += '_';
    } else {
      mapped.append(title.substr(0, n));
    }
    title.remove_prefix(n);
  }
  std::string name(TrimSpace(mapped));
  if (name.empty()) return "unnamed";
  if (name.find_first_not_of(". ") == std::string::npos) return std::string(name.size(), '_');
  for (size_t i = name.size(); i > 0 && name[i - 1] == '.'; --i) name[i - 1] = '_';
  if (safepath::ReservedDeviceName(name)) name.insert(0, "_");
  return name;
}

bool underDir(std::string_view base, std::string_view target) {
  auto b = absoluteClean(base);
  auto t = absoluteClean(target);
  if (!b || !t) return false;
  return t->starts_with(insidePrefix(*b));
}

namespace {

// The bytes of `record` written, its numbers at their widest.
Result<size_t> widestSize(ipc::AssetDownloadAcceptedPayload record) {
  record.total_bytes = std::numeric_limits<int64_t>::min();
  record.chunk_count = std::numeric_limits<int64_t>::min();
  auto text = json::Encode(record);
  if (!text) return Fail(Wrap(text.error(), "encode the download's acceptance"));
  return text->size();
}

// The refusal of a reply that would not fit its frame.
Error beyondReply(std::string text) {
  Error coded = Coded(codes::kInvalidInput, text);
  return WithCause(std::move(text), std::move(coded));
}

}  // namespace

// What one collection download has done so far.
struct APIAssetExecutor::DownloadWalk {
  // An asset to download, with the index of its collection's directory in
  // `dirs` and the bytes its id takes in the reply's `failed_assets`.
  struct Planned {
    std::string asset_id;
    size_t dir = 0;
    size_t listed = 0;
  };

  std::string root;                         // the request's dest_dir, absolute and clean: every file's destination
  std::string group;                        // the request's own id: its transfers are one group (StartRequest::group)
  std::unordered_set<std::string> visited;  // collection ids already walked
  std::unordered_set<std::string> claimed;  // collision keys of the local paths started transfers write
  // Every asset of the tree in the order they start: the whole tree is
  // listed before the first start.
  std::vector<std::string> dirs;
  std::vector<Planned> planned;
  std::vector<ipc::AssetDownloadAcceptedPayload> transfers;
  std::vector<std::string> failed_assets;
  // The bytes the reply may take (0: no bound) and those it takes so far,
  // the room kept for the assets still to start included.
  size_t room = 0;
  size_t used = 0;

  // The bytes left for the records still to come; SIZE_MAX without a bound.
  size_t left() const { return room == 0 ? std::numeric_limits<size_t>::max() : room - std::min(room, used); }

  // Adds `asset_id` to the plan, to be downloaded into dirs[dir], and keeps
  // the room to name it as not started; fails, before anything starts, when
  // the ids of the plan would pass the reply's room.
  Status plan(std::string asset_id, size_t dir) {
    size_t listed = 0;
    if (room != 0) {
      auto id = json::Encode(asset_id);
      if (!id) return Fail(Wrap(id.error(), "encode collection download reply"));
      listed = id->size() + 1;  // and a comma
      if (listed > left()) {
        return Fail(beyondReply(fmt::format(
            "the reply cannot name the assets of the collection in one frame: the ids of its first {} take more "
            "than the {} bytes of room; nothing was started; download the collection in parts",
            planned.size() + 1, room)));
      }
      used += listed;
    }
    planned.push_back({std::move(asset_id), dir, listed});
    return Ok();
  }
};

Result<ipc::AssetDownloadAcceptedPayload> APIAssetExecutor::Download(const Context& ctx,
                                                                     const ipc::AssetDownloadPayload& req,
                                                                     const ipc::AssetDownloadHook& hook) {
  return downloadAsset(ctx, req, hook, nullptr);
}

Result<ipc::AssetDownloadAcceptedPayload> APIAssetExecutor::downloadAsset(const Context& ctx,
                                                                          const ipc::AssetDownloadPayload& req,
                                                                          const ipc::AssetDownloadHook& hook,
                                                                          DownloadWalk* walk) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  Result<api::AssetContent> content =
      req.content_id.empty()
          ? api::GetLatestAssetContent(ctx, creds.server_url, creds.access_token, req.asset_id)
          : api::GetAssetContentByID(ctx, creds.server_url, creds.access_token, req.asset_id, req.content_id);
  if (!content) return Fail(Wrap(content.error(), req.content_id.empty() ? "get latest content" : "get asset content"));
  auto session = api::InitiateDownload(ctx, creds.server_url, creds.access_token, content->id);
  if (!session) return Fail(Wrap(session.error(), "initiate download"));
  auto dest = absoluteClean(req.dest_dir);
  if (!dest) return Fail(Wrap(dest.error(), "resolve dest_dir"));
  TV_ASSIGN_OR_RETURN(std::vector<ipc::DownloadedFile> files, downloadTargets(*dest, session->files));

  std::vector<std::string> keys;
  if (walk != nullptr) {
    for (const ipc::DownloadedFile& f : files) {
      std::string key = safepath::CollisionKeyOn(kHostOS, f.local_path);
      if (walk->claimed.contains(key)) {
        return Fail(Errorf("local path {} is written by an earlier download of this collection", Quote(f.local_path)));
      }
      keys.push_back(std::move(key));
    }
  }

  // The acceptance lists every file: one that its reply could not carry is
  // refused here, before anything starts, rather than started unanswered.
  TV_ASSIGN_OR_RETURN(const size_t acceptance,
                      widestSize({session->transfer_id, req.asset_id, content->id, 0, 0, files}));
  const size_t room = walk != nullptr ? walk->left() : (req.reply_room != 0 ? req.reply_room : SIZE_MAX);
  if (acceptance >= room) {
    return Fail(beyondReply(fmt::format(
        "the download's acceptance lists {} files in {} bytes, more than the {} bytes left for it in one reply; "
        "nothing was started",
        files.size(), acceptance, room)));
  }

  // The worker opens only the root by its path: a collection's title
  // directories below it are reached beneath its handle like the names are.
  const std::string& root = walk != nullptr ? walk->root : *dest;
  ipc::TransferStartPayload start = sessionTransferStart(*session);
  for (const ipc::DownloadedFile& f : files) start.files.push_back({f.local_path, f.size, f.filename, root});
  start.chunk_size_mb = req.chunk_size_mb != 0 ? req.chunk_size_mb : kDefaultChunkSizeMB;
  if (walk != nullptr) start.group = walk->group;

  // Registered before the start, so that no event of the transfer can
  // overtake the registration; a start that fails takes it back.
  ipc::AssetRegistration registration;
  if (hook) registration = hook(session->transfer_id, req.asset_id, content->id, req.dest_dir);
  auto accepted = manager_->Start(ctx, std::move(start));
  if (!accepted) return Fail(Wrap(accepted.error(), "start transfer"));
  registration.Keep();
  if (walk != nullptr) {
    for (std::string& key : keys) walk->claimed.insert(std::move(key));
    walk->used += acceptance + 1;
  }
  return ipc::AssetDownloadAcceptedPayload{accepted->transfer_id, req.asset_id,          content->id,
                                           accepted->total_bytes, accepted->chunk_count, std::move(files)};
}

Result<ipc::CollectionDownloadQueuedPayload> APIAssetExecutor::CollectionDownload(
    const Context& ctx, const ipc::CollectionDownloadPayload& req, const ipc::CollectionDownloadHook& hook) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  const int64_t chunk = req.chunk_size_mb != 0 ? req.chunk_size_mb : kDefaultChunkSizeMB;
  DownloadWalk walk;
  TV_ASSIGN_OR_RETURN(walk.root, absoluteClean(req.dest_dir));
  walk.group = NewUUID();
  ipc::CollectionDownloadQueuedPayload reply;
  reply.collection_id = req.collection_id;
  if (req.reply_room != 0) {
    // The reply without records, its count at its widest, and the brackets and key of both lists.
    reply.asset_count = std::numeric_limits<int64_t>::min();
    auto bare = json::Encode(reply);
    if (!bare) return Fail(Wrap(bare.error(), "encode collection download reply"));
    walk.room = req.reply_room;
    walk.used = bare->size() + 32;
  }
  TV_RETURN_IF_ERROR(
      collectDownloads(ctx, creds.server_url, creds.access_token, req.collection_id, req.dest_dir, walk));

  // Each asset keeps the room to be named as not started (DownloadWalk::plan)
  // until its own start is tried, so that whatever starts, the reply names
  // every asset of the tree and fits its frame.
  for (const DownloadWalk::Planned& p : walk.planned) {
    walk.used -= p.listed;
    ipc::AssetDownloadPayload one{p.asset_id, walk.dirs[p.dir], "", chunk};
    auto accepted = downloadAsset(ctx, one, hook, &walk);
    if (!accepted) {
      log::Default()->Warn("CollectionDownload: skip asset", {{"asset_id", p.asset_id}, {"err", accepted.error()}});
      walk.used += p.listed;
      walk.failed_assets.push_back(p.asset_id);
      continue;
    }
    walk.transfers.push_back(std::move(*accepted));
  }
  reply.asset_count = static_cast<int64_t>(walk.transfers.size());
  reply.transfers = std::move(walk.transfers);
  reply.failed_assets = std::move(walk.failed_assets);
  return reply;
}

Status APIAssetExecutor::collectDownloads(const Context& ctx, std::string_view server_url, std::string_view token,
                                          const std::string& collection_id, const std::string& dir,
                                          DownloadWalk& walk) {
  // Depth first, in listing order, without recursion: a collection waits on
  // the stack with the directory of its parent and its own title.
  struct Pending {
    std::string id;
    std::string parent_dir;  // empty for the collection the request names
    std::string title;
  };
  std::vector<Pending> stack{{collection_id, "", ""}};
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    if (walk.visited.contains(next.id)) {
      log::Default()->Warn("CollectionDownload: skip collection already walked", {{"collection_id", next.id}});
      continue;
    }
    std::string here = dir;
    if (!next.parent_dir.empty()) {
      here = (std::filesystem::path(next.parent_dir) / sanitizeDirName(next.title)).string();
      if (!underDir(next.parent_dir, here)) {
        return Fail(Errorf("collection {} title {} escapes the destination directory", next.id, Quote(next.title)));
      }
      TV_RETURN_IF_ERROR(CheckLocalPath(fmt::format("the directory of collection {}", next.id), here));
    }
    walk.visited.insert(next.id);

    auto assets = api::ListCollectionAssets(ctx, server_url, token, next.id);
    if (!assets) return Fail(Wrap(assets.error(), fmt::format("list collection assets {}", next.id)));
    auto children = api::ListCollectionEdges(ctx, server_url, token, next.id);
    if (!children) return Fail(Wrap(children.error(), fmt::format("list collection edges {}", next.id)));

    if (!assets->empty()) walk.dirs.push_back(here);
    for (const api::CollectionAssetEntry& asset : *assets)
      TV_RETURN_IF_ERROR(walk.plan(asset.id, walk.dirs.size() - 1));
    if (children->size() > kMaxWalkCollections - walk.visited.size() - stack.size()) {
      return Fail(
          Errorf("the collection tree of {} holds more than {} collections", collection_id, kMaxWalkCollections));
    }
    for (auto child = children->rbegin(); child != children->rend(); ++child) {
      stack.push_back({child->id, here, child->title});
    }
  }
  return Ok();
}

}  // namespace tv::daemon
