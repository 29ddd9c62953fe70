/*
 * Carries out a granted claim in one of three ways: upload from a local folder, download into one,
 * or copy from the claim's store to an external bucket. ExecuteClaim picks the way, and file names
 * are checked before any data moves. Local work first loads the folder grants and resolves the
 * claimed path against them. Uploads report each finished file as they go, and the server's answer
 * can stop the run; the resulting status tells the claim's runner whether a completion may be
 * sent.
 */
#include "agent/claims.h"

#include <cstdlib>

#include <fmt/format.h>

#include "agent/claim_run.h"
#include "agent/grant_paths.h"
#include "copier/copier.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "download/download.h"
#include "safepath/safepath.h"
#include "upload/upload.h"

namespace tv::agent {
namespace {

// The longest a progress report waits out a credential backoff, and the pause between its tries.
constexpr std::chrono::seconds kReportTokenWait{120};
constexpr std::chrono::seconds kReportTokenRetry{2};

// The text under `key` of a target object; empty when absent or not text.
std::string TargetStr(const std::optional<api::JSONObject>& target, const std::string& key) {
  if (!target) return "";
  auto it = target->find(key);
  if (it == target->end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

// Returns a view into the caller's text, which must outlive it. Text made up of `c` alone comes
// back empty.
std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return TrimRight(s, c);
}

// An unset variable and an empty one look the same to callers. The value is copied, so later
// changes to the environment don't affect it.
std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Asks the server on each call and keeps no copy, so a claim is judged by the grants in force when
// it starts.
Result<std::vector<api::ClientEndpointFolderGrant>> LoadGrants(const Context& ctx, const AgentConfig& config) {
  TV_ASSIGN_OR_RETURN(std::string token, config.AccessToken(ctx));
  auto grants = api::ListEndpointFolderGrants(ctx, config.server_url, token, config.endpoint_id);
  if (!grants) return Fail(Wrap(grants.error(), "load folder grants"));
  return *std::move(grants);
}

// Reports one finished file of an upload claim.
upload::FileDoneFn UploadProgressFn(const Context& ctx, const AgentConfig& config, const api::ClaimResponse& claim,
                                    std::shared_ptr<int64_t> total) {
  // The callback owns copies of the scope, config and claim, and shares only the running total, so
  // it doesn't depend on the caller's references.
  return [ctx, config, claim, total](const std::string& name, int64_t bytes, const std::string& checksum, int,
                                     int) -> Status {
    *total += bytes;
    // Waits through a credential backoff, since a failed report ends the upload and a short
    // refresh problem should not waste it.
    auto token = UploadReportToken(ctx, config);
    if (!token) return Fail(Wrap(token.error(), fmt::format("refresh agent credentials for {}", name)));
    // Sends the running total along with this one file: files of 10 and 5 bytes report totals of
    // 10 and then 15.
    auto outcome = api::ReportClaimProgress(ctx, config.server_url, *token, claim.transfer_id, *total,
                                            claim.claim_token, {api::CompletedFile{name, bytes, checksum}});
    if (!outcome) return Fail(Wrap(outcome.error(), fmt::format("report progress for {}", name)));
    if (*outcome == api::ClaimProgressOutcome::kAlreadyCompleted) {
      log::Default()->Info("transfer already completed; stopping",
                           {log::Attr("transfer", claim.transfer_id), log::Attr("outcome", String(*outcome))});
      // An error is the way to stop the upload from inside the callback. ExecuteUploadClaim
      // recognises this one and turns it into ErrFinalizedEarlier.
      return Fail(ErrAlreadyCompleted());
    }
    if (*outcome == api::ClaimProgressOutcome::kAccepted) return Ok();
    // Any other outcome means the claim can't continue, so the upload stops with a plain failure
    // and no completion follows.
    return Fail(Errorf("claim no longer active mid-upload ({})", String(*outcome)));
  };
}

Status DeliverLocal(const Context& ctx, const AgentConfig& config, const api::ClaimResponse& claim) {
  const std::string path = TargetStr(claim.delivery_target, "path");
  if (path.empty()) return Fail("local delivery_target missing 'path'");
  TV_ASSIGN_OR_RETURN(auto grants, LoadGrants(ctx, config));
  // Yields the folder to write to and the root of its grant; the root goes to RunWithin as the
  // bound for the download.
  TV_ASSIGN_OR_RETURN(GrantedPath dir, WritableGrantDir(grants, path));
  download::Options options;
  options.session = api::DownloadSession{claim.transfer_id,
                                         claim.source.credentials,
                                         claim.source.endpoint,
                                         claim.source.prefix,
                                         claim.source.files.value_or(std::vector<api::FileEntry>{}),
                                         claim.source.expires_at};
  options.output_dir = dir.path;
  download::Outcome out = download::RunWithin(ctx, options, dir.root);
  return out.status;
}

}  // namespace

// One shared instance, matched with Is and not by its text. It passes from the progress callback
// to ExecuteUploadClaim.
const Error& ErrAlreadyCompleted() {
  static const Error err("transfer already completed");
  return err;
}

// Retries only while the credentials are in refresh backoff; a token or any other error is
// returned at once. If the calls themselves take no time, tries fall at 0, 2, 4 s and so on, and
// the one at 118 s is the last, because 118 + 2 reaches the 120 s limit.
Result<std::string> UploadReportToken(const Context& ctx, const AgentConfig& config) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + kReportTokenWait;
  for (int attempt = 1;; ++attempt) {
    auto token = config.AccessToken(ctx);
    if (token || !Is(token.error(), ErrRefreshBackoff())) return token;
    // Tested before sleeping, so the wait never starts a pause that would end at or past the
    // deadline.
    if (Clock::now() + kReportTokenRetry >= deadline) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      return Fail(WithCause(fmt::format("credential refresh still in backoff after {} attempt(s) over {}: {}", attempt,
                                        FormatDuration(spent), token.error().Message()),
                            token.error()));
    }
    // A sleep cut short means the scope ended, and its error is returned in place of the backoff.
    if (!ctx.SleepFor(kReportTokenRetry)) return Fail(ctx.Err().value_or(ErrCanceled()));
  }
}

// Goes from cheap checks on the claim itself to the grant lookup, which needs the server, and only
// then starts the upload. Returning Ok lets the caller report the claim complete, so a claim that
// can't be understood has to end as an error.
Status ExecuteUploadClaim(const Context& ctx, const AgentConfig& config, const api::ClaimResponse& claim) {
  const api::ClaimDestination& dest = claim.destination;
  if (dest.files) {
    for (const api::FileEntry& f : *dest.files) {
      if (safepath::Unsafe(f.filename)) return Fail(Errorf("refusing upload: unsafe filename {}", Quote(f.filename)));
    }
  }
  // A missing list and an empty one differ: missing is refused, because success would complete a
  // claim whose work is unknown, while empty means there is nothing to do and succeeds.
  if (!dest.files) {
    return Fail(
        Errorf("upload claim {}: destination carried no work list; refusing to report completion for a "
               "claim that named no files",
               claim.transfer_id));
  }
  if (dest.files->empty()) return Ok();
  // A prefix such as "///" trims to nothing and is refused just like an empty one.
  if (TrimRight(dest.prefix, '/').empty()) {
    return Fail(Errorf("upload claim {}: destination.prefix {} has no usable path segment", claim.transfer_id,
                       Quote(dest.prefix)));
  }
  if (!claim.source_target) return Fail(Errorf("upload claim {}: no source_target", claim.transfer_id));
  const std::string kind = TargetStr(claim.source_target, "kind");
  if (kind != "local") return Fail(Errorf("unsupported upload source kind {}", Quote(kind)));
  const std::string path = TargetStr(claim.source_target, "path");
  if (path.empty()) return Fail("local source_target missing 'path'");
  TV_RETURN_IF_ERROR(upload::CheckClaimedFiles(*dest.files));
  TV_ASSIGN_OR_RETURN(auto grants, LoadGrants(ctx, config));
  TV_ASSIGN_OR_RETURN(GrantedPath dir, ReadableGrantDir(grants, path));

  upload::ManyOptions options;
  options.session =
      api::UploadSession{claim.transfer_id, dest.credentials, dest.endpoint, dest.prefix, *dest.files, dest.expires_at};
  options.source_dir = dir.path;
  options.files = *dest.files;
  // Lives on the heap because the callback is a copyable function object, and its copies must add
  // to the same sum.
  auto total = std::make_shared<int64_t>(0);
  upload::ManyResult run = upload::RunMany(ctx, UploadProgressFn(ctx, config, claim, total), options);
  // Translated for RunClaim, which treats ErrFinalizedEarlier as a quiet end and sends no
  // completion. Without this the run would be logged as a failed transfer.
  if (!run.status && Is(run.status.error(), ErrAlreadyCompleted())) return Fail(ErrFinalizedEarlier());
  return run.status;
}

// The source key is joined as it stands, because it has to match the stored object exactly; only
// the target key is cleaned. Prefixes "jobs/7" and "" with "a.txt" give "jobs/7/a.txt" and
// "a.txt". An empty prefix adds no slash, so neither key gains a leading one.
std::pair<std::string, std::string> BuildCopyKeys(std::string_view source_prefix, std::string_view target_prefix,
                                                  std::string_view filename) {
  std::string src = source_prefix.empty() ? std::string(filename) : fmt::format("{}/{}", source_prefix, filename);
  std::string tgt = target_prefix.empty() ? safepath::Clean(filename)
                                          : safepath::Clean(fmt::format("{}/{}", target_prefix, filename));
  return {std::move(src), std::move(tgt)};
}

// Reads with the credentials the claim carries and writes with those from the agent's own
// environment. Both key variables are required; the session token may be empty.
Status CopyToExternalBucket(const Context& ctx, const api::ClaimResponse& claim) {
  const std::string access_key = EnvText("AWS_ACCESS_KEY_ID");
  const std::string secret_key = EnvText("AWS_SECRET_ACCESS_KEY");
  if (access_key.empty() || secret_key.empty()) {
    return Fail("external_bucket delivery needs AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY in the agent environment");
  }
  const api::S3Credentials& c = claim.source.credentials;
  const copier::Location src{c.access_key_id, c.secret_access_key, c.session_token, claim.source.endpoint, c.region,
                             c.bucket};
  const copier::Location tgt{access_key,
                             secret_key,
                             EnvText("AWS_SESSION_TOKEN"),
                             TargetStr(claim.delivery_target, "endpoint"),
                             TargetStr(claim.delivery_target, "region"),
                             TargetStr(claim.delivery_target, "bucket")};
  // Only trailing slashes go, since a leading one would be part of the source key: "/jobs/7/"
  // becomes "/jobs/7". The target prefix loses both.
  const std::string src_prefix(TrimRight(claim.source.prefix, '/'));
  // The trimmed view refers to a temporary string, so it is copied into a string within this same
  // statement.
  const std::string tgt_prefix(Trim(TargetStr(claim.delivery_target, "prefix"), '/'));
  const std::vector<api::FileEntry> files = claim.source.files.value_or(std::vector<api::FileEntry>{});
  std::vector<copier::File> copies;
  copies.reserve(files.size());
  // Every copy is held to the store's bounds before the first one starts.
  for (const api::FileEntry& f : files) {
    auto [src_key, tgt_key] = BuildCopyKeys(src_prefix, tgt_prefix, f.filename);
    copies.push_back(copier::File{std::move(src_key), std::move(tgt_key), f.size});
    // Checks the stored element, because the keys have just been moved into it.
    if (Status st = copier::CheckStreamedCopy(copies.back(), copier::Options{}); !st) {
      return Fail(Wrap(st.error(), fmt::format("copy {}", f.filename)));
    }
  }
  copier::NoopSink sink;
  // Index `i` pairs the two lists, as the loop above adds exactly one copy per file, in order. The
  // first failure ends the run, and copies already made are not removed here.
  for (size_t i = 0; i < files.size(); ++i) {
    auto copied = copier::Copy(ctx, src, tgt, copies[i], copier::Options{}, &sink);
    if (!copied) return Fail(Wrap(copied.error(), fmt::format("copy {}", files[i].filename)));
  }
  return Ok();
}

Status ExecuteClaim(const Context& ctx, const AgentConfig& config, const api::ClaimResponse& claim) {
  // Uploads branch off first because their names are in the destination's list, which
  // ExecuteUploadClaim checks itself; the loop below covers the source's list.
  if (claim.IsUpload()) return ExecuteUploadClaim(ctx, config, claim);
  for (const api::FileEntry& f : claim.source.files.value_or(std::vector<api::FileEntry>{})) {
    if (safepath::Unsafe(f.filename)) return Fail(Errorf("refusing transfer: unsafe filename {}", Quote(f.filename)));
  }
  const std::string kind = TargetStr(claim.delivery_target, "kind");
  if (kind == "local") return DeliverLocal(ctx, config, claim);
  if (kind == "external_bucket") return CopyToExternalBucket(ctx, claim);
  // A missing target or a kind that isn't text reads as "" and is refused here too.
  return Fail(Errorf("unsupported delivery kind {}", Quote(kind)));
}

}  // namespace tv::agent
