// TWM1 records: the container and its signed header, and keyless recovery.
//
// The first byte picks what the rest is:
//   even: a whole record, read as found on disk;
//   odd:  the makings of a record that the test issuer seals after changing
//         its frames as the input says (a chunk size byte, an edit byte, the
//         frame and byte it hits, a length for the metadata text, the
//         metadata, and the payload).
// Properties: a record that recovers parsed and carries a valid signature;
// a sealed record whose frames were changed after they were made is refused,
// however its seal and header agree with the change; an unchanged one
// recovers its exact payload, or is refused only for its metadata (empty, or
// not a JSON object).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/twm_sealer.h"
#include "watermark/twm_container.h"
#include "watermark/twm_recover.h"

using namespace tv::watermark;

namespace {

// The keys of the test issuer, which seals every record here.
const tv::envelope::SigningKeyRegistry& Keys() {
  static const auto* keys = new tv::envelope::SigningKeyRegistry(tv::testing::TwmSealer().Registry());
  return *keys;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void ReadRecord(std::string_view bytes) {
  const auto& registry = Keys();
  auto parsed = Parse(bytes);
  if (parsed) (void)VerifySignature(parsed->header, registry);
  auto recovered = Recover(bytes, registry);
  if (!recovered) return;
  Check(parsed && VerifySignature(parsed->header, registry));
  Check(recovered->meta.is_object());
  (void)ValidateTarMembers(recovered->payload, "/nonexistent/twm-fuzz-output");
}

// Changes `frames` as `edit` says; whether they still hold what was sealed is
// decided by comparing them afterwards.
void EditFrames(std::vector<std::string>& frames, uint8_t edit, uint8_t which, uint8_t at) {
  if (frames.empty()) return;
  std::string& f = frames[which % frames.size()];
  switch (edit % 6) {
    case 0:  // unchanged
      break;
    case 1:  // one bit of a frame (its length or its ciphertext)
      if (!f.empty()) f[at % f.size()] ^= static_cast<char>(1u << (edit / 6 % 8));
      break;
    case 2:  // a frame cut short
      f.resize(at % (f.size() + 1));
      break;
    case 3:  // a frame left out
      frames.erase(frames.begin() + which % frames.size());
      break;
    case 4:  // a frame repeated
      frames.insert(frames.begin() + which % frames.size(), f);
      break;
    case 5:  // two frames swapped
      std::swap(f, frames[at % frames.size()]);
      break;
  }
}

void SealAndRecover(std::string_view in) {
  if (in.size() < 5) return;
  tv::testing::TwmSealer sealer;
  sealer.chunk_size = 1 + static_cast<uint8_t>(in[0]) % 64;
  const auto edit = static_cast<uint8_t>(in[1]);
  const auto which = static_cast<uint8_t>(in[2]);
  const auto at = static_cast<uint8_t>(in[3]);
  const size_t meta_len = std::min<size_t>(static_cast<uint8_t>(in[4]), in.size() - 5);
  sealer.meta = std::string(in.substr(5, meta_len));
  sealer.payload_kind = "raw";
  sealer.payload = std::string(in.substr(5 + meta_len));
  bool changed = false;
  sealer.edit_frames = [&](std::vector<std::string>& frames) {
    const std::vector<std::string> made = frames;
    EditFrames(frames, edit, which, at);
    changed = frames != made;
  };
  const std::string record = sealer.Seal();
  auto recovered = Recover(record, Keys());
  if (changed) {
    Check(!recovered);
    return;
  }
  if (!recovered) {
    // Only the metadata may be at fault in a record as issued.
    const std::string why = recovered.error().Message();
    if (why.find("metadata") == std::string::npos) {
      std::fprintf(stderr, "issued record refused: %s\n", why.c_str());
      std::abort();
    }
    return;
  }
  Check(recovered->payload == sealer.payload);
  Check(recovered->meta.is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    ReadRecord(in);
  } else {
    SealAndRecover(in);
  }
  return 0;
}
