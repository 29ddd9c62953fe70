// The stored sign-in record: its decoder, and the store's reading of it from
// the secret store and from the credentials file.
//
// The first byte picks the home the rest is read from (even: the secret
// store's item, odd: the file, the secret store being unreachable).
// Properties: the store hands out exactly the record that DecodeCredentials
// reads from the same text, or refuses what it refuses; a decoded record
// encodes (unless its expiry lies outside the years 0 to 9999), and its
// encoding decodes to an equal record that encodes the same.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "auth/secret_store.h"
#include "fuzz_files.h"

using namespace tv::auth;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A secret store that holds `secret`, or cannot be reached when it is empty.
class FixedStore : public SecretStore {
 public:
  std::string secret;
  tv::Result<std::string> Get() override {
    if (secret.empty()) return tv::Fail(tv::Error("secret store unreachable"));
    return secret;
  }
  tv::Status Set(std::string_view) override { return tv::Fail(tv::Error("read only")); }
  tv::Status Delete() override { return tv::Fail(tv::Error("read only")); }
};

// The credentials file of this process's configuration directory.
const std::filesystem::path& FilePath() {
  static const auto* path = [] {
    ::unsetenv("TOLVENAR_CREDENTIALS_JSON");
    ::setenv("XDG_CONFIG_HOME", tv::fuzzing::ScratchDir().c_str(), 1);
    std::filesystem::create_directories(tv::fuzzing::ScratchDir() / "tolvenar");
    return new std::filesystem::path(CredentialsFilePath());
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto store = std::make_shared<FixedStore>();
  if (data[0] % 2 == 0 && !text.empty()) {
    store->secret = std::string(text);
  } else {
    tv::fuzzing::WriteWhole(FilePath(), text);
  }
  auto loaded = CredentialStore(store).Load(tv::Context::Background());
  auto decoded = DecodeCredentials(text);
  Check(loaded.has_value() == decoded.has_value());
  if (!decoded) return 0;
  Check(*loaded == *decoded);

  auto encoded = EncodeCredentials(*decoded);
  if (!encoded) {
    const int64_t s = decoded->expires_at.UnixSeconds();
    Check(s < -62167219200 || s >= 253402300800);  // 0000-01-01 and 10000-01-01, UTC
    return 0;
  }
  auto again = DecodeCredentials(*encoded);
  Check(again && *again == *decoded);
  auto reencoded = EncodeCredentials(*again);
  Check(reencoded && *reencoded == *encoded);
  return 0;
}
