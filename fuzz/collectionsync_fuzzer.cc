// What the collection sync reads: the platform's cache-manifest pages and
// the sync's own state file in the destination.
//
// The first byte picks what the rest is (even: a manifest page as the
// platform answers it, odd: the state file ".tolvenar/manifest.json").
// Properties: a decoded page encodes, and its encoding decodes to a page that
// encodes the same; an entry's path that the sync accepts is relative and
// made of plain names only; a state file that loads saves, and the saved file
// loads to the same state.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/notebooks.h"
#include "collectionsync/confined.h"
#include "core/json.h"
#include "fuzz_files.h"

using namespace tv::collectionsync;

namespace {

constexpr const char* kCollection = "7f3c9a52-1d4e-4b8a-9c2f-5e6d7a8b9c0d";

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckPath(const std::string& path) {
  auto clean = cleanRelative(path);
  if (!clean) return;
  Check(*clean == path && !path.empty() && path.front() != '/' && path.find('\\') == std::string::npos);
  for (size_t start = 0;;) {
    const size_t end = path.find('/', start);
    const std::string_view el = std::string_view(path).substr(start, end - start);
    Check(!el.empty() && el != "." && el != ".." && el.find('\0') == std::string_view::npos);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

void ReadPage(std::string_view text) {
  auto page = tv::json::Decode<tv::api::CacheManifestPage>(text);
  if (!page) return;
  auto encoded = tv::json::Encode(*page);
  Check(encoded.has_value());
  auto again = tv::json::Decode<tv::api::CacheManifestPage>(*encoded);
  Check(again.has_value());
  auto reencoded = tv::json::Encode(*again);
  Check(reencoded && *reencoded == *encoded);
  for (const auto& entry : page->results) CheckPath(entry.relative_path);
}

void ReadState(std::string_view text) {
  const auto& dir = tv::fuzzing::ScratchDir();
  std::filesystem::create_directories(dir / ".tolvenar");
  tv::fuzzing::WriteWhole(dir / ".tolvenar" / "manifest.json", text);
  auto root = Root::OpenPath(dir);
  Check(root.has_value());
  auto state = loadState(*root, kCollection, false);
  if (!state) return;
  Check(saveState(*root, *state).has_value());
  auto again = loadState(*root, kCollection, false);
  Check(again.has_value());
  auto a = tv::json::Encode(*state), b = tv::json::Encode(*again);
  Check(a && b && *a == *b);
  for (const auto& [id, entry] : state->entries) (void)cleanRelative(entry.relative_path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    ReadPage(text);
  } else {
    ReadState(text);
  }
  return 0;
}
