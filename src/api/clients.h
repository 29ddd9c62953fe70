// The HTTP clients of the platform calls, built once and never changed; none
// sets headers of its own.
//
// Every one but the event-stream clients carries the HTTP layer's idle
// guard: a call ends when nothing has come from the platform for
// http::IdleLimit() (no connection within the connect time-out of 30 s
// counts the same way), never merely because a working answer takes long.

#ifndef TOLVENAR_API_CLIENTS_H_
#define TOLVENAR_API_CLIENTS_H_

#include "core/http.h"

namespace tv::api {

// No overall time-out; redirects followed (at most 10); the bearer header is
// carried only to the same host or a subdomain of it.
const http::Client& defaultClient();
// No overall time-out; a redirect answer is handed back as the answer.
const http::Client& noRedirectClient();
// No overall time-out and no idle guard; redirects followed, or handed
// back. The event streams (a chat turn, the search summary), whose first
// byte may follow minutes of the platform's thought: their callers bound
// them with a scope of their own.
const http::Client& eventStreamClient();
const http::Client& noRedirectEventStreamClient();
// 30 s overall; redirects followed. The endpoint agent's calls.
const http::Client& agentHTTPClient();
// 120 s overall; redirects followed. The notebook calls.
const http::Client& notebookHTTPClient();

}  // namespace tv::api

#endif  // TOLVENAR_API_CLIENTS_H_
