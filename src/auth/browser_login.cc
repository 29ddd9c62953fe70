#include "auth/browser_login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "auth/refresh.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/http.h"
#include "core/sync.h"
#include "core/text.h"

extern char** environ;

namespace tv::auth {

namespace {

constexpr auto kDefaultLimit = std::chrono::seconds(300);
constexpr auto kShutdownLimit = std::chrono::seconds(2);
// How long the callback server waits for a connection's request, how much
// of it (request line and headers) it takes, and how many connections it
// keeps open at once (browsers open spare ones that stay silent).
constexpr auto kReadLimit = std::chrono::seconds(10);
constexpr size_t kMaxRequestHead = 64 * 1024;
constexpr size_t kMaxConnections = 32;
constexpr const char* kScope = "read write openid";

Result<std::string> RandomText(size_t n) {
  std::string bytes(n, '\0');
  TV_RETURN_IF_ERROR(crypto::RandomBytes({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()}));
  std::string out = Base64URLEncode(bytes);
  crypto::Wipe({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
  return out;
}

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

// The page shown in the browser after its return.
std::string RenderPage(bool success, std::string_view heading) {
  const char* badge_bg = success ? "rgba(34,197,94,0.12)" : "rgba(239,68,68,0.12)";
  const char* badge_border = success ? "rgba(34,197,94,0.3)" : "rgba(239,68,68,0.3)";
  const char* icon =
      success
          ? R"(<polyline points="20 6 9 17 4 12" stroke="#22c55e"/>)"
          : R"(<line x1="18" y1="6" x2="6" y2="18" stroke="#ef4444"/><line x1="6" y1="6" x2="18" y2="18" stroke="#ef4444"/>)";
  const char* paragraph =
      success ? "You may close this tab and return to the CLI." : "Please close this tab and try again.";
  return fmt::format(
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
}

// The query of a request target: the first decodable value of each key.
std::string QueryValue(const std::string& target, std::string_view key) {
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

// The loopback HTTP/1.1 server the browser comes back to: one request per
// connection, any method. Requests for "/callback" get the page the handler
// makes of the request target; other paths get 404.
class CallbackServer {
 public:
  using Handler = std::function<std::string(const std::string& target)>;

  CallbackServer() = default;
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;
  ~CallbackServer() {
    for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Listens on 127.0.0.1 at a port the system picks and returns the port.
  // The descriptors are close-on-exec: they must not leak into the browser.
  Result<int> Bind() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return Fail(Errorf("listen tcp 127.0.0.1:0: {}", std::strerror(errno)));
    }
    return static_cast<int>(ntohs(addr.sin_port));
  }

  // Serves until Stop() is called (before or during the call).
  void Serve(const Handler& handle) {
    struct Connection {
      int fd;
      std::string head;
      std::chrono::steady_clock::time_point deadline;
    };
    std::vector<Connection> open;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // Connections past their time are dropped unanswered.
      for (size_t i = open.size(); i-- > 0;) {
        if (open[i].deadline <= now) {
          ::close(open[i].fd);
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      int wait_ms = -1;
      for (const Connection& c : open) {
        fds.push_back({c.fd, POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
        wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
      }
      if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      // Connections first (their places in `fds` follow `open`), then the
      // new one, so that the indexes stay right.
      for (size_t i = open.size(); i-- > 0;) {
        if (fds[i + 2].revents == 0) continue;
        if (ReadSome(open[i].fd, open[i].head) && !Answer(open[i].fd, open[i].head, handle)) continue;
        ::close(open[i].fd);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if ((fds[1].revents & POLLIN) != 0) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0 && open.size() < kMaxConnections) {
          open.push_back({fd, {}, std::chrono::steady_clock::now() + kReadLimit});
        } else if (fd >= 0) {
          ::close(fd);
        }
      }
    }
    for (const Connection& c : open) ::close(c.fd);
  }

  // Makes Serve return; safe from any thread.
  void Stop() {
    const unsigned char b = 0;
    ssize_t ignored = ::write(wake_[1], &b, 1);
    (void)ignored;
  }

 private:
  // Appends what `fd` has to `head`; false once the peer is gone, the read
  // failed or the head outgrew its limit.
  static bool ReadSome(int fd, std::string& head) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    head.append(buf, static_cast<size_t>(n));
    return head.size() <= kMaxRequestHead;
  }

  // Answers the request once its head is complete; true while it is not.
  static bool Answer(int fd, const std::string& head, const Handler& handle) {
    if (head.find("\r\n\r\n") == std::string::npos) return true;
    // "METHOD TARGET HTTP/1.1"
    const size_t sp1 = head.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
    const size_t eol = head.find("\r\n");
    if (sp2 == std::string::npos || sp2 > eol) {
      Send(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    const std::string method = head.substr(0, sp1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (target.substr(0, target.find('?')) != "/callback") {
      Send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    const std::string page = handle(target);
    std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n",
        page.size());
    if (method != "HEAD") answer += page;
    Send(fd, answer);
    return false;
  }

  // Writes all of `data`, waiting for room up to kShutdownLimit in all.
  static void Send(int fd, std::string_view data) {
    const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
    ::shutdown(fd, SHUT_WR);
  }

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
};

// The callback server and the two one-slot results it hands to Login.
struct Callback {
  CallbackServer server;
  std::string expected_state;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> code;
  std::optional<std::string> error;
  bool finished = false;  // the serving thread has returned

  void Put(std::optional<std::string>& slot, std::string value) {
    std::lock_guard<std::mutex> g(mu);
    if (!slot) slot = std::move(value);
    cv.notify_all();
  }

  // The page for a callback with request target `target`.
  std::string Handle(const std::string& target) {
    std::string err = QueryValue(target, "error");
    if (!err.empty()) {
      Put(error, err + ": " + QueryValue(target, "error_description"));
      return RenderPage(false, "Authentication failed: " + err);
    }
    if (QueryValue(target, "state") != expected_state) {
      Put(error, "state mismatch \u2013 possible CSRF");
      return RenderPage(false, "State mismatch. Please try again.");
    }
    std::string c = QueryValue(target, "code");
    if (!c.empty()) {
      Put(code, std::move(c));
      return RenderPage(true, "You are now logged in. You may close this tab.");
    }
    Put(error, "missing code parameter");
    return RenderPage(false, "Missing authorization code.");
  }
};

// Stops the server, waiting at most kShutdownLimit for requests in progress.
void StopServing(const std::shared_ptr<Callback>& cb, std::thread& serving) {
  cb->server.Stop();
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
  return Base64URLEncode({reinterpret_cast<const char*>(digest->data()), digest->size()});
}

std::string BuildAuthURL(std::string_view server_url, std::string_view client_id, std::string_view redirect_uri,
                         std::string_view challenge, std::string_view state) {
  return std::string(server_url) + "/o/authorize/?" +
         EncodeQuery({{"client_id", std::string(client_id)},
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
  req.url = std::string(server_url) + "/o/token/";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = EncodeQuery({{"client_id", std::string(client_id)},
                          {"code", std::string(code)},
                          {"code_verifier", std::string(verifier)},
                          {"grant_type", "authorization_code"},
                          {"redirect_uri", std::string(redirect_uri)}});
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
  std::array<char*, 3> argv = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Fail(Errorf("start xdg-open: {}", std::strerror(rc)));
  SpawnDetached([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  return Ok();
}

Result<Credentials> Login(const Context& ctx, std::string_view server_url, std::string_view client_id,
                          std::chrono::nanoseconds limit, std::ostream& out) {
  if (limit == std::chrono::nanoseconds::zero()) limit = kDefaultLimit;
  limit = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100));
  auto verifier = GenerateCodeVerifier();
  if (!verifier) return Fail(Wrap(verifier.error(), "generate code verifier"));
  std::string challenge = CodeChallenge(*verifier);
  auto state = GenerateState();
  if (!state) return Fail(Wrap(state.error(), "generate state"));

  auto cb = std::make_shared<Callback>();
  cb->expected_state = *state;
  auto port = cb->server.Bind();
  if (!port) return Fail(Wrap(port.error(), "bind callback listener"));
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", *port);
  std::string auth_url = BuildAuthURL(server_url, client_id, redirect_uri, challenge, *state);

  Callback* raw = cb.get();
  std::thread serving([cb] {
    try {
      cb->server.Serve([raw = cb.get()](const std::string& target) { return raw->Handle(target); });
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(cb->mu);
    cb->finished = true;
    cb->cv.notify_all();
  });
  struct Stop {
    std::shared_ptr<Callback>& cb;
    std::thread& t;
    ~Stop() { StopServing(cb, t); }
  } stop{cb, serving};

  if (OpenBrowser(auth_url)) {
    out << "Opening browser for authentication\u2026\n(If nothing happens, visit: " << auth_url << ")\n";
  } else {
    out << "Could not open browser automatically.\nPlease visit:\n  " << auth_url << "\n";
  }
  out.flush();

  // The end of `ctx` wakes the wait below.
  auto woken = ctx.AfterFunc([raw] {
    std::lock_guard<std::mutex> g(raw->mu);
    raw->cv.notify_all();
  });
  std::optional<std::string> code;
  {
    std::unique_lock<std::mutex> lk(cb->mu);
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (!cb->cv.wait_until(lk, deadline, [&] { return cb->code || cb->error || ctx.Done(); })) {
      return Fail("timed out waiting for browser callback");
    }
    if (auto err = ctx.Err(); err && !cb->code && !cb->error) return Fail(*err);
    if (cb->error) return Fail("authorization error: " + *cb->error);
    code = *cb->code;
  }
  return ExchangeCode(ctx, server_url, client_id, *code, *verifier, redirect_uri);
}

}  // namespace tv::auth
