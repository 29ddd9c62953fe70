// The socket protocol as the daemon reads it: frames from a stream, the
// envelope of each frame's payload, and the request records decoded from the
// envelope's payload.
//
// Properties: the frame reader hands out exactly the frames the stream
// declares, never more than a frame's declared length, and ends with "EOF"
// only at a frame boundary (or before a payload's first byte) and with
// "unexpected EOF" inside one, keeping the bytes that did arrive; a declared
// length costs no memory ahead of its bytes (the malloc limit of the
// campaign is far below kMaxPayload); a decoded envelope or request record
// encodes, and its encoding decodes to a record that encodes the same.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "ipc/agent_requests.h"
#include "ipc/asset_requests.h"
#include "ipc/catalogue_requests.h"
#include "ipc/executors.h"
#include "ipc/frame.h"
#include "ipc/messages.h"

using namespace tv::ipc;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void RoundTrip(std::string_view text) {
  auto first = tv::json::Decode<T>(text);
  if (!first) return;
  auto encoded = tv::json::Encode(*first);
  Check(encoded.has_value());
  auto again = tv::json::Decode<T>(*encoded);
  Check(again.has_value());
  auto reencoded = tv::json::Encode(*again);
  Check(reencoded && *reencoded == *encoded);
  if constexpr (requires { CheckRequest(*first); }) (void)CheckRequest(*first);
}

void DecodeRequests(std::string_view payload) {
  RoundTrip<TransferStartPayload>(payload);
  RoundTrip<TransferResumePayload>(payload);
  RoundTrip<AuthLoginPayload>(payload);
  RoundTrip<AgentFolderGrantCreatePayload>(payload);
  RoundTrip<AgentFolderGrantUpdatePayload>(payload);
  RoundTrip<EnvelopeKeyPayload>(payload);
  RoundTrip<NotebookTraceAccessPayload>(payload);
  RoundTrip<AssetUploadPayload>(payload);
  RoundTrip<AssetDownloadPayload>(payload);
  RoundTrip<AssetMetadataSetPayload>(payload);
  RoundTrip<AssetRelationshipCreatePayload>(payload);
  TransferServerListPayload filters;
  DecodeLeniently(payload, filters);
}

void ReadEnvelope(std::string_view text) {
  auto env = DecodeEnvelope(text);
  if (!env) return;
  auto encoded = EncodeEnvelope(*env);
  Check(encoded.has_value());
  auto again = DecodeEnvelope(*encoded);
  Check(again && again->type == env->type);
  auto reencoded = EncodeEnvelope(*again);
  Check(reencoded && *reencoded == *encoded);
  DecodeRequests(env->payload.text());
}

// A file in memory that holds the stream; the reader reads it to its end.
int StreamOf(std::string_view bytes) {
  static const int fd = memfd_create("ipc-fuzz", MFD_CLOEXEC);
  Check(fd >= 0 && ftruncate(fd, 0) == 0);
  Check(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  Check(lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const int fd = StreamOf(in);
  size_t pos = 0;
  Frame f;
  for (;;) {
    auto st = ReadFrameInto(fd, f);
    const std::string_view rest = in.substr(pos);
    if (rest.size() < kFrameHeaderSize) {
      Check(!st && tv::Is(st.error(), rest.empty() ? ErrEOF() : ErrUnexpectedEOF()));
      break;
    }
    const size_t len = static_cast<uint8_t>(rest[0]) | static_cast<uint8_t>(rest[1]) << 8 |
                       static_cast<uint8_t>(rest[2]) << 16 | size_t{static_cast<uint8_t>(rest[3])} << 24;
    Check(f.type == static_cast<uint8_t>(rest[4]));
    if (len > kMaxPayload) {
      Check(!st && f.payload.empty());
      break;
    }
    const std::string_view body = rest.substr(kFrameHeaderSize);
    if (body.size() < len) {
      Check(!st && tv::Is(st.error(), body.empty() ? ErrEOF() : ErrUnexpectedEOF()));
      Check(f.payload == body);
      break;
    }
    Check(st.has_value() && f.payload == body.substr(0, len));
    ReadEnvelope(f.payload);
    pos += kFrameHeaderSize + len;
  }
  return 0;
}
