// The kinds of work a claim asks of the endpoint.
//
// An upload claim sends files from a folder inside a read-enabled grant into
// the platform's storage and reports every finished file; a download claim
// delivers the platform's files into a folder inside a write-enabled grant
// ("local"), or copies them into a bucket outside the platform with the keys
// of the agent's environment ("external_bucket"). Every file name the server
// sends is judged before anything is read or written, and a local delivery
// creates its folders and files relative to the grant's folder without
// following a symbolic link below it. All work runs under the run's scope
// and stops when it ends (a lost lease cancels it).

#ifndef TOLVENAR_AGENT_CLAIMS_H_
#define TOLVENAR_AGENT_CLAIMS_H_

#include <string>
#include <string_view>
#include <utility>

#include "agent/config.h"
#include "api/agent_calls.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::agent {

// "transfer already completed": a progress report found the transfer
// complete on the server.
const Error& ErrAlreadyCompleted();

// The claim runner of the agent: "upload" claims go to ExecuteUploadClaim,
// every other claim is delivered by its `delivery_target` kind ("local" or
// "external_bucket"; anything else: "unsupported delivery kind %q"), after
// every source file name has passed the safe-name rule ("refusing transfer:
// unsafe filename %q").
Status ExecuteClaim(const Context& ctx, const AgentConfig& config, const api::ClaimResponse& claim);

// Checks the claim (file names, a work list, a usable prefix, a local
// source with a path, every declared size within the store's bounds on one
// upload: upload::CheckClaimedFiles) before any platform call, finds the
// source folder in a read-enabled grant and
// uploads the files in order, reporting each finished one with the running
// byte total. A report answered "already-completed" ends the run with
// ErrFinalizedEarlier; any other answer but "accepted" fails it with "claim
// no longer active mid-upload (<outcome>)". An empty work list succeeds at
// once.
Status ExecuteUploadClaim(const Context& ctx, const AgentConfig& config, const api::ClaimResponse& claim);

// A token for a progress report: while the source holds back, tries again
// every 2 s for up to 120 s, then fails with "credential refresh still in
// backoff after %d attempt(s) over %s: %w"; any other failure at once.
Result<std::string> UploadReportToken(const Context& ctx, const AgentConfig& config);

// Copies every source file into the target bucket of the delivery target
// with AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (both required) and
// AWS_SESSION_TOKEN; stops at the first failure ("copy %s: %w"). Every
// file is held to the store's bounds (copier::CheckStreamedCopy) before the
// first one is copied.
Status CopyToExternalBucket(const Context& ctx, const api::ClaimResponse& claim);

// The source key (prefix "/" name, or the name alone for an empty prefix)
// and the target key (prefix and name joined and cleaned lexically).
std::pair<std::string, std::string> BuildCopyKeys(std::string_view source_prefix, std::string_view target_prefix,
                                                  std::string_view filename);

}  // namespace tv::agent

#endif  // TOLVENAR_AGENT_CLAIMS_H_
