// The daemon's side of "envelope.key": the content key of a TENV file on the
// user's disk, released by the platform's key service with the signed-in
// user's credentials and checked against the file's header. The daemon
// never decrypts, keeps no key and does not verify the header signature:
// the release carries the digest of the header it read, so the service
// binds the key to exactly that header.

#ifndef TOLVENAR_DAEMON_ENVELOPE_EXECUTOR_H_
#define TOLVENAR_DAEMON_ENVELOPE_EXECUTOR_H_

#include "core/context.h"
#include "core/error.h"
#include "daemon/credentials.h"
#include "ipc/executors.h"

namespace tv::daemon {

// A key-service refusal (an api::EnvelopeAPIError in the chain) as a
// CodedError whose message is the refusal's text: status 429 whatever its
// code "ERR_ENVELOPE_THROTTLED"; codes "denied_acl", "denied_status",
// "denied_expired", "denied_revoked", "header_mismatch" (exactly, lower
// case) their "ERR_ENVELOPE_" codes. Any other error comes back unchanged.
Error mapEnvelopeReleaseError(const Error& err);

// Holds only the credential source; one instance serves all requests, which
// are independent of each other.
class APIEnvelopeExecutor final : public ipc::EnvelopeExecutor {
 public:
  explicit APIEnvelopeExecutor(CredentialLoader load) : load_(std::move(load)) {}

  // In order, the first failure ending the request: the path's own status
  // (a link is not followed; "ERR_INVALID_INPUT" "cannot inspect envelope
  // file"), a regular file ("envelope path must be a regular file"), opened
  // without following a link ("cannot open envelope file"), its preamble and
  // header parsed and their fields read ("ERR_INVALID_INPUT" with the
  // parse error's text), the credentials (loadCreds), the signed issuer
  // naming the stored server ("ERR_INVALID_INPUT"), the release under a 30 s
  // deadline (purpose "open", client "sdk"; mapEnvelopeReleaseError), and
  // the material checked against the header (plain errors "key service
  // returned invalid key material", "key service returned an invalid nonce
  // prefix", "key service response does not match the signed envelope
  // header"). The reply repeats the service's key and nonce texts, the
  // header's envelope id and the header digest.
  Result<ipc::EnvelopeKeyResponsePayload> ReleaseKey(const Context& ctx, const ipc::EnvelopeKeyPayload& req) override;

 private:
  CredentialLoader load_;
};

}  // namespace tv::daemon

#endif  // TOLVENAR_DAEMON_ENVELOPE_EXECUTOR_H_
