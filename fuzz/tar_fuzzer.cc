// The tar reader and the member-path rule that every extracted name passes.

#include <cstdint>
#include <string_view>

#include "envelope/extract_tree.h"
#include "envelope/tar_reader.h"

using namespace tv::envelope;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryReader in(std::string_view(reinterpret_cast<const char*>(data), size));
  TarReader tar(in);
  for (int members = 0; members < 10000; ++members) {
    auto next = tar.Next();
    if (!next || !*next) return 0;
    (void)SafeTarPath((*next)->name);
    if (!Drain(tar)) return 0;
  }
  return 0;
}
