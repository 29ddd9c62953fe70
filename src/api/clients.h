// The HTTP clients of the platform calls, built once and never changed; none
// sets headers of its own. The first two are the shared clients of the HTTP
// layer.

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
const http::Client& agentHTTPClient();
// 120 s overall; redirects followed. The notebook calls.
const http::Client& notebookHTTPClient();

}  // namespace tv::api

#endif  // TOLVENAR_API_CLIENTS_H_
