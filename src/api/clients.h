// The HTTP clients of the platform calls. All are the shared clients of the
// HTTP layer, built once and never changed; none sets headers of its own.

#ifndef TOLVENAR_API_CLIENTS_H_
#define TOLVENAR_API_CLIENTS_H_

#include "core/http.h"

namespace tv::api {

// No overall time-out; redirects followed (at most 10); the bearer header is
// carried only to the same host or a subdomain of it.
inline const http::Client& defaultClient() { return http::DefaultClient(); }
// No overall time-out; a redirect answer is handed back as the answer.
inline const http::Client& noRedirectClient() { return http::NoRedirectClient(); }
// 30 s overall; redirects followed. The endpoint agent's calls.
inline const http::Client& agentHTTPClient() { return http::AgentHTTPClient(); }
// 120 s overall; redirects followed. The notebook calls.
inline const http::Client& notebookHTTPClient() { return http::NotebookHTTPClient(); }

}  // namespace tv::api

#endif  // TOLVENAR_API_CLIENTS_H_
