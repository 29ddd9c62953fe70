// Writes seed inputs for the fuzzers: a valid TENV file, its header, its
// manifest and its tar payload, plus a few variants made by the test sealer.

#include <filesystem>
#include <fstream>
#include <string>

#include "envelope/tenv_header.h"
#include "support/tenv_sealer.h"

namespace fs = std::filesystem;
using tv::testing::TenvSealer;

namespace {

void Write(const fs::path& dir, const std::string& name, const std::string& data) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  TenvSealer sealer;
  std::string manifest, plaintext;
  sealer.edit_manifest_bytes = [&](std::string& m) { manifest = m; };
  sealer.edit_plaintext = [&](std::string& p) { plaintext = p; };
  const std::string file = sealer.Seal();
  tv::envelope::MemoryReader in(file);
  auto parsed = tv::envelope::Parse(in);
  if (!parsed) return 1;

  Write(root / "tenv_header", "sealed.tenv", file);
  Write(root / "tenv_header", "head_only.tenv", file.substr(0, 10 + parsed->header_bytes.size()));
  Write(root / "json", "header.json", parsed->header_bytes);
  Write(root / "json", "manifest.json", manifest);
  Write(root / "json", "nested.json", R"({"a":[1,-0,"\u00e9\ud83d\ude00",{"b":null,"c":true}],"d":1.5e3})");
  Write(root / "tar", "payload.tar", plaintext);
  tv::testing::TarMember pax{.name = std::string(150, 'p'), .data = "x", .pax = {{"size", "1"}}};
  tv::testing::TarMember gnu{.name = std::string(150, 'g'), .data = "y", .gnu_long_name = true};
  tv::testing::TarMember link{.name = "l", .type = '2', .linkname = "../x"};
  Write(root / "tar", "long_names.tar", tv::testing::BuildTar({pax, gnu, link}));
  return 0;
}
