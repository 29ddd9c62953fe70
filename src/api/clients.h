// The HTTP clients of the platform calls, built once and never changed; none
// sets headers of its own.
//
// Every one but the scope-bound clients carries the HTTP layer's idle
// guard: a call ends when nothing has come from the platform for
// http::IdleLimit() (no connection within the connect time-out of 30 s
// counts the same way), never merely because a working answer takes long.
// A call whose caller gives it a limit of its own above the idle limit, for
// which the platform may think in silence for longer than that, goes on a
// scope-bound client instead, so that the guard never cuts it short.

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
// back. The calls whose answer may follow minutes of the platform's
// thought and whose callers bound them with a scope of their own: a chat
// turn and the creation of its thread (the daemon gives "console.chat"
// 300 s), the search summary stream (300 s), the AI search (150 s).
const http::Client& scopeBoundClient();
const http::Client& noRedirectScopeBoundClient();
// 30 s overall; redirects followed. The endpoint agent's calls.
const http::Client& agentHTTPClient();
// 120 s overall; redirects followed. The notebook calls.
const http::Client& notebookHTTPClient();

}  // namespace tv::api

#endif  // TOLVENAR_API_CLIENTS_H_
