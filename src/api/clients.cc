/*
 * Hands out references to shared HTTP clients. Those configured here are function-local statics:
 * built on first use, initialised once even when threads race, and alive until the program exits.
 */
#include "api/clients.h"

#include <chrono>

namespace tv::api {

const http::Client& defaultClient() {
  static const http::Client c(http::ClientOptions{.idle_guard = true});
  return c;
}

const http::Client& noRedirectClient() {
  // Derived from defaultClient, so the two differ only in how redirects are handled.
  static const http::Client c = defaultClient().WithoutRedirects();
  return c;
}

const http::Client& scopeBoundClient() { return http::DefaultClient(); }

const http::Client& noRedirectScopeBoundClient() { return http::NoRedirectClient(); }

const http::Client& agentHTTPClient() {
  static const http::Client c(http::ClientOptions{.timeout = std::chrono::seconds(30), .idle_guard = true});
  return c;
}

const http::Client& notebookHTTPClient() {
  static const http::Client c(http::ClientOptions{.timeout = std::chrono::seconds(120), .idle_guard = true});
  return c;
}

}  // namespace tv::api
