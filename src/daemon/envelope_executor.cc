#include "daemon/envelope_executor.h"

#include <sys/stat.h>

#include <chrono>

#include "api/envelope_keys.h"
#include "core/codes.h"
#include "core/local_path.h"
#include "envelope/byte_reader.h"
#include "envelope/key_material.h"
#include "envelope/signing_key_cache.h"
#include "envelope/tenv_header.h"

namespace tv::daemon {
namespace {

namespace env = tv::envelope;

constexpr auto kReleaseDeadline = std::chrono::seconds(30);

Error InvalidInput(std::string message) { return Coded(codes::kInvalidInput, std::move(message)); }

// What the request needs of the file: its header's fields and digest.
struct ReadHeader {
  env::JsonValue header;
  env::HeaderFields fields;
  std::string digest;
};

Result<ReadHeader> ReadEnvelopeHeader(const std::string& path) {
  // No file has a name that CheckLocalPath refuses: the system calls would
  // stop at a NUL and inspect a shorter path than the one asked for.
  if (!CheckLocalPath("path", path)) return Fail(InvalidInput("cannot inspect envelope file"));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(InvalidInput("cannot inspect envelope file"));
  if (!S_ISREG(st.st_mode)) return Fail(InvalidInput("envelope path must be a regular file"));
  // The path may have been replaced since it was inspected: the open does
  // not wait on a FIFO put there, and the opened file must be regular too.
  auto file = env::FileReader::OpenRegular(path, /*follow_links=*/false);
  if (!file) {
    if (Is(file.error(), env::ErrNotRegularFile())) return Fail(InvalidInput("envelope path must be a regular file"));
    return Fail(InvalidInput("cannot open envelope file"));
  }
  auto parsed = env::Parse(*file);
  Status closed = file->Close();
  if (!parsed) return Fail(InvalidInput(parsed.error().Message()));
  if (!closed) return Fail(Wrap(closed.error(), "close envelope"));
  auto fields = env::HeaderMetadata(parsed->header);
  if (!fields) return Fail(InvalidInput(fields.error().Message()));
  return ReadHeader{std::move(parsed->header), std::move(*fields), std::move(parsed->header_sha256)};
}

}  // namespace

Error mapEnvelopeReleaseError(const Error& err) {
  const auto* refusal = As<api::EnvelopeAPIError>(err);
  if (refusal == nullptr) return err;
  const char* code = nullptr;
  if (refusal->status_code() == 429) {
    code = codes::kEnvelopeThrottled;
  } else if (refusal->code() == "denied_acl") {
    code = codes::kEnvelopeDeniedACL;
  } else if (refusal->code() == "denied_status") {
    code = codes::kEnvelopeDeniedStatus;
  } else if (refusal->code() == "denied_expired") {
    code = codes::kEnvelopeDeniedExpired;
  } else if (refusal->code() == "denied_revoked") {
    code = codes::kEnvelopeDeniedRevoked;
  } else if (refusal->code() == "header_mismatch") {
    code = codes::kEnvelopeHeaderMismatch;
  }
  if (code == nullptr) return err;
  return Coded(code, refusal->Message());
}

Result<ipc::EnvelopeKeyResponsePayload> APIEnvelopeExecutor::ReleaseKey(const Context& ctx,
                                                                        const ipc::EnvelopeKeyPayload& req) {
  TV_ASSIGN_OR_RETURN(ReadHeader head, ReadEnvelopeHeader(req.path));
  TV_ASSIGN_OR_RETURN(DaemonCreds creds, loadCreds(ctx, load_));
  if (auto st = env::ValidateIssuer(head.header, creds.server_url); !st) {
    return Fail(InvalidInput(st.error().Message()));
  }
  auto [child, cancel] = Context::WithTimeout(ctx, kReleaseDeadline);
  auto material = api::ReleaseEnvelopeKey(child, creds.server_url, creds.access_token, head.fields.envelope_id,
                                          head.digest, "open", "sdk", api::kEnvelopeClientVersion);
  cancel();
  if (!material) return Fail(mapEnvelopeReleaseError(material.error()));
  // The decoded key is wiped when `key` goes away, whatever the outcome; the
  // Base64 texts are wiped on the way out unless the reply took them over.
  env::KeyMaterialWiper wipe_material(*material);
  auto key = env::CheckKeyMaterial(*material, head.fields);
  if (!key) {
    switch (key.error()) {
      case env::MaterialFault::kKey:
        return Fail(Error("key service returned invalid key material"));
      case env::MaterialFault::kNoncePrefix:
      case env::MaterialFault::kNonceLength:
        return Fail(Error("key service returned an invalid nonce prefix"));
      case env::MaterialFault::kMismatch:
        return Fail(Error("key service response does not match the signed envelope header"));
    }
  }
  ipc::EnvelopeKeyResponsePayload reply;
  reply.dek_b64 = std::move(material->dek_b64);
  reply.cipher = std::move(material->cipher);
  reply.chunk_size = material->chunk_size;
  reply.nonce_prefix_b64 = std::move(material->nonce_prefix_b64);
  reply.envelope_id = head.fields.envelope_id;
  reply.header_sha256 = std::move(head.digest);
  return reply;
}

}  // namespace tv::daemon
