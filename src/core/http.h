// HTTP client layer.
//
// Every HTTP exchange of the program goes through a Client: the platform API
// calls, object storage, sign-in form posts, previews and event streams. A
// Client is a small value holding a policy (overall time-out, redirects, stall
// guard, idle guard); all clients share one process-wide pool of kept-alive
// connections.
// TLS is verified against the system trust store and proxies come from the
// standard proxy environment variables.
//
// Requests carry exactly the headers the caller set: the library adds only
// Host and, when a body is sent, Content-Length (never Accept, User-Agent,
// Expect or a form Content-Type). The URL is sent as given.
//
// Every connection carries TCP keep-alive (kKeepAliveIdle and the values
// beside it), so that a peer that vanished while an answer was awaited (a
// laptop that slept, a network change, a dropped NAT entry) fails the call
// within about a minute and a half, whatever the client's time-out. A live
// peer's system answers the probes however long its program takes to
// answer, so a slow server is never cut by them.
//
// Transport failures are TransportError values whose text names the method
// and the URL without its query string or user info (download URLs carry
// signatures), never a header value. A request is aborted at once when its
// Context ends; the error then wraps the scope's Err() and Cause().
//
// Clients are safe for concurrent use from any number of threads.

#ifndef TOLVENAR_CORE_HTTP_H_
#define TOLVENAR_CORE_HTTP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tv::http {

struct Header {
  std::string name;
  std::string value;
};

// An ordered list of header fields; lookups ignore the case of names. The
// same name may occur several times.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> list) : list_(list) {}

  // Appends a field (keeps fields of the same name).
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one field (appended when absent).
  void Set(std::string name, std::string value);
  // Removes every field of that name.
  void Remove(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value of that name, or "" when absent.
  std::string Get(std::string_view name) const;
  // All values of that name in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Header>& list() const { return list_; }
  std::vector<Header>::const_iterator begin() const { return list_.begin(); }
  std::vector<Header>::const_iterator end() const { return list_.end(); }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Header> list_;
};

// A request body supplied piecewise, for uploads too large to buffer. The
// reader is called on the requesting thread with an offset into the body and
// a buffer; it copies up to buf.size() bytes starting at that offset and
// returns how many (0 only at the end of the body). Reads are positional so
// the body can be sent again from offset 0 (a 307/308 redirect, a retry on a
// dead kept-alive connection). An error aborts the request with that error
// as cause.
struct BodySource {
  uint64_t length = 0;
  std::function<Result<size_t>(uint64_t offset, std::span<char> buf)> read;

  // A body read from an existing buffer without copying it; `data` must stay
  // valid until the request returns.
  static BodySource FromView(std::string_view data);
};

struct Request {
  std::string method = "GET";
  // Sent exactly as given (no normalisation of the path). Only http and https.
  std::string url;
  Headers headers;
  // The body, unless body_source is set. POST, PUT and PATCH always send a
  // body (Content-Length: 0 when empty); other methods send one only when it
  // is non-empty.
  std::string body;
  std::optional<BodySource> body_source;
  // The most bytes the answer's body may carry; 0: no bound. Past it the
  // exchange stops reading and fails (kTooLarge, "answer body exceeds N
  // bytes"); DoStream's sink has got at most this many bytes by then. The
  // body of a redirect answer that is followed counts the same way.
  size_t body_limit = 0;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// What went wrong in a TransportError.
enum class TransportErrorKind {
  kConnect,     // resolving, connecting, TLS handshake
  kTimeout,     // the client's overall or connect time-out, or the stall guard
  kIdle,        // the idle guard: nothing moved for IdleLimit()
  kReset,       // the connection broke while sending or receiving
  kCanceled,    // the request's Context ended (cancel or deadline)
  kRedirect,    // too many redirects, or a redirect to an unsupported place
  kCutOff,      // the answer's body ended before its declared length
  kBodySource,  // the request's BodySource failed
  kTooLarge,    // the answer's body ran past the request's body_limit
  kOther,
};

// A failure to obtain a complete answer. Text: `Get "https://host/path": why`
// (method in Go-like capitalisation, URL without query, fragment or user
// info). Causes: the scope's Err() and Cause() for kCanceled, the reader's
// error for kBodySource.
class TransportError : public ErrorNode {
 public:
  TransportError(TransportErrorKind kind, std::string method, std::string url, std::string detail,
                 std::vector<Error> causes = {}, std::shared_ptr<const Response> partial = nullptr);
  std::string Message() const override;
  std::vector<Error> Causes() const override { return causes_; }

  TransportErrorKind kind() const { return kind_; }
  // The URL as it appears in the text (already stripped).
  const std::string& url() const { return url_; }
  // When the failure came after the final answer's headers (always for
  // kCutOff): its status, headers and, for Do(), the body bytes that arrived.
  const Response* partial() const { return partial_.get(); }

 private:
  TransportErrorKind kind_;
  std::string op_;
  std::string url_;
  std::string detail_;
  std::vector<Error> causes_;
  std::shared_ptr<const Response> partial_;
};

// "scheme://host[:port]/path" of a URL: query, fragment and user info removed.
std::string RedactUrl(std::string_view url);

// TCP keep-alive of every connection: the first probe after kKeepAliveIdle
// without traffic, then one every kKeepAliveInterval; after kKeepAliveProbes
// unanswered probes in a row the system drops the connection and the
// exchange fails (kReset). A dead peer is so noticed 30 + 6 x 10 = 90 s after
// the last byte it sent, well inside the 150 to 300 s that the platform's
// long calls may take, and idle NAT and firewall entries (often dropped
// after a few minutes of silence) are kept alive.
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 6;

struct ClientOptions {
  // The whole exchange, redirects and body included; zero means none. A
  // Context deadline that comes earlier applies too.
  std::chrono::milliseconds timeout{0};
  // When false, a 3xx answer is handed back as the response.
  bool follow_redirects = true;
  // Redirects followed at most; the next one fails ("stopped after 10 redirects").
  int max_redirects = 10;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The stall guard: when set, an exchange that moves less than 1 byte/s for
  // StallLimit() is aborted (kTimeout, "Operation too slow"), and the wait for
  // the answer's first byte counts too. Meant for object-store and file
  // downloads, whose callers retry or resume; the platform's own calls set
  // the idle guard instead, as an answer may come slowly yet steadily.
  bool stall_guard = false;
  // The idle guard: when set, an exchange during which no byte arrives and
  // none is sent for IdleLimit() is aborted (kIdle, "no answer from the
  // platform for N s"); the connection and the wait for the first byte of
  // the answer count too. However long an answer takes, it is never cut
  // while its bytes keep coming. The platform's calls set it.
  bool idle_guard = false;
};

// How long a guarded exchange may move less than 1 byte/s: 120 s unless set
// otherwise. Read when an exchange starts; safe to call from any thread.
// Values below 1 s count as 1 s.
std::chrono::seconds StallLimit();
void SetStallLimit(std::chrono::seconds limit);

// How long an exchange with the idle guard may go without a byte moving:
// kDefaultIdleLimit unless set otherwise. Read when an exchange starts; safe
// to call from any thread. Values below 1 ms count as 1 ms.
inline constexpr std::chrono::seconds kDefaultIdleLimit{120};
std::chrono::milliseconds IdleLimit();
void SetIdleLimit(std::chrono::milliseconds limit);

// The environment variable that sets the idle limit of every role of the
// program, and how its value reads: a duration with a unit ("90s", "2m",
// "1m30s", "500ms") or a bare number of seconds ("90", "1.5"), above zero.
// Anything else is refused: `invalid TOLVENAR_CALL_TIMEOUT "<value>": want
// a duration above zero such as 90s or 2m, or a number of seconds`.
inline constexpr char kIdleLimitEnv[] = "TOLVENAR_CALL_TIMEOUT";
Result<std::chrono::milliseconds> ParseIdleLimit(std::string_view text);
// Sets the idle limit from kIdleLimitEnv when it is set and not empty (the
// default stays otherwise); the refusal of ParseIdleLimit when its value
// does not read.
Status ApplyIdleLimitSetting();

// True when `err` holds a TransportError of a request that may have been
// carried out though its answer never came whole: it was cut by a limit, the
// connection broke, or its scope ended. A request that could not connect, or
// that was refused before it was sent, gives false.
bool AnswerMissing(const Error& err);
// True when `err` holds a TransportError of the idle guard.
bool IsIdleCut(const Error& err);

// Called once with the status and headers of the final answer, before its
// body; false stops the exchange there (not an error).
using HeadersFn = std::function<bool(const Response& head)>;
// Receives the answer's body in pieces; false stops the transfer (not an error).
using SinkFn = std::function<bool(std::string_view chunk)>;

// Redirects: 301, 302 and 303 continue with GET (HEAD stays HEAD) and no
// body; 307 and 308 keep method and body. Only http and https targets are
// followed (another scheme fails). The Authorization, Cookie, Cookie2 and
// WWW-Authenticate headers are carried only while every target is the first
// request's host or a subdomain of it; other headers are carried unchanged.
class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(options) {}

  const ClientOptions& options() const { return options_; }
  // A copy of this client that hands redirect answers back.
  Client WithoutRedirects() const;

  // Sends req and reads the whole answer. Any status is a response; only a
  // failure to obtain a complete answer is an error (a TransportError).
  Result<Response> Do(const Context& ctx, const Request& req) const;

  // Sends req and streams the answer's body to sink. Returns the status and
  // headers (empty body). A body that breaks off is an error after sink got
  // the bytes that arrived. on_headers may be empty.
  Result<Response> DoStream(const Context& ctx, const Request& req, const HeadersFn& on_headers,
                            const SinkFn& sink) const;

 private:
  ClientOptions options_;
};

// The shared clients, built on first use and never changed.
// No overall time-out, no stall or idle guard; redirects followed (at most 10).
const Client& DefaultClient();
// No overall time-out, no stall or idle guard; redirects handed back.
const Client& NoRedirectClient();

namespace internal {
// True when host `sub` is `parent` or a subdomain of it (the rule for carrying
// credentials across a redirect). Exposed for tests.
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent);
}  // namespace internal

}  // namespace tv::http

#endif  // TOLVENAR_CORE_HTTP_H_
