// The local paths that requests name, at the handler: a path with a NUL byte
// or beyond the system's path limit is refused before any executor is
// reached, whatever the request type.

#include <string>

#include <gtest/gtest.h>

#include "fakes.h"

namespace tv::ipc {
namespace {

class LocalPathRequestsTest : public ScriptedFixture {};

TEST_F(LocalPathRequestsTest, APathWithANulOrBeyondThePathLimitIsRefusedBeforeTheExecutor) {
  const std::string kInvalid = "ERR_INVALID_INPUT";
  // JSON text of the paths: the NUL as the client sends it, escaped.
  const std::string nul = R"("/home/u/precious.txt\u0000.download")";
  const std::string longest = "\"/" + std::string(4094, 'p') + "\"";  // PATH_MAX less its NUL
  const std::string over = "\"/" + std::string(4095, 'p') + "\"";
  const std::string kOver = " has 4096 bytes, more than the 4095 of a local path (PATH_MAX)";
  auto upload = [](const std::string& second) {
    return R"({"asset_id":"a","files":[{"local_path":"/ok","filename":"f","size":1},{"local_path":)" + second +
           R"(,"filename":"g","size":1}]})";
  };
  auto dest = [](const std::string& type, const std::string& path) {
    if (type == "asset.download") return R"({"asset_id":"a","dest_dir":)" + path + "}";
    return R"({"collection_id":"c","dest_dir":)" + path + "}";
  };
  const Case cases[] = {
      {"asset.upload", upload(nul), kInvalid, "files[1].local_path holds a NUL byte"},
      {"asset.upload", upload(over), kInvalid, "files[1].local_path" + kOver},
      {"asset.upload", upload(longest), "", "Upload"},
      {"asset.download", dest("asset.download", nul), kInvalid, "dest_dir holds a NUL byte"},
      {"asset.download", dest("asset.download", over), kInvalid, "dest_dir" + kOver},
      {"asset.download", dest("asset.download", longest), "", "Download"},
      {"collection.download", dest("collection.download", nul), kInvalid, "dest_dir holds a NUL byte"},
      {"collection.download", dest("collection.download", over), kInvalid, "dest_dir" + kOver},
      {"collection.download", dest("collection.download", longest), "", "CollectionDownload"},
      {"collection.sync", dest("collection.sync", nul), kInvalid, "dest_dir holds a NUL byte"},
      {"collection.sync", dest("collection.sync", longest), "", "Sync"},
      {"collection.environment", dest("collection.environment", nul), kInvalid, "dest_dir holds a NUL byte"},
      {"collection.environment", dest("collection.environment", over), kInvalid, "dest_dir" + kOver},
      // Without layers to write, the directory is not used.
      {"collection.environment", R"({"collection_id":"c","download_layers":false,"dest_dir":)" + nul + "}", "",
       "Environment"},
  };
  ExpectCases(cases);
}

}  // namespace
}  // namespace tv::ipc
