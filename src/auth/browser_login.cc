/*
 * Signs a user in through the browser with a loopback HTTP listener and an authorization-code
 * exchange. The signing-in thread makes a verifier and a state, binds a port, starts a serving
 * thread and opens the authorization URL, then sleeps on a condition variable. The request handler
 * checks the returned query and fills a code or error slot under a mutex, which wakes the sleeper.
 * A code is then traded for tokens together with the verifier, whose hash went out in the URL. The
 * port must be bound before the URL is built, because the redirect address contains it.
 */
#include "auth/browser_login.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>

#include "auth/refresh.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/env.h"
#include "core/http.h"
#include "core/sync.h"
#include "core/text.h"

// posix_spawnp takes the environment as an argument; passing this one gives the opener the
// program's own variables.
extern char** environ;

namespace tv::auth {

namespace {

constexpr auto kDefaultLimit = std::chrono::seconds(300);
constexpr auto kShutdownLimit = std::chrono::seconds(2);
constexpr const char* kScope = "read write openid";

// The raw bytes are wiped once they are encoded, so only the text form leaves the function. A
// failing random source returns its error before anything is encoded.
Result<std::string> RandomText(size_t n) {
  std::string bytes(n, '\0');
  TV_RETURN_IF_ERROR(crypto::RandomBytes({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()}));
  std::string out = Base64URLEncode(bytes);
  crypto::WipeString(bytes);
  return out;
}

// Works in a single pass over the input, so the ampersands it writes are not escaped a second
// time. Bytes outside the five special characters, UTF-8 sequences included, pass through
// unchanged.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only the heading can carry text from the request (the server's error code), so it alone is
// escaped; the other four inserted values are constants chosen by `success`.
void RenderPage(httplib::Response& res, bool success, std::string_view heading) {
  const char* badge_bg = success ? "rgba(34,197,94,0.12)" : "rgba(239,68,68,0.12)";
  const char* badge_border = success ? "rgba(34,197,94,0.3)" : "rgba(239,68,68,0.3)";
  const char* icon =
      success
          ? R"(<polyline points="20 6 9 17 4 12" stroke="#22c55e"/>)"
          : R"(<line x1="18" y1="6" x2="6" y2="18" stroke="#ef4444"/><line x1="6" y1="6" x2="18" y2="18" stroke="#ef4444"/>)";
  const char* paragraph =
      success ? "You may close this tab and return to the CLI." : "Please close this tab and try again.";
  // This is a format string: literal CSS braces must be doubled, and each single pair takes the
  // next argument in order: background, border, icon, heading, paragraph. A lone brace added to
  // the style block would break the formatting.
  std::string page = fmt::format(
      R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tolvenar auth</title>
<style>
body{{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#141414;color:#fff;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}}
.card{{background:rgba(255,255,255,0.04);border:1px solid rgba(255,255,255,0.1);border-radius:16px;padding:40px 32px;max-width:420px;width:calc(100% - 48px);display:flex;flex-direction:column;align-items:center;text-align:center;box-sizing:border-box}}
.logo{{font-weight:700;font-size:20px;margin-bottom:24px}}
.badge{{width:48px;height:48px;border-radius:50%;display:flex;align-items:center;justify-content:center;background:{};border:1px solid {};margin-bottom:20px}}
h1{{font-size:18px;font-weight:600;margin:0 0 8px}}
p{{color:rgba(255,255,255,0.6);font-size:14px;margin:0}}
</style>
</head>
<body>
<div class="card">
<div class="logo">tolvenar</div>
<div class="badge"><svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">{}</svg></div>
<h1>{}</h1>
<p>{}</p>
</div>
</body>
</html>
)",
      badge_bg, badge_border, icon, HtmlEscape(heading), paragraph);
  // Failure pages are also sent with 200: the page is for the person at the browser, while the
  // outcome reaches Login through the slots of Callback.
  res.status = 200;
  res.set_content(page, "text/html; charset=utf-8");
}

// The query of a request target: the first decodable value of each key.
std::string QueryValue(const std::string& target, std::string_view key) {
  // For "/callback?code=a&code=b" the key "code" gives "a". A missing key, a key without "=" and
  // an empty value all give "", so callers cannot tell them apart and treat each as absent.
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  for (const std::string& pair : Split(std::string_view(target).substr(q + 1), "&")) {
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    size_t eq = pair.find('=');
    auto k = QueryUnescape(std::string_view(pair).substr(0, eq));
    if (!k) continue;
    auto v = QueryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1));
    if (!v) continue;
    if (*k == key) return *v;
  }
  return "";
}

// The callback server and the two one-slot results it hands to Login.
struct Callback {
  httplib::Server server;
  // Set before the serving thread starts and only read afterwards, so the handler compares it
  // without taking the lock.
  std::string expected_state;

  // Guards `code`, `error` and `finished`; `cv` is notified whenever one of them may have changed,
  // and also when the caller's context ends.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> code;
  std::optional<std::string> error;
  bool finished = false;  // the serving thread has returned

  // The first value put in a slot stays, so a reloaded callback page cannot replace a code that
  // Login may be about to use.
  void Put(std::optional<std::string>& slot, std::string value) {
    std::lock_guard<std::mutex> g(mu);
    if (!slot) slot = std::move(value);
    cv.notify_all();
  }

  // Runs on a thread of the HTTP server. Each path fills one slot and then renders the matching
  // page. The server's own error is looked at first, so that a refusal is reported in its words
  // and not as a missing code.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::string err = QueryValue(req.target, "error");
    if (!err.empty()) {
      Put(error, err + ": " + QueryValue(req.target, "error_description"));
      RenderPage(res, false, "Authentication failed: " + err);
      return;
    }
    // A callback without a state reads as "" here and fails the comparison like a wrong one, so
    // its code is not looked at.
    if (QueryValue(req.target, "state") != expected_state) {
      Put(error, "state mismatch \u2013 possible CSRF");
      RenderPage(res, false, "State mismatch. Please try again.");
      return;
    }
    std::string c = QueryValue(req.target, "code");
    if (!c.empty()) {
      Put(code, std::move(c));
      RenderPage(res, true, "You are now logged in. You may close this tab.");
      return;
    }
    Put(error, "missing code parameter");
    RenderPage(res, false, "Missing authorization code.");
  }
};

// Stops the server, waiting at most kShutdownLimit for requests in progress.
void StopServing(const std::shared_ptr<Callback>& cb, std::thread& serving) {
  // A request in progress can outlast the wait, as the read timeout set in Login is 10 s against 2
  // s here. The thread is then detached, so that Login's return is not held up.
  cb->server.stop();
  std::unique_lock<std::mutex> lk(cb->mu);
  bool done = cb->cv.wait_for(lk, kShutdownLimit, [&] { return cb->finished; });
  lk.unlock();
  if (done) {
    serving.join();
  } else {
    serving.detach();  // it owns a reference to cb and ends on its own
  }
}

}  // namespace

Result<std::string> GenerateCodeVerifier() { return RandomText(48); }

Result<std::string> GenerateState() { return RandomText(16); }

std::string CodeChallenge(std::string_view verifier) {
  auto digest = crypto::Sha256(verifier);
  if (!digest) return "";  // a SHA-256 that cannot run leaves nothing to sign in with
  // The 32 raw digest bytes are encoded, not their hexadecimal form. The server has to arrive at
  // the same text from the verifier that ExchangeCode sends.
  return Base64URLEncode({reinterpret_cast<const char*>(digest->data()), digest->size()});
}

// Carries the challenge but not the verifier, which stays in this process until the code is
// exchanged.
std::string BuildAuthURL(std::string_view server_url, std::string_view client_id, std::string_view redirect_uri,
                         std::string_view challenge, std::string_view state) {
  return ServerEndpoint(server_url, "/o/authorize/?") + EncodeQuery({{"client_id", std::string(client_id)},
                                                                     {"code_challenge", std::string(challenge)},
                                                                     {"code_challenge_method", "S256"},
                                                                     {"redirect_uri", std::string(redirect_uri)},
                                                                     {"response_type", "code"},
                                                                     {"scope", kScope},
                                                                     {"state", std::string(state)}});
}

Result<Credentials> ExchangeCode(const Context& ctx, std::string_view server_url, std::string_view client_id,
                                 std::string_view code, std::string_view verifier, std::string_view redirect_uri) {
  http::Request req;
  req.method = "POST";
  req.url = ServerEndpoint(server_url, "/o/token/");
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // No client secret is sent; the verifier ties this request to the earlier challenge.
  // `redirect_uri` must be the same string that went into the authorization URL, port included.
  req.body = EncodeQuery({{"client_id", std::string(client_id)},
                          {"code", std::string(code)},
                          {"code_verifier", std::string(verifier)},
                          {"grant_type", "authorization_code"},
                          {"redirect_uri", std::string(redirect_uri)}});
  req.body_limit = kOAuthAnswerLimit;
  auto resp = http::DefaultClient().Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "token request"));
  if (resp->status != 200) {
    return Fail(Errorf("token endpoint returned {}: {}", resp->status, internal::DescribeErrorBody(resp->body)));
  }
  auto tr = internal::DecodeFirstValue<TokenResponse>(resp->body);
  if (!tr) return Fail(Wrap(tr.error(), "decode token response"));
  return internal::CredentialsFromTokenAnswer(*tr);
}

Status OpenBrowser(const std::string& url) {
  std::string prog = "xdg-open";
  // The URL is one argument of its own, so its "&" and "?" need no quoting. The cast only
  // satisfies the char* type of argv.
  std::array<char*, 3> argv = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  // The opener gets SIGPIPE's default action back, which the program
  // ignores for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // An ignored signal stays ignored across exec, hence the explicit reset. The set takes effect
  // only together with the flag on the next line.
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // The error number is the return value, not errno. Success means that the opener was started,
  // not that a page was shown.
  int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("start xdg-open: {}", std::strerror(rc)));
  // Without a waitpid the finished opener would stay a zombie for as long as this program runs.
  // The pid is captured by value because OpenBrowser returns first.
  SpawnDetached([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  return Ok();
}

Result<Credentials> Login(const Context& ctx, std::string_view server_url, std::string_view client_id,
                          std::chrono::nanoseconds limit, std::ostream& out) {
  if (limit == std::chrono::nanoseconds::zero()) limit = kDefaultLimit;
  // The cap keeps the deadline sum below from overflowing: 100 years is about 3.15e18 ns, while a
  // signed 64-bit count ends near 9.22e18.
  limit = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100));
  auto verifier = GenerateCodeVerifier();
  if (!verifier) return Fail(Wrap(verifier.error(), "generate code verifier"));
  std::string challenge = CodeChallenge(*verifier);
  auto state = GenerateState();
  if (!state) return Fail(Wrap(state.error(), "generate state"));

  auto cb = std::make_shared<Callback>();
  cb->expected_state = *state;
  cb->server.set_read_timeout(10, 0);
  // One request per connection: a browser that keeps its connection open would otherwise hold a
  // server thread and delay the shutdown.
  cb->server.set_keep_alive_max_count(1);
  // The listener must not leak into xdg-open and the browser it starts.
  cb->server.set_socket_options([](int sock) { ::fcntl(sock, F_SETFD, FD_CLOEXEC); });
  int port = cb->server.bind_to_any_port("127.0.0.1");
  if (port < 0) return Fail(Wrap(Errorf("listen tcp 127.0.0.1:0: {}", std::strerror(errno)), "bind callback listener"));
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", port);
  std::string auth_url = BuildAuthURL(server_url, client_id, redirect_uri, challenge, *state);

  // The handlers are stored inside the server that `cb` owns. Capturing the shared pointer in them
  // would form a cycle, and the Callback would never be freed.
  Callback* raw = cb.get();
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); };
  cb->server.Get("/callback", handler);
  cb->server.Post("/callback", handler);
  cb->server.Put("/callback", handler);
  cb->server.Patch("/callback", handler);
  cb->server.Delete("/callback", handler);
  cb->server.Options("/callback", handler);
  // The thread holds its own reference to `cb`, which keeps the server alive if StopServing
  // detaches it. An exception leaving the thread would end the whole program, so it is swallowed,
  // and `finished` is set either way.
  std::thread serving([cb] {
    try {
      cb->server.listen_after_bind();
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(cb->mu);
    cb->finished = true;
    cb->cv.notify_all();
  });
  // stop() only takes effect once the server runs.
  for (int i = 0; i < 1000 && !cb->server.is_running(); ++i) {
    // Polls in steps of 1 ms, about a second in all, and leaves early if the serving thread has
    // already ended.
    std::unique_lock<std::mutex> lk(cb->mu);
    if (cb->finished) break;
    cb->cv.wait_for(lk, std::chrono::milliseconds(1));
  }
  // Runs on every return from here on, timeouts and failures included. It is declared after
  // `serving` and so is destroyed before it; destroying a thread that is still joinable would
  // terminate the program.
  struct Stop {
    std::shared_ptr<Callback>& cb;
    std::thread& t;
    ~Stop() { StopServing(cb, t); }
  } stop{cb, serving};

  if (OpenBrowser(auth_url)) {
    out << "Opening browser for authentication\u2026\n(If nothing happens, visit: " << EscapeControls(auth_url)
        << ")\n";
  } else {
    out << "Could not open browser automatically.\nPlease visit:\n  " << EscapeControls(auth_url) << "\n";
  }
  // The wait below can last minutes, so the prompt must not sit in a buffer.
  out.flush();

  // The limit bounds the whole sign-in from here: the wait for the browser
  // and then the code exchange, with what is left of it, so that a token
  // endpoint that never answers cannot hold the sign-in past it.
  const Clock::time_point deadline = Clock::now() + limit;
  // The end of `ctx` wakes the wait below.
  auto woken = ctx.AfterFunc([raw] {
    // The lock closes the gap between the waiter's check of its condition and its going to sleep;
    // a notification sent in that gap would be lost.
    std::lock_guard<std::mutex> g(raw->mu);
    raw->cv.notify_all();
  });
  std::optional<std::string> code;
  {
    std::unique_lock<std::mutex> lk(cb->mu);
    // With a deadline already past, the condition is still checked once, so a result that is
    // already there is taken.
    if (!cb->cv.wait_until(lk, deadline, [&] { return cb->code || cb->error || ctx.Done(); })) {
      return Fail("timed out waiting for browser callback");
    }
    // A callback that has already arrived goes ahead of the end of `ctx` here. If both slots are
    // filled, the error below wins over the code.
    if (auto err = ctx.Err(); err && !cb->code && !cb->error) return Fail(*err);
    if (cb->error) return Fail("authorization error: " + *cb->error);
    // Copied under the lock, which is released before the exchange, so that handler threads are
    // not blocked during the network call.
    code = *cb->code;
  }
  auto [bounded, cancel] = Context::WithDeadline(ctx, deadline);
  auto exchanged = ExchangeCode(bounded, server_url, client_id, *code, *verifier, redirect_uri);
  cancel();
  return exchanged;
}

}  // namespace tv::auth
