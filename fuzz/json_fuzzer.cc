// Strict JSON decoding and canonical encoding of sealed-file headers, and
// the manifest checks on top of them.
//
// Invariants: decoding never crashes; whatever encodes canonically decodes
// again to an equal value with the same encoding.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "envelope/canonical_json.h"
#include "envelope/tenv_extract.h"
#include "envelope/tenv_header.h"

using namespace tv::envelope;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = DecodeJSON(text);
  if (!value) return 0;
  const JsonValue copy = *value;
  if (!(copy == *value)) std::abort();
  (void)ValidateHeader(*value);
  auto canonical = CanonicalJSON(*value);
  if (!canonical) return 0;
  auto again = DecodeJSON(*canonical);
  if (!again) std::abort();
  auto canonical_again = CanonicalJSON(*again);
  if (!canonical_again || *canonical_again != *canonical) std::abort();
  // The manifest checks against a header that names the manifest's own asset ids.
  static const JsonValue header = *DecodeJSON(
      R"({"content":{"asset_ids":["a1b2c3d4-e5f6-4789-8abc-def012345678"]},"created_at":"t",)"
      R"("downloader":{"user_id":"u","username":"n","email":"e"},"origin":{"ip":"i","user_agent":"a","request_id":"r"}})");
  (void)ParseManifest(text, header);
  return 0;
}
