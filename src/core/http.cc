/*
 * Carries out HTTP and HTTPS requests over libcurl's multi interface and follows redirects itself
 * instead of leaving them to libcurl. Client::Do and Client::DoStream both go through Exchange,
 * which takes a slot from a process-wide pool, calls RunHop once per URL and hands the slot back
 * at the end. RunHop builds the header list, configures the easy handle, lets Drive pump the
 * transfer and turns the outcome into an answer or a TransportError. The callbacks that libcurl
 * makes meanwhile share their state with RunHop through one Hop, made anew for each URL. The stall
 * and idle limits are process-wide and are read when a hop starts.
 */
#include "core/http.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/env.h"
#include "core/shared_library.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace tv::http {
namespace {

// The size test must come first: this form of std::equal reads as many characters of `b` as `a`
// has. The casts are needed because std::tolower is undefined for a negative char.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The result points into the argument's storage, so it must not outlive it. Text made of blanks
// only gives an empty view.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Process-wide pool of transfer slots. A slot is one multi handle with one easy
// handle; the multi keeps the kept-alive connections of the slot. A request
// takes a slot for its whole exchange, so slots are never shared between
// threads; returning slots last-in first-out lets sequential requests reuse
// the same connection.

void GlobalInit() {
  // call_once makes threads that arrive together wait until the initialisation is complete.
  // Acquire needs it only before making handles: an idle slot shows that it has already run.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  // RunHop has taken the easy handle out of the multi by now, so the easy handle can go first and
  // the multi, with its connections, after it. Either pointer may be null when its creation
  // failed.
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

class SlotPool {
 public:
  // The lock covers the idle list only; new handles are made outside it. Gives null when either
  // handle cannot be made, the half-made slot being freed on the way out, and Exchange reports
  // that as an error.
  std::unique_ptr<Slot> Acquire() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Slot> s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    GlobalInit();
    auto s = std::make_unique<Slot>();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  // With kMaxIdle slots already idle, the slot is destroyed together with its connections. That
  // happens after the lock is released, since a parameter outlives the function's locals.
  void Release(std::unique_ptr<Slot> s) {
    std::lock_guard<std::mutex> lk(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kMaxIdle = 32;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

SlotPool& Pool() {
  static SlotPool* pool = new SlotPool();  // lives until exit; threads may still run at exit
  return *pool;
}

// Both limits are plain counts in atomics, so they can be changed while transfers run. Relaxed
// order is enough because no other data is published through them.
std::atomic<int64_t> stall_limit_seconds{120};
std::atomic<int64_t> idle_limit_millis{std::chrono::milliseconds(kDefaultIdleLimit).count()};

// ---------------------------------------------------------------------------
// URL pieces.

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Gives nothing for text libcurl cannot parse. Scheme and host come back in lower case, so that
// Exchange can compare them with plain string equality.
std::optional<UrlParts> ParseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      // A URL without a host (file:///x) keeps an empty one.
      if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) host = nullptr;
      out = UrlParts{Lower(scheme), host ? Lower(host) : ""};
    }
    // curl_free accepts null, so this one place covers the paths where a part was not obtained.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

// These are the headers Exchange leaves out once a redirect has led away from the first host's
// domain.
bool IsSensitiveHeader(std::string_view name) {
  return EqualsNoCase(name, "Authorization") || EqualsNoCase(name, "WWW-Authenticate") ||
         EqualsNoCase(name, "Cookie") || EqualsNoCase(name, "Cookie2");
}

// "GET" -> "Get", as error texts name the operation.
std::string OpName(std::string_view method) {
  std::string op = Lower(std::string(method));
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// Used for header names and for the method, which both go into the request as they stand. Control
// characters, the space, DEL, bytes above ASCII and the separators are refused, so a name cannot
// hold a colon or a line break.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

// CR or LF in a value would begin another header line, and a NUL would cut the C string handed to
// curl_slist_append. Other control characters, such as a tab, pass.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Other 3xx answers, such as 300 and 304, are not followed and reach the caller as ordinary
// answers.
bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// ---------------------------------------------------------------------------
// One HTTP exchange on one slot (no redirect handling).

// Receive buffer of every exchange and send buffer of large request bodies.
constexpr long kTransferBuffer = 256 * 1024;
// Bodies up to this size keep libcurl's default send buffer.
constexpr uint64_t kSmallBody = 64 * 1024;

// The pointers are borrowed and must stay valid until Drive returns. Since each URL gets a new
// Hop, a body that is sent again after a redirect starts at offset 0. The Hop must not move during
// the transfer, as libcurl holds its address and that of errbuf.
struct Hop {
  // Inputs.
  const BodySource* source = nullptr;
  bool intercept_redirects = false;
  const HeadersFn* on_headers = nullptr;
  const SinkFn* sink = nullptr;
  std::string* collect = nullptr;
  size_t body_limit = 0;  // 0: none

  // State and outputs.
  uint64_t offset = 0;
  uint64_t received = 0;  // body bytes of this answer so far
  // When a byte last moved either way (the exchange's start at first), for
  // the idle guard.
  Clock::time_point last_io = Clock::now();
  bool too_large = false;  // the body ran past body_limit
  Response head;
  // Set by the blank line that ends the final answer's headers, or by the first body bytes passed
  // on. Header lines that come later are trailers.
  bool headers_done = false;
  bool redirect = false;
  bool stopped = false;  // the caller's callback asked to stop
  std::optional<Error> source_error;
  std::optional<std::string> callback_failure;
  // Starts zeroed because Failed takes an empty first byte to mean that libcurl left no text.
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// Runs a caller's header or body callback for libcurl: `len` to go on, 0 to
// stop the transfer (the callback said stop, or threw; a throw is kept as the
// request's failure so it never unwinds through libcurl).
template <class Fn, class Arg>
size_t CallerCallback(Hop* h, Fn& fn, const Arg& arg, size_t len) {
  try {
    if (fn(arg)) return len;
    h->stopped = true;
  } catch (const std::exception& e) {
    h->callback_failure = e.what();
  } catch (...) {
    h->callback_failure = "unknown exception";
  }
  // A count other than `len` makes libcurl end the transfer with a write error. RunHop tells the
  // reason from `stopped` and `callback_failure`, not from that code.
  return 0;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// a block. Each status line starts the head afresh, so after "100 Continue" and then "200 OK" only
// the headers of the 200 remain.
size_t HeaderCb(char* buf, size_t size, size_t n, void* ud) {
  auto* h = static_cast<Hop*>(ud);
  const size_t len = size * n;
  h->last_io = Clock::now();
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (h->headers_done) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    h->head.status = 0;
    h->head.headers = Headers();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      // Takes at most three digits after the first space. In "HTTP/1.1 204 No Content" the space
      // is at index 8, so indexes 9 to 11 are read and the code grows 2, 20, 204. A line without a
      // space leaves the status 0, and Answered then asks libcurl for it.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
      }
      h->head.status = code;
    }
    return len;
  }
  if (line.empty()) {
    // headers_done stays false here, so the status line that follows is still read and on_headers
    // is not called for the interim answer.
    if (h->head.status >= 100 && h->head.status < 200) return len;  // an interim answer
    // A redirect status without Location is treated as the final answer. When the redirect is to
    // be followed, on_headers is skipped, so the caller sees the head of the final answer only.
    if (h->intercept_redirects && IsRedirectStatus(h->head.status) && h->head.headers.Has("Location")) {
      h->redirect = true;
      h->headers_done = true;
      return len;
    }
    h->headers_done = true;
    if (h->on_headers && *h->on_headers) return CallerCallback(h, *h->on_headers, h->head, len);
    return len;
  }
  // For example "X-A: one" followed by " two" is kept as one header with the value "one two". An
  // indented line before any header has nothing to continue and falls through to the colon search.
  if ((line.front() == ' ' || line.front() == '\t') && !h->head.headers.empty()) {
    // A folded continuation line: append to the last value.
    Headers rebuilt;
    const auto& list = h->head.headers.list();
    for (size_t i = 0; i + 1 < list.size(); ++i) rebuilt.Add(list[i].name, list[i].value);
    rebuilt.Add(list.back().name, list.back().value + " " + std::string(TrimBlanks(line)));
    h->head.headers = std::move(rebuilt);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  h->head.headers.Add(std::string(TrimBlanks(line.substr(0, colon))), std::string(TrimBlanks(line.substr(colon + 1))));
  return len;
}

size_t WriteCb(char* buf, size_t size, size_t n, void* ud) {
  auto* h = static_cast<Hop*>(ud);
  const size_t len = size * n;
  h->last_io = Clock::now();
  // Counted before the redirect test, so body_limit also bounds the body of a redirect answer that
  // is being dropped. The chunk that crosses the limit is not delivered: with a limit of 10 and 8
  // bytes received, a chunk of 5 makes 13 and ends the transfer.
  h->received += len;
  if (h->body_limit != 0 && h->received > h->body_limit) {
    h->too_large = true;
    return 0;
  }
  if (h->redirect) return len;  // a redirect answer's body is drained and dropped
  h->headers_done = true;
  std::string_view chunk(buf, len);
  // Client::Do sets only `collect` and Client::DoStream only `sink`.
  if (h->collect) h->collect->append(chunk);
  if (h->sink && *h->sink) {
    const size_t taken = CallerCallback(h, *h->sink, chunk, len);
    h->last_io = Clock::now();  // the caller's time with the bytes is not the peer's silence
    return taken;
  }
  return len;
}

size_t ReadCb(char* buf, size_t size, size_t n, void* ud) {
  auto* h = static_cast<Hop*>(ud);
  // Cannot wrap: SeekCb keeps the offset within the length, and each read below advances it by no
  // more than what remained.
  const uint64_t remaining = h->source->length - h->offset;
  if (remaining == 0) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, size * n));
  try {
    Result<size_t> got = h->source->read(h->offset, std::span<char>(buf, want));
    if (!got) {
      h->source_error = got.error();
      return CURL_READFUNC_ABORT;
    }
    // A zero with bytes still due would tell libcurl that the body is complete although its full
    // length was announced. More than `want` cannot be a true count for this buffer.
    if (*got == 0 || *got > want) {
      h->source_error = Errorf("body source gave {} bytes at offset {} of {}", *got, h->offset, h->source->length);
      return CURL_READFUNC_ABORT;
    }
    h->offset += *got;
    // Taken after the read, so time the source spent producing the bytes does not count as silence
    // of the peer.
    h->last_io = Clock::now();
    return *got;
  } catch (const std::exception& e) {
    h->source_error = Errorf("body source: {}", e.what());
  } catch (...) {
    h->source_error = Error("body source: unknown exception");
  }
  return CURL_READFUNC_ABORT;
}

// libcurl calls this when it has to send the body again from an earlier point. An offset equal to
// the length is allowed, and ReadCb then reports the end of the body.
int SeekCb(void* ud, curl_off_t off, int origin) {
  auto* h = static_cast<Hop*>(ud);
  if (origin != SEEK_SET || off < 0 || static_cast<uint64_t>(off) > h->source->length) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  h->offset = static_cast<uint64_t>(off);
  return CURL_SEEKFUNC_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The kind decides what AnswerMissing says of the failure, so moving a code between groups changes
// the result for its callers too.
TransportErrorKind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_PROXY:
      return TransportErrorKind::kConnect;
    // The connect time-out, the client's overall time-out and the stall guard all end with this
    // code.
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::kTimeout;
    case CURLE_PARTIAL_FILE:
      return TransportErrorKind::kCutOff;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransportErrorKind::kReset;
    default:
      return TransportErrorKind::kOther;
  }
}

// Removes every occurrence of `url` and of its query from curl's message text.
std::string Scrub(std::string text, const std::string& url, const std::string& redacted) {
  auto replace_all = [&](std::string_view what, std::string_view with) {
    // An empty pattern matches at every position, and with an empty replacement the loop below
    // would never advance.
    if (what.empty()) return;
    // The search goes on behind the inserted text. This matters when the replacement contains the
    // pattern, as for a URL that redaction leaves unchanged.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size())) {
      text.replace(p, what.size(), with);
    }
  };
  // The whole URL has to be replaced before its query is. With the query gone, the full URL would
  // no longer match, and a user part in front of the host would stay in the text.
  replace_all(url, redacted);
  size_t q = url.find('?');
  if (q != std::string::npos) replace_all(std::string_view(url).substr(q), "");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Kept apart because they are enforced in different places and fail differently: libcurl watches
// the client's one, which ends as kTimeout, while Drive watches the Context's, which ends as
// kCanceled.
struct Deadlines {
  std::optional<Clock::time_point> client;  // the client's overall time-out
  std::optional<Clock::time_point> ctx;     // the Context's own deadline
};

// The error for an ended Context.
Error CanceledError(const Context& ctx, bool deadline_passed, const std::string& op, const std::string& url) {
  // Drive can see the deadline pass before the Context reports an error of its own;
  // `deadline_passed` then picks the error. The message text comes from the cause, which is listed
  // separately only when it differs from the error.
  Error err = ctx.Err().value_or(deadline_passed ? ErrDeadlineExceeded() : ErrCanceled());
  Error cause = ctx.Cause().value_or(err);
  std::vector<Error> causes{err};
  if (!(cause == err)) causes.push_back(cause);
  return Error::Make<TransportError>(TransportErrorKind::kCanceled, op, url, cause.Message(), std::move(causes));
}

// With both members empty, the final answer is in the Hop's head.
struct HopResult {
  std::optional<Error> error;  // set on failure
  std::string redirect_url;    // set when the answer is a redirect to follow
};

// What one exchange sends.
struct HopRequest {
  // The members refer to the caller's objects, which must stay alive and unchanged until RunHop
  // returns.
  const std::string& method;
  const std::string& url;
  const Headers& headers;
  bool send_body;
};

// Builds TransportErrors of one exchange, naming its operation and its
// redacted URL.
struct HopFailure {
  std::string op;
  std::string shown;

  HopResult operator()(TransportErrorKind kind, std::string detail, std::vector<Error> causes = {},
                       std::shared_ptr<const Response> partial = nullptr) const {
    return HopResult{
        Error::Make<TransportError>(kind, op, shown, std::move(detail), std::move(causes), std::move(partial)), {}};
  }
};

// The request's header lines, and the lines that keep libcurl from adding
// headers of its own; the failure when a header is invalid or memory runs out.
std::optional<HopResult> BuildHeaderList(const HopRequest& req, const HopFailure& fail, Slist& list) {
  auto append = [&](const std::string& line) {
    // On success this returns the list's head, which is the old pointer once the list is not
    // empty. The old pointer is therefore released before the reset, or the reset would free the
    // list just extended. On failure the old list stays owned.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      list.release();
      list.reset(next);
    }
    return next != nullptr;
  };
  for (const Header& f : req.headers) {
    // Checked for each header before anything is sent. The message names the field but leaves its
    // value out.
    if (!IsToken(f.name) || HasControl(f.value)) {
      return fail(TransportErrorKind::kOther, fmt::format("invalid header field \"{}\"", f.name));
    }
    // "Name;" is how libcurl sends a header with an empty value.
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    if (!append(line)) return fail(TransportErrorKind::kOther, "out of memory");
  }
  // "Name:" suppresses a header libcurl would add by itself.
  std::vector<std::string> suppress;
  if (!req.headers.Has("Accept")) suppress.push_back("Accept:");
  if (req.send_body && !req.headers.Has("Content-Type")) suppress.push_back("Content-Type:");
  if (req.send_body && !req.headers.Has("Expect")) suppress.push_back("Expect:");
  for (const auto& s : suppress) {
    if (!append(s)) return fail(TransportErrorKind::kOther, "out of memory");
  }
  return std::nullopt;
}

// Turns TCP keep-alive on for every socket an exchange opens (see
// kKeepAliveIdle in http.h). Set here rather than through libcurl's own
// keep-alive options, which cannot set the probe count in every release we
// run on. A socket that refuses an option (not TCP) goes on without it.
int KeepAliveSocket(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const int on = 1;
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int probes = kKeepAliveProbes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  // Another value would make libcurl give up the connection.
  return CURL_SOCKOPT_OK;
}

// Sets every option of the exchange on the slot's easy handle.
void ConfigureEasy(CURL* e, const ClientOptions& opt, const Deadlines& dl, const HopRequest& req, const Slist& list,
                   Hop& h) {
  // Drops the options of the slot's previous exchange, among them pointers to a Hop that is gone.
  // Live connections survive the reset, so they can still be reused.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which does not work with requests on
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Sends a path such as "/a/../b" as written instead of letting libcurl shorten it.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // Exchange follows redirects itself so that it can check the scheme, change the method and drop
  // headers at each step.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this, a proxy's answer to CONNECT would reach HeaderCb. Its blank line would set
  // headers_done, and the real answer's headers would then be skipped as trailers.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &KeepAliveSocket);
  if (opt.stall_guard) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(StallLimit().count()));
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h.errbuf);
  // libcurl keeps the pointer and does not copy the list, so the list must outlive the transfer.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderCb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteCb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &h);
  // Large bodies move in far fewer system calls (and loopback acknowledgements)
  // with buffers well above libcurl's 16 KiB receive and 64 KiB send defaults.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kTransferBuffer);
  if (dl.client) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl.client - Clock::now()).count();
    // The deadline is fixed once per request, so hops share it: with 30 s allowed and 12 s used,
    // the next hop gets 18 s. The floor of 1 matters because libcurl takes 0 as no time-out.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
  }
  const std::string& method = req.method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.send_body) {
    // With no POST data set, libcurl pulls the body from ReadCb. The size is given explicitly so
    // that it is announced up front, even when it is 0.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(h.source->length));
    if (h.source->length > kSmallBody) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBuffer);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &ReadCb);
    curl_easy_setopt(e, CURLOPT_READDATA, &h);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &SeekCb);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &h);
    // Changes only the method word: a PUT or PATCH is sent through the same machinery as a POST.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// How driving the transfer ended.
struct DriveResult {
  CURLcode rc = CURLE_OK;
  bool ended = false;            // the Context ended
  bool deadline_passed = false;  // ... at its deadline
  bool idle = false;             // nothing moved for the idle limit
};

// Runs the added transfer until libcurl finishes it, the Context ends or,
// when `idle` is above zero, nothing has moved for that long.
DriveResult Drive(Slot& slot, CURL* e, const Context& ctx, const Deadlines& dl, std::chrono::milliseconds idle,
                  Hop& h) {
  DriveResult d;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot.multi, &running);
    if (mc != CURLM_OK) {
      // KindOf maps this code to kOther, and Failed takes the text from errbuf.
      d.rc = CURLE_FAILED_INIT;
      std::snprintf(h.errbuf, sizeof(h.errbuf), "%s", curl_multi_strerror(mc));
      return d;
    }
    if (running == 0) {
      int left = 0;
      // Stands unless a completion message for this handle replaces it, so a transfer that ends
      // without one is not mistaken for success. Reading until the queue is empty leaves nothing
      // behind for the slot's next exchange.
      d.rc = CURLE_GOT_NOTHING;
      while (CURLMsg* m = curl_multi_info_read(slot.multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == e) d.rc = m->data.result;
      }
      return d;
    }
    long wait_ms = 1000;
    if (idle.count() > 0) {
      // Measured from the last byte, so that no limit however large
      // overflows the clock.
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - h.last_io);
      if (quiet >= idle) {
        d.idle = true;
        return d;
      }
      // The extra millisecond makes up for the truncation above, so the poll does not end just
      // short of the limit. With a limit of 90000 ms and 89400 ms of quiet, the wait is 601 ms.
      wait_ms = std::min<long>(wait_ms, static_cast<long>((idle - quiet).count()) + 1);
    }
    if (dl.ctx) {
      auto now = Clock::now();
      if (now >= *dl.ctx) {
        d.ended = d.deadline_passed = true;
        return d;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl.ctx - now).count() + 1;
      wait_ms = std::min<long>(wait_ms, static_cast<long>(left));
    }
    if (ctx.Done()) {
      d.ended = true;
      return d;
    }
    // Returns early when there is socket activity or when the Context's end calls
    // curl_multi_wakeup. The check after it avoids another round of transfer work for a request
    // that has ended.
    curl_multi_poll(slot.multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    if (ctx.Done()) {
      d.ended = true;
      return d;
    }
  }
}

// The answer of a finished transfer: its status and, for a redirect, where
// it leads.
HopResult Answered(CURL* e, const HopFailure& fail, Hop& h) {
  if (h.head.status == 0) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    h.head.status = static_cast<int>(code);
  }
  HopResult r;
  if (h.redirect) {
    char* loc = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc);
    if (!loc) return fail(TransportErrorKind::kRedirect, "unusable Location in redirect answer");
    r.redirect_url = loc;
  }
  return r;
}

// The failure of a transfer libcurl ended with `rc`: its kind, curl's text
// without the URL's secrets, and the answer's head when one had arrived.
HopResult Failed(CURL* e, CURLcode rc, const std::string& url, const HopFailure& fail, const Hop& h) {
  std::string detail = h.errbuf[0] ? std::string(h.errbuf) : std::string(curl_easy_strerror(rc));
  detail = Scrub(std::move(detail), url, fail.shown);
  TransportErrorKind kind = KindOf(rc);
  long os_errno = 0;
  if (rc == CURLE_COULDNT_CONNECT && curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    detail += " (" + std::error_code(static_cast<int>(os_errno), std::system_category()).message() + ")";
  }
  std::shared_ptr<const Response> partial;
  // The partial answer is attached only when its headers were complete and it was not a redirect
  // to follow. Its body holds what had been collected so far.
  if (h.headers_done && !h.redirect) {
    auto p = std::make_shared<Response>(h.head);
    if (h.collect) p->body = *h.collect;
    partial = std::move(p);
  }
  return fail(kind, std::move(detail), {}, std::move(partial));
}

// "N s" for a limit: whole seconds without a fraction, else as few decimals
// as it needs ("1.5 s").
std::string SecondsText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

// The idle guard's failure, with the answer's head when one had arrived.
HopResult IdleFailure(const HopFailure& fail, std::chrono::milliseconds idle, const Hop& h) {
  std::shared_ptr<const Response> partial;
  if (h.headers_done && !h.redirect) {
    auto p = std::make_shared<Response>(h.head);
    if (h.collect) p->body = *h.collect;
    partial = std::move(p);
  }
  return fail(TransportErrorKind::kIdle, "no answer from the platform for " + SecondsText(idle), {},
              std::move(partial));
}

// Runs one exchange on `slot`. On success h.head holds the answer.
HopResult RunHop(Slot& slot, const Context& ctx, const ClientOptions& opt, const Deadlines& dl, const HopRequest& req,
                 Hop& h) {
  // The method and URL are reduced to their displayable forms once here, and each failure built
  // through `fail` carries them.
  const HopFailure fail{OpName(req.method), RedactUrl(req.url)};
  if (!IsToken(req.method)) return fail(TransportErrorKind::kOther, "invalid method");
  Slist list;
  if (auto refused = BuildHeaderList(req, fail, list)) return std::move(*refused);

  CURL* e = slot.easy;
  ConfigureEasy(e, opt, dl, req, list, h);
  if (curl_multi_add_handle(slot.multi, e) != CURLM_OK) return fail(TransportErrorKind::kOther, "add transfer");
  const std::chrono::milliseconds idle = opt.idle_guard ? IdleLimit() : std::chrono::milliseconds(0);
  // Restarted here so that the time spent preparing the request does not count towards the idle
  // limit.
  h.last_io = Clock::now();
  const DriveResult d = Drive(slot, e, ctx, dl, idle, h);
  // Needed on each outcome, or the handle could not be added again for the next hop.
  curl_multi_remove_handle(slot.multi, e);
  // The list is freed when this function returns, while the handle lives on in its slot.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);

  // Has to come before the success test: an idle stop leaves `rc` at CURLE_OK and `ended` false,
  // and would otherwise pass for a finished answer.
  if (d.idle) return IdleFailure(fail, idle, h);
  if (!d.ended && d.rc == CURLE_OK) return Answered(e, fail, h);
  // A callback that asked to stop is no failure: the empty result makes Exchange return the head
  // received so far.
  if (!d.ended && h.stopped && (d.rc == CURLE_WRITE_ERROR || d.rc == CURLE_ABORTED_BY_CALLBACK)) return {};
  if (d.ended) return HopResult{CanceledError(ctx, d.deadline_passed, fail.op, fail.shown), {}};
  // This case and the two below reach libcurl only as a generic write error or abort, so the
  // recorded reason must be looked at before Failed interprets the code.
  if (h.too_large) {
    return fail(TransportErrorKind::kTooLarge, fmt::format("answer body exceeds {} bytes", h.body_limit));
  }
  if (h.callback_failure) {
    return fail(TransportErrorKind::kOther, "response callback failed: " + *h.callback_failure);
  }
  if (h.source_error) {
    return fail(TransportErrorKind::kBodySource, "read request body: " + h.source_error->Message(), {*h.source_error});
  }
  return Failed(e, d.rc, req.url, fail, h);
}

// The whole exchange, redirects included. `collect`, when set, receives the
// final answer's body.
Result<Response> Exchange(const ClientOptions& opt, const Context& ctx, const Request& req, const HeadersFn* on_headers,
                          const SinkFn* sink, std::string* collect) {
  Deadlines dl;
  // Set once for the whole request, redirects included. A time-out of zero sets no deadline.
  if (opt.timeout.count() > 0) dl.client = Clock::now() + opt.timeout;
  dl.ctx = ctx.Deadline();

  std::string method = req.method;
  std::string url = req.url;
  const Headers* headers = &req.headers;
  Headers stripped;

  std::optional<BodySource> view_source;
  const BodySource* source = req.body_source ? &*req.body_source : nullptr;
  if (!source) {
    // The view reads the request's own bytes without copying them, so `req` must stay alive for
    // the whole exchange.
    view_source = BodySource::FromView(req.body);
    source = &*view_source;
  }
  // POST, PUT and PATCH go out with a body even when it is empty, so its length of 0 is announced.
  bool send_body = req.body_source || !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") send_body = false;

  auto first = ParseUrl(url);
  const std::string first_host = first ? first->host : "";
  bool strip = false;

  std::unique_ptr<Slot> slot = Pool().Acquire();
  if (!slot) {
    // Most likely the HTTP library could not be loaded; then say so.
    std::string why = CurlLibrary().Error();
    return Fail(Error::Make<TransportError>(TransportErrorKind::kOther, OpName(method), RedactUrl(url),
                                            why.empty() ? "cannot create transfer" : why));
  }
  std::optional<AfterFuncHandle> wake = ctx.AfterFunc([m = slot->multi] { curl_multi_wakeup(m); });
  // No handle means that the Context has already ended, so nothing is sent and the slot goes back
  // unused.
  if (!wake) {
    Pool().Release(std::move(slot));
    return Fail(CanceledError(ctx, false, OpName(method), RedactUrl(url)));
  }

  // A placeholder: each way out of the loop below replaces it.
  Result<Response> out = Fail(Error("no answer"));
  for (int redirects = 0;; ++redirects) {
    // Checked for each hop, since a Location can name a scheme that the first URL did not.
    auto parts = ParseUrl(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
      std::string why = parts ? fmt::format("unsupported protocol scheme \"{}\"", parts->scheme) : "invalid URL";
      out = Fail(Error::Make<TransportError>(redirects ? TransportErrorKind::kRedirect : TransportErrorKind::kOther,
                                             OpName(method), RedactUrl(url), why));
      break;
    }
    Hop h;
    h.source = source;
    h.intercept_redirects = opt.follow_redirects;
    h.on_headers = on_headers;
    h.sink = sink;
    if (collect) collect->clear();
    h.collect = collect;
    h.body_limit = req.body_limit;
    HopResult r = RunHop(*slot, ctx, opt, dl, HopRequest{method, url, *headers, send_body}, h);
    if (r.error) {
      out = Fail(*r.error);
      break;
    }
    if (!h.redirect) {
      out = std::move(h.head);
      break;
    }
    // Tested after the redirect has arrived: with max_redirects at 2, up to three requests are
    // sent and the third redirect is refused.
    if (redirects >= opt.max_redirects) {
      out = Fail(Error::Make<TransportError>(TransportErrorKind::kRedirect, OpName(method), RedactUrl(r.redirect_url),
                                             fmt::format("stopped after {} redirects", opt.max_redirects)));
      break;
    }
    const int status = h.head.status;
    // A POST answered with one of these goes on as a GET without a body, while HEAD stays HEAD.
    // After 307 and 308 the method and the body are kept, and the body is sent again.
    if (status == 301 || status == 302 || status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      send_body = false;
    }
    url = std::move(r.redirect_url);
    // The comparison is with the host of the first URL, not of the previous hop. Once headers were
    // stripped they stay stripped, even if a later redirect leads back to the first host.
    if (!strip) {
      auto next = ParseUrl(url);
      if (!next || !internal::IsDomainOrSubdomain(next->host, first_host)) {
        strip = true;
        for (const Header& f : req.headers) {
          if (!IsSensitiveHeader(f.name)) stripped.Add(f.name, f.value);
        }
        headers = &stripped;
      }
    }
  }
  // Must come before the release: the registered function holds the raw multi handle, which
  // Release may destroy or another request may take over.
  wake->Stop();
  Pool().Release(std::move(slot));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

void Headers::Add(std::string name, std::string value) { list_.push_back({std::move(name), std::move(value)}); }

void Headers::Set(std::string name, std::string value) {
  // Has to run before `name` is moved from. The new entry goes to the end of the list, not to the
  // place of the old one.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return EqualsNoCase(h.name, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(list_.begin(), list_.end(), [&](const Header& h) { return EqualsNoCase(h.name, name); });
}

// Gives the first match. An absent header and one with an empty value both give "", so use Has to
// tell them apart.
std::string Headers::Get(std::string_view name) const {
  for (const Header& h : list_) {
    if (EqualsNoCase(h.name, name)) return h.value;
  }
  return "";
}

// Keeps the order in which the headers were added, for fields that may occur more than once.
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : list_) {
    if (EqualsNoCase(h.name, name)) out.push_back(h.value);
  }
  return out;
}

BodySource BodySource::FromView(std::string_view data) {
  BodySource s;
  s.length = data.size();
  // Captures the view and not the bytes, so the data must outlive the source. Reading at or past
  // the end gives 0.
  s.read = [data](uint64_t offset, std::span<char> buf) -> Result<size_t> {
    if (offset >= data.size()) return size_t{0};
    size_t n = std::min<size_t>(buf.size(), data.size() - static_cast<size_t>(offset));
    std::memcpy(buf.data(), data.data() + offset, n);
    return n;
  };
  return s;
}

TransportError::TransportError(TransportErrorKind kind, std::string method, std::string url, std::string detail,
                               std::vector<Error> causes, std::shared_ptr<const Response> partial)
    : kind_(kind),
      op_(std::move(method)),
      url_(std::move(url)),
      detail_(std::move(detail)),
      causes_(std::move(causes)),
      partial_(std::move(partial)) {}

std::string TransportError::Message() const { return fmt::format("{} \"{}\": {}", op_, url_, detail_); }

std::string RedactUrl(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t auth = sep + 3;
  size_t path = url.find('/', auth);
  std::string_view authority = url.substr(auth, path == std::string_view::npos ? url.npos : path - auth);
  // The last "@" is taken, because the user part may contain one itself.
  size_t at = authority.rfind('@');
  std::string out(url.substr(0, auth));
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (path != std::string_view::npos) out += url.substr(path);
  return out;
}

namespace internal {
// Compares exactly, so both hosts must be in the same letter case, as ParseUrl gives them. The dot
// test keeps out names that merely end alike: for the parent "example.org", index 1 is "." in
// "a.example.org" but "y" in "myexample.org".
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string_view::npos) return false;  // an IPv6 literal
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}
}  // namespace internal

std::chrono::seconds StallLimit() { return std::chrono::seconds(stall_limit_seconds.load(std::memory_order_relaxed)); }

void SetStallLimit(std::chrono::seconds limit) {
  // At least 1, because libcurl takes a low-speed time of 0 as no check at all. A new value
  // applies to hops that start later.
  stall_limit_seconds.store(std::max<int64_t>(limit.count(), 1), std::memory_order_relaxed);
}

std::chrono::milliseconds IdleLimit() {
  return std::chrono::milliseconds(idle_limit_millis.load(std::memory_order_relaxed));
}

void SetIdleLimit(std::chrono::milliseconds limit) {
  // At least 1 ms, because Drive treats 0 as no idle limit.
  idle_limit_millis.store(std::max<int64_t>(limit.count(), 1), std::memory_order_relaxed);
}

Result<std::chrono::milliseconds> ParseIdleLimit(std::string_view text) {
  auto refused = [&] {
    return Fail(Errorf("invalid {} {}: want a duration above zero such as 90s or 2m, or a number of seconds",
                       kIdleLimitEnv, Quote(text)));
  };
  // A bare number counts seconds.
  const bool bare =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  // "90" is parsed as "90s" and "1.5" as "1.5s", while text with a unit goes in unchanged.
  auto parsed = ParseDuration(bare ? std::string(text) + "s" : std::string(text));
  if (!parsed) return refused();
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
  // Tested after the conversion, so a duration that truncates to 0 ms is refused as well.
  if (limit.count() <= 0) return refused();
  return limit;
}

Status ApplyIdleLimitSetting() {
  const std::string value = EnvOrDefault(kIdleLimitEnv, "");
  // An empty setting keeps the current limit. An invalid one returns the error and also leaves the
  // limit as it was.
  if (value.empty()) return Ok();
  TV_ASSIGN_OR_RETURN(std::chrono::milliseconds limit, ParseIdleLimit(value));
  SetIdleLimit(limit);
  return Ok();
}

// True for failures after which the request may have reached the server although no complete
// answer came back. A failure to connect is not among them, and neither is an error of another
// type.
bool AnswerMissing(const Error& err) {
  const auto* t = As<TransportError>(err);
  if (t == nullptr) return false;
  switch (t->kind()) {
    case TransportErrorKind::kTimeout:
    case TransportErrorKind::kIdle:
    case TransportErrorKind::kReset:
    case TransportErrorKind::kCutOff:
    case TransportErrorKind::kCanceled:
      return true;
    default:
      return false;
  }
}

bool IsIdleCut(const Error& err) {
  const auto* t = As<TransportError>(err);
  return t != nullptr && t->kind() == TransportErrorKind::kIdle;
}

// Works on a copy of the options, so this client is unchanged. With following off, HeaderCb no
// longer intercepts redirects, and a 302 comes back as an ordinary answer.
Client Client::WithoutRedirects() const {
  ClientOptions o = options_;
  o.follow_redirects = false;
  return Client(o);
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  std::string body;
  Result<Response> r = Exchange(options_, ctx, req, nullptr, nullptr, &body);
  // The body is moved in only on success. After a failure, what had arrived is in the error's
  // partial answer, which holds its own copy.
  if (r) r->body = std::move(body);
  return r;
}

// The body goes to `sink` and is not put into the returned Response. When either callback returns
// false, the call still succeeds, with the head received so far.
Result<Response> Client::DoStream(const Context& ctx, const Request& req, const HeadersFn& on_headers,
                                  const SinkFn& sink) const {
  return Exchange(options_, ctx, req, &on_headers, &sink, nullptr);
}

const Client& DefaultClient() {
  static const Client c;
  return c;
}

const Client& NoRedirectClient() {
  static const Client c = DefaultClient().WithoutRedirects();
  return c;
}

}  // namespace tv::http
