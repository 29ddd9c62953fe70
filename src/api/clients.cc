#include "api/clients.h"

#include <chrono>

namespace tv::api {

const http::Client& agentHTTPClient() {
  static const http::Client c(http::ClientOptions{.timeout = std::chrono::seconds(30)});
  return c;
}

const http::Client& notebookHTTPClient() {
  static const http::Client c(http::ClientOptions{.timeout = std::chrono::seconds(120)});
  return c;
}

}  // namespace tv::api
