/*
 * Serves the console's collection requests: it loads credentials, calls the platform and converts
 * the answers to IPC payloads. A sync is planned under the request's scope, then handed to a
 * detached task that owns all it uses and reports through events. A manifest listing walks the
 * pages by cursor and holds each one to the totals and snapshot of the first. An environment
 * request returns the platform's description and, unless told not to, fetches the layers one by
 * one, settling each checksum before any download and writing the bytes through the verifying
 * writer.
 */
#include "daemon/collection_executor.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "api/assets.h"
#include "api/transfers.h"
#include "collectionsync/fetch.h"
#include "collectionsync/sync.h"
#include "core/encoding.h"
#include "core/paging.h"
#include "core/sync.h"
#include "core/text.h"
#include "download/download.h"

namespace tv::daemon {
namespace {

namespace cs = tv::collectionsync;

constexpr int kManifestPageSize = 500;

// Compiled once, on first use; the language makes that initialisation safe between threads. A
// whole run is matched, so several unfit characters in a row become a single "_".
const std::regex& unsafeNameRun() {
  static const std::regex re("[^A-Za-z0-9._-]+");
  return re;
}

// 64 hexadecimal digits are 32 bytes, the digest length of SHA-256 and the default one of BLAKE3.
const std::regex& hexDigest() {
  static const std::regex re("^[0-9a-fA-F]{64}$");
  return re;
}

// The last element of a slash-separated name: trailing "/" ignored, "." for
// an empty name, "/" for a name of only "/".
std::string lastElement(std::string name) {
  // Names written with backslashes split the same way: "envs\base.yml" gives "base.yml".
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Without this, the search below would cut "/" down to an empty string.
  if (name == "/") return name;
  size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The callbacks hold copies of the credentials and the collection id, so they stay valid after the
// request that made them has returned. They keep using the token loaded for that request.
cs::Dependencies syncDependencies(const DaemonCreds& creds, const std::string& collection_id) {
  cs::Dependencies deps;
  deps.ManifestPage = [creds, collection_id](const Context& ctx, const std::string& cursor) {
    return api::GetCacheManifestPage(ctx, creds.server_url, creds.access_token, collection_id, kManifestPageSize,
                                     cursor, "");
  };
  deps.Redeem = [creds, collection_id](const Context& ctx, const std::string& handle) {
    return api::RedeemManifestHandle(ctx, creds.server_url, creds.access_token, collection_id, handle);
  };
  return deps;
}

}  // namespace

// For example, "dir/my env (1).yml" becomes "my_env_1_.yml". The result holds no slash and is
// never empty, so it can serve as one path element.
std::string safeLayerName(std::string_view name) {
  std::string base = lastElement(std::string(name));
  std::string out = std::regex_replace(base, unsafeNameRun(), "_");
  size_t b = out.find_first_not_of(". ");
  // Names made only of dots end here, so neither "." nor ".." can come out; an empty name does
  // too, as `lastElement` turns it into ".".
  if (b == std::string::npos) return "environment-spec";
  size_t e = out.find_last_not_of(". ");
  return out.substr(b, e - b + 1);
}

Result<api::ManifestChecksum> environmentLayerChecksum(const api::EnvironmentLayer& layer) {
  std::string algorithm = ToLowerASCII(TrimSpace(layer.checksum_algorithm));
  std::string text(TrimSpace(layer.checksum));
  std::string digest = text;
  // With no colon the whole text is the digest, and the algorithm has to come from the descriptor.
  // With one, "SHA256:AB..." and an empty descriptor algorithm give "sha256" and the part after
  // the colon.
  if (size_t colon = text.find(':'); colon != std::string::npos) {
    std::string named = ToLowerASCII(TrimSpace(std::string_view(text).substr(0, colon)));
    digest = std::string(TrimSpace(std::string_view(text).substr(colon + 1)));
    if (!algorithm.empty() && algorithm != named) {
      return Fail(Errorf("checksum algorithm mismatch: descriptor says {} but checksum says {}", Quote(algorithm),
                         Quote(named)));
    }
    algorithm = named;
  }
  if (algorithm != "sha256" && algorithm != "blake3") {
    return Fail(Errorf("unsupported checksum algorithm {}", Quote(algorithm)));
  }
  if (!std::regex_match(digest, hexDigest())) {
    return Fail("environment layer checksum must be a 64-character hexadecimal digest");
  }
  return api::ManifestChecksum{algorithm, ToLowerASCII(digest)};
}

Result<ipc::CollectionSyncQueuedPayload> APICollectionExecutor::Sync(const Context& ctx,
                                                                     const ipc::CollectionSyncPayload& req,
                                                                     const ipc::EmitFunc& emit) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  cs::Config cfg{req.collection_id, req.dest_dir, req.prune, req.dry_run, req.selected_entry_ids};
  TV_ASSIGN_OR_RETURN(cs::Planned planned, cs::Prepare(ctx, cfg, syncDependencies(creds, req.collection_id)));
  const std::string sync_id = NewUUID();
  // Shared because both the task and the failure branch below need the job: if no task starts,
  // this function must still be able to close it.
  std::shared_ptr<cs::Job> job(std::move(planned.job));
  ipc::EmitFunc post = emit;
  auto task = TrySpawn([job, post, sync_id] {
    // The sync must go on after the request ends, so it does not run under `ctx`.
    const Context bg = Context::Background();
    cs::SyncResult r = job->Run(bg, [&](int64_t done, int64_t total, int64_t bytes, int64_t bytes_total,
                                        const std::string& entry_id, const std::string& path) {
      if (post) {
        post(ipc::Event{"collection.sync_progress",
                        ipc::CollectionSyncProgressPayload{sync_id, done, total, bytes, bytes_total, entry_id, path}});
      }
    });
    // Released first: a console that starts the next sync of this
    // destination when it sees the completion is not refused.
    (void)job->Close();
    if (post) {
      int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.Elapsed).count();
      post(ipc::Event{"collection.sync_complete",
                      ipc::CollectionSyncCompletePayload{sync_id, r.Downloaded, r.Relocated, r.Failed,
                                                         r.SkippedExternal, r.SkippedUnverified, r.Conflicts, r.Pruned,
                                                         r.BytesDownloaded, elapsed_ms}});
    }
  });
  // No task will run to release the destination, so it is released here before the error goes
  // back.
  if (!task) {
    (void)job->Close();
    return Fail(Wrap(task.error(), "start collection sync"));
  }
  // The task may already be running, so events with this sync id can be posted before the reply is
  // returned. The counts below come from the plan, not from the task's progress.
  task->detach();
  const cs::Summary& s = planned.summary;
  return ipc::CollectionSyncQueuedPayload{sync_id,           s.ToDownload, s.ToRelocate,      s.Unchanged,
                                          s.Conflict,        s.Skipped,    s.SkippedExternal, s.SkippedUnverified,
                                          s.PruneCandidates, s.Bytes};
}

Result<ipc::CollectionManifestResultPayload> APICollectionExecutor::Manifest(
    const Context& ctx, const ipc::CollectionManifestPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  ipc::CollectionManifestResultPayload out;
  out.collection_id = req.collection_id;
  std::string cursor;
  // Holds each cursor used so far, beginning with the empty one of the first page. A cursor that
  // comes back, even after several pages (A, B, A), ends the listing with an error instead of
  // looping.
  std::set<std::string> used{""};
  Time snapshot;
  PageWalk walk("manifest");
  for (bool first = true;; first = false) {
    TV_ASSIGN_OR_RETURN(api::CacheManifestPage page,
                        api::GetCacheManifestPage(ctx, creds.server_url, creds.access_token, req.collection_id,
                                                  kManifestPageSize, cursor, ""));
    if (page.total_files < 0 || page.total_bytes < 0) return Fail("manifest totals must not be negative");
    // The first page fixes the totals and the snapshot. A later page that differs would mix two
    // states of the collection in one list, so it is refused.
    if (first) {
      out.total_files = page.total_files;
      out.total_bytes = page.total_bytes;
      snapshot = page.snapshot_at;
      // Held to the declared count below, which is bounded before any entry is kept.
      if (Status st = walk.Declare(out.total_files); !st) {
        return Fail(Errorf("{}; split the collection into smaller ones to list it", st.error().Message()));
      }
    } else if (page.total_files != out.total_files || page.total_bytes != out.total_bytes ||
               !(page.snapshot_at == snapshot)) {
      return Fail("manifest snapshot or totals changed between pages");
    }
    TV_RETURN_IF_ERROR(walk.Page(page.results.size(), page.has_more));
    // Checked before the page is added: with 600 declared and 500 held, a page of 200 makes 700
    // and fails with none of its entries kept.
    if (const size_t now = out.files.size() + page.results.size(); static_cast<int64_t>(now) > out.total_files) {
      return Fail(Errorf("manifest file count mismatch: received {} want {}", now, out.total_files));
    }
    for (const api::CacheManifestEntry& e : page.results) {
      // The flag after the size is true only for an entry that is not external and has a checksum.
      out.files.push_back(ipc::CollectionManifestEntryPayload{e.entry_id, e.asset_id, e.filename, e.relative_path,
                                                              e.size_bytes, !e.external && e.checksum.has_value(),
                                                              e.external});
    }
    // `has_more` alone ends the walk; a short or empty page does not.
    if (!page.has_more) break;
    std::string next = page.next_cursor.value_or("");
    if (next.empty() || !used.insert(next).second) return Fail("manifest cursor did not advance");
    cursor = next;
  }
  // A surplus was refused inside the loop, so this catches a listing that ends early, such as 500
  // entries of 600.
  if (static_cast<int64_t>(out.files.size()) != out.total_files) {
    return Fail(Errorf("manifest file count mismatch: received {} want {}", out.files.size(), out.total_files));
  }
  return out;
}

Result<ipc::CollectionEnvironmentResultPayload> APICollectionExecutor::Environment(
    const Context& ctx, const ipc::CollectionEnvironmentPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  TV_ASSIGN_OR_RETURN(api::NotebookEnvironment env,
                      api::GetNotebookEnvironment(ctx, creds.server_url, creds.access_token, req.collection_id));
  ipc::CollectionEnvironmentResultPayload out;
  // Parsed from the raw answer, so fields that this code does not know reach the console too.
  TV_ASSIGN_OR_RETURN(out.resolution, json::Raw::Parse(env.raw));
  // An absent `download_layers` counts as true.
  if (req.download_layers.has_value() && !*req.download_layers) return out;
  std::vector<std::string> paths;
  for (const api::EnvironmentLayer& layer : env.layers) {
    // Layers that cannot be fetched are passed over without an error; the description in
    // `resolution` is unaffected.
    if (!layer.downloadable || !layer.asset || layer.content_id.empty()) continue;
    auto checksum = environmentLayerChecksum(layer);
    if (!checksum) {
      return Fail(Wrap(checksum.error(), fmt::format("environment layer {} has an invalid checksum", layer.order)));
    }
    TV_ASSIGN_OR_RETURN(api::AssetContent content, api::GetAssetContentByID(ctx, creds.server_url, creds.access_token,
                                                                            layer.asset->id, layer.content_id));
    // The asset's title is compared with the file names by last element, ignoring ASCII case:
    // "envs/Base.yml" matches "base.yml".
    const std::string name = lastElement(layer.asset->title);
    const api::FileEntry* chosen = nullptr;
    for (const api::FileEntry& f : content.files) {
      if (EqualFoldASCII(lastElement(f.filename), name)) {
        chosen = &f;
        break;
      }
    }
    // A title need not be a file name. A sole file is unambiguous and is taken anyway; among
    // several files without a match, none is guessed.
    if (chosen == nullptr && content.files.size() == 1) chosen = &content.files.front();
    if (chosen == nullptr || chosen->filename.empty()) {
      return Fail(Errorf("environment layer {} has no matching file", layer.order));
    }
    TV_ASSIGN_OR_RETURN(api::DownloadSession session,
                        api::InitiateDownload(ctx, creds.server_url, creds.access_token, layer.content_id));
    TV_ASSIGN_OR_RETURN(std::unique_ptr<download::ObjectStream> stream,
                        download::OpenSessionFile(ctx, chosen->filename, session));
    // Order 7 with the title "base.yml" gives ".tolvenar/env-layers/007-base.yml". The order keeps
    // layers with equal titles apart.
    const std::string rel = fmt::format(".tolvenar/env-layers/{:03d}-{}", layer.order, safeLayerName(name));
    Status written = cs::WriteVerified(
        req.dest_dir, rel, [&](std::span<char> buf) { return stream->Read(buf); }, layer.size_bytes, *checksum);
    // Closed before the result is looked at, so that a failed write closes the stream as well.
    // After such a failure the files of earlier layers stay on disk, though their paths are not
    // returned.
    stream->Close();
    if (!written) return Fail(written.error());
    // Only the text of the path is tidied, so "/data/./nb" becomes "/data/nb"; links are not
    // resolved.
    paths.push_back((std::filesystem::path(req.dest_dir) / rel).lexically_normal().string());
  }
  out.layer_paths = std::move(paths);
  return out;
}

// A decision against access is a normal result with `enabled` as the platform sent it; an error
// means that no decision was obtained.
Result<ipc::CollectionLocalJupyterAccessResultPayload> APICollectionExecutor::LocalJupyterAccess(
    const Context& ctx, const ipc::CollectionLocalJupyterAccessPayload& req) {
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  TV_ASSIGN_OR_RETURN(api::LocalJupyterAccessDecision d,
                      api::GetLocalJupyterAccess(ctx, creds.server_url, creds.access_token, req.collection_id));
  return ipc::CollectionLocalJupyterAccessResultPayload{d.feature, d.enabled, d.collection_id, d.organization_id};
}

}  // namespace tv::daemon
