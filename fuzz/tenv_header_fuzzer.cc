// The TENV file reader: preamble and header parsing, schema and signature
// checks, the keyless frame walk and the decrypting reader.

#include <cstdint>
#include <string_view>
#include <vector>

#include "envelope/tenv_body.h"
#include "envelope/tenv_header.h"

using namespace tv::envelope;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  static const SigningKeyRegistry registry = [] {
    SigningKeyRegistry r;
    r.Add(7, std::vector<uint8_t>(32, 0x5a));
    return r;
  }();
  {
    MemoryReader in(file);
    auto parsed = Parse(in);
    if (!parsed) return 0;
    (void)VerifySignature(parsed->header, registry);
    (void)HeaderMetadata(parsed->header);
    (void)WalkBody(*parsed->body, parsed->header);
  }
  MemoryReader in(file);
  auto parsed = Parse(in);
  if (!parsed) return 0;
  static const std::vector<uint8_t> key(32, 0x42);
  auto reader = DecryptReader::Open(*parsed->body, parsed->header, key);
  if (!reader) return 0;
  (void)Drain(**reader);
  return 0;
}
