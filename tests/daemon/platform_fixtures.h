// What the daemon's tests script on the platform and in object storage:
// transfer sessions, collections with their assets and children, and a
// client of the S3-protocol test server.

#ifndef TOLVENAR_TESTS_DAEMON_PLATFORM_FIXTURES_H_
#define TOLVENAR_TESTS_DAEMON_PLATFORM_FIXTURES_H_

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/s3_client.h"
#include "support/fake_server.h"

namespace tv::daemon {

// A client of the S3-protocol test server at `endpoint`.
inline storage::S3Client MotoClient(const std::string& endpoint) {
  storage::S3ClientConfig cfg;
  cfg.credentials = {"testing", "testing", ""};
  cfg.region = "us-east-1";
  cfg.endpoint = endpoint;
  cfg.path_style = true;
  return storage::S3Client(cfg);
}

// An upload or download session as the platform answers it.
struct SessionSpec {
  std::string transfer_id;
  std::string endpoint;
  std::string bucket;
  std::string prefix;
  nlohmann::json files = nlohmann::json::array();
  std::string region = "us-east-1";
  std::string access_key = "testing";
  std::string secret_key = "testing";
  std::string session_token = "testing";
};

inline std::string SessionJSON(const SessionSpec& s) {
  return nlohmann::json{{"transfer_id", s.transfer_id},
                        {"credentials",
                         {{"access_key_id", s.access_key},
                          {"secret_access_key", s.secret_key},
                          {"session_token", s.session_token},
                          {"region", s.region},
                          {"bucket", s.bucket}}},
                        {"endpoint", s.endpoint},
                        {"prefix", s.prefix},
                        {"files", s.files},
                        {"expires_at", "2099-01-01T00:00:00Z"}}
      .dump();
}

// Routes the asset listing (one page) and the child collections of `id`;
// children are (id, title) pairs. Each is answered once: a walk that comes
// back to a collection it has listed gets 500 and fails instead of circling.
inline void RouteCollection(tv::testing::FakeServer& platform, const std::string& id,
                            const std::vector<std::string>& assets,
                            const std::vector<std::pair<std::string, std::string>>& children) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& a : assets) rows.push_back({{"id", a}, {"is_starred", false}});
  platform.Route("GET", "/api/collections/" + id + "/assets/",
                 {tv::testing::Answer::Json(200, rows.dump()), tv::testing::Answer::Status(500, "listed again")});
  nlohmann::json edges = nlohmann::json::array();
  for (const auto& [cid, title] : children) edges.push_back({{"id", cid}, {"title", title}});
  platform.Route("GET", "/api/collections/" + id + "/edges/",
                 {tv::testing::Answer::Json(200, edges.dump()), tv::testing::Answer::Status(500, "listed again")});
}

}  // namespace tv::daemon

#endif  // TOLVENAR_TESTS_DAEMON_PLATFORM_FIXTURES_H_
