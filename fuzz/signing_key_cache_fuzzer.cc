// The signing-key cache file: its reader, the check of the list it holds,
// its writer, and the resolution that trusts a fresh cache.
//
// Properties: a cache that reads writes back, and the written file reads to
// the same record; a fresh cache for its own server resolves to what its
// list gives, without a fetch.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "envelope/signing_key_cache.h"
#include "fuzz_files.h"

using namespace tv::envelope;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const KeyCache& a, const KeyCache& b) {
  if (a.fetched_at != b.fetched_at || a.fetched_at.OffsetSeconds() != b.fetched_at.OffsetSeconds() ||
      a.server_url != b.server_url || a.keys.size() != b.keys.size()) {
    return false;
  }
  for (size_t i = 0; i < a.keys.size(); ++i) {
    auto x = tv::json::Encode(a.keys[i]), y = tv::json::Encode(b.keys[i]);
    if (!x || !y || *x != *y) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read_path = tv::fuzzing::ScratchDir() / "read" / std::string(kKeyCacheFileName);
  const auto written_path = tv::fuzzing::ScratchDir() / "written" / std::string(kKeyCacheFileName);
  std::filesystem::create_directories(read_path.parent_path());
  tv::fuzzing::WriteWhole(read_path, text);

  auto cache = readKeyCache(read_path);
  if (!cache) return 0;
  auto registry = decodeSigningKeys(cache->keys);

  Check(writeKeyCache(written_path, *cache).has_value());
  auto reread = readKeyCache(written_path);
  Check(reread && Same(*reread, *cache));

  if (cache->server_url.ends_with('/')) return 0;
  bool fetched = false;
  auto fetch = [&]() -> tv::Result<std::vector<tv::api::SigningKey>> {
    fetched = true;
    return tv::Fail(tv::Error("no fetch here"));
  };
  auto resolved = ResolveSigningKeys(read_path, cache->server_url, kKeyCacheMaxAge,
                                     cache->fetched_at.Add(std::chrono::seconds(1)), fetch);
  Check(!fetched && resolved.has_value() == registry.has_value());
  return 0;
}
