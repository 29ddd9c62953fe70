#include "support/fake_server.h"

#include <algorithm>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <utility>

namespace tv::testing {

Answer Answer::Status(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer Answer::Json(int status, std::string json) {
  Answer a = Status(status, std::move(json));
  a.headers.Set("Content-Type", "application/json");
  return a;
}

Answer Answer::Redirect(int status, std::string location) {
  Answer a = Status(status);
  a.headers.Set("Location", std::move(location));
  return a;
}

// Serve parks such a request until the server is being destroyed, so the client sees neither
// status nor headers meanwhile.
Answer Answer::Hang() {
  Answer a;
  a.hang = true;
  return a;
}

// `sent` may exceed the body: Serve clips it. Unless chunked, the head still declares the whole
// length, which is how the client can tell that bytes are lacking; a chunked answer lacks its
// closing chunk instead.
Answer Answer::Cut(Answer whole, size_t sent, CutBy by, bool chunked) {
  whole.cut_off_after = sent;
  whole.cut_by = by;
  whole.chunked = chunked;
  return whole;
}

// `fn` runs once the head is out. Returning true ends the chunked body properly; returning false
// drops the connection without the closing chunk.
Answer Answer::Stream(int status, std::string content_type, std::function<bool(const StreamWrite&)> fn) {
  Answer a = Status(status);
  a.headers.Set("Content-Type", std::move(content_type));
  a.stream = std::move(fn);
  return a;
}

Answer Answer::Trickle(int status, std::string content_type, std::vector<std::string> pieces,
                       std::chrono::milliseconds gap) {
  Answer a = Status(status);
  a.headers.Set("Content-Type", std::move(content_type));
  a.pieces = std::move(pieces);
  a.piece_gap = gap;
  // The head is held back by one gap, and Serve sleeps another before each piece: with a gap of 50
  // ms and three pieces, the head goes out at about 50 ms and the pieces at 100, 150 and 200 ms.
  a.delay = gap;
  return a;
}

// Writes `head`, then `piece` over and over until the client goes away or `max_bytes` is reached.
// The limit is tested before each piece, so the last one may overshoot: a head of 10 bytes, pieces
// of 40 and a limit of 100 give 130 bytes. `sent` may be null; otherwise it grows with each
// successful write, so a test can watch it from another thread.
Answer Answer::Endless(int status, std::string content_type, std::string head, std::string piece,
                       std::shared_ptr<std::atomic<uint64_t>> sent, uint64_t max_bytes) {
  return Stream(status, std::move(content_type), [head, piece, sent, max_bytes](const StreamWrite& write) {
    uint64_t total = 0;
    auto put = [&](const std::string& bytes) {
      if (!write(bytes)) return false;
      total += bytes.size();
      if (sent) *sent += bytes.size();
      return true;
    };
    if (!put(head)) return false;
    // An empty piece would never raise the total, so it ends the loop at once.
    while (total < max_bytes && !piece.empty()) {
      if (!put(piece)) return false;
    }
    // Even at the limit the body is not finished properly: false makes Serve's provider drop the
    // connection.
    return false;
  });
}

// Answers 206 with the slice for a range that starts inside the data, otherwise 200 with all of
// it, as for a missing header, a suffix range like "bytes=-5" or a start past the end.
Answer Answer::Ranged(const std::string& data, const http::Headers& request_headers, std::string content_type) {
  Answer a = Status(200, data);
  if (!content_type.empty()) a.headers.Set("Content-Type", std::move(content_type));
  size_t from = 0, to = 0;
  const std::string range = request_headers.Get("Range");
  const int fields = std::sscanf(range.c_str(), "bytes=%zu-%zu", &from, &to);
  // For empty data this wraps around, but the test below then fails on `from < data.size()`, so
  // the value is not used.
  if (fields == 1 && range.ends_with("-")) to = data.size() - 1;  // "bytes=<from>-": to the end
  if ((fields == 2 || (fields == 1 && range.ends_with("-"))) && from < data.size() && from <= to) {
    // The end is inclusive and clipped to the data: of 10 bytes, "bytes=4-99" gives to = 9, a body
    // of 6 bytes and "bytes 4-9/10".
    to = std::min(to, data.size() - 1);
    a.status = 206;
    a.body = data.substr(from, to - from + 1);
    a.headers.Set("Content-Range",
                  "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(data.size()));
  }
  return a;
}

namespace {

// Calls fn(fd, local address, peer address) for each IPv4 socket of this
// process.
template <class Fn>
void ForEachInetSocket(Fn fn) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = 0;
    const std::string name = entry.path().filename().string();
    if (std::sscanf(name.c_str(), "%d", &fd) != 1) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof(local);
    // Descriptors that are not sockets fail here, and sockets of other families are skipped.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    len = sizeof(peer);
    // A listening socket has no peer. Its peer is passed on zeroed, so port 0 keeps it from
    // matching a client's port.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) peer = sockaddr_in{};
    fn(fd, local, peer);
  }
}

// The server's end of the connection from the client's `client_port` to
// `server_port`, or -1.
int ServerSocket(int server_port, int client_port) {
  int found = -1;
  ForEachInetSocket([&](int fd, const sockaddr_in& local, const sockaddr_in& peer) {
    // Both ports must match: a client in this same process holds the other end of the connection,
    // with the two ports swapped.
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) found = fd;
  });
  return found;
}

// Sends what is written on `fd` from now on at once, so that none of it is
// still queued when the connection is reset.
void SendAtOnce(int fd) {
  const int on = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Aborts the connection of `fd` with a reset, without the close that the
// library's own shutdown would send first: `fd` is swapped for a spare
// unconnected socket, so the library's descriptor stays valid and its
// shutdown and close fall on the spare.
void ResetConnection(int fd) {
  if (fd < 0) return;
  // Lingering for zero seconds turns the close into a reset that throws away unsent data, which is
  // why SendAtOnce has to come before the body is written.
  const linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  const int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (spare < 0) return;
  // dup2 closes the connection's old descriptor while putting the spare in its place; that close
  // is what sends the reset.
  dup2(spare, fd);
  close(spare);
}

}  // namespace

PathMatch PathMatch::Prefix(std::string prefix) { return PathMatch(kPrefix, std::move(prefix)); }
PathMatch PathMatch::Regex(std::string pattern) { return PathMatch(kRegex, std::move(pattern)); }

bool PathMatch::Matches(const std::string& path) const {
  switch (kind_) {
    case kExact:
      return path == text_;
    case kPrefix:
      return path.starts_with(text_);
    case kRegex:
      // The pattern must match the whole path, not a part of it. It is compiled on each call, so a
      // malformed one throws here and not when the route is added.
      return std::regex_match(path, std::regex(text_));
  }
  return false;
}

// Joins the library's server to the FakeServer that owns it. Serve runs on the library's threads
// and uses the owner's mutex, log and stop flag, so the owner must outlive them; its destructor
// joins the serving thread first.
struct FakeServer::Impl {
  explicit Impl(FakeServer* owner) : owner(owner) {}

  void Serve(const httplib::Request& req, httplib::Response& res) {
    // Routes answer ranged requests themselves (or ignore the range); keep
    // the library from slicing their bodies.
    const_cast<httplib::Request&>(req).ranges.clear();
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    size_t q = rec.target.find('?');
    // "/a/b?x=1" gives the path "/a/b" and the query "x=1"; without a '?' the path is the whole
    // target.
    rec.path = rec.target.substr(0, q);
    rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      // The library files the peer's addresses among the headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
        continue;
      }
      rec.headers.Add(name, value);
    }
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    {
      // Logged before the answer is chosen, so a test can await a request whose answer hangs or is
      // delayed.
      std::lock_guard<std::mutex> lk(owner->mu_);
      owner->log_.push_back(rec);
    }
    owner->cv_.notify_all();

    Answer a = owner->Dispatch(rec);
    // A delay broken off by shutdown becomes a hang, whose wait below then ends at once because
    // the stop flag is already set.
    if (a.delay.count() > 0 && !owner->Sleep(a.delay)) a.hang = true;
    if (a.hang) {
      std::unique_lock<std::mutex> lk(owner->mu_);
      owner->cv_.wait(lk, [&] { return owner->stopping_; });
      res.status = 503;
      return;
    }

    res.status = a.status;
    // These answers carry no body on the wire; bytes sent anyway would be
    // read as the next answer on a kept-alive connection.
    if (a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200)) a.body.clear();
    std::string content_type = a.headers.Get("Content-Type");
    for (const http::Header& h : a.headers) {
      // The content type is left out here because it is handed over together with the body below;
      // setting it twice would send it twice.
      if (strcasecmp(h.name.c_str(), "Content-Type") != 0) res.set_header(h.name, h.value);
    }
    if (!a.pieces.empty()) {
      // The providers run after Serve has returned, so they own or share what they use and must
      // not refer to `a` or `rec`.
      auto pieces = std::make_shared<std::vector<std::string>>(std::move(a.pieces));
      FakeServer* owner_ptr = owner;
      const std::chrono::milliseconds gap = a.piece_gap;
      res.set_chunked_content_provider(content_type.empty() ? "application/octet-stream" : content_type,
                                       [owner_ptr, pieces, gap](size_t, httplib::DataSink& sink) {
                                         for (const std::string& piece : *pieces) {
                                           if (!owner_ptr->Sleep(gap)) return false;  // shutting down
                                           if (!sink.write(piece.data(), piece.size())) return false;
                                         }
                                         sink.done();
                                         return true;
                                       });
    } else if (a.stream) {
      auto fn = std::move(a.stream);
      res.set_chunked_content_provider(content_type.empty() ? "application/octet-stream" : content_type,
                                       [fn](size_t, httplib::DataSink& sink) {
                                         auto write = [&sink](std::string_view piece) {
                                           // An empty piece counts as written and is not passed on
                                           // to the library.
                                           return piece.empty() || sink.write(piece.data(), piece.size());
                                         };
                                         if (!fn(write)) return false;  // drops the connection
                                         sink.done();
                                         return true;
                                       });
    } else if (a.cut_off_after) {
      auto body = std::make_shared<std::string>(std::move(a.body));
      const size_t sent = std::min(*a.cut_off_after, body->size());
      const bool reset = a.cut_by == Answer::CutBy::kReset;
      const int server_port = owner->port_;
      const int client_port = rec.remote_port;
      // The head has gone out when the library first asks for the body.
      auto cut = [body, sent, reset, server_port, client_port](size_t offset, httplib::DataSink& sink) {
        // The socket is looked up by its two ports, and only for a reset; with -1 the two helpers
        // do nothing and returning false alone ends the connection.
        const int fd = reset ? ServerSocket(server_port, client_port) : -1;
        SendAtOnce(fd);
        if (offset < sent) sink.write(body->data() + offset, sent - offset);
        ResetConnection(fd);
        return false;  // drops the connection
      };
      const std::string type = content_type.empty() ? "application/octet-stream" : content_type;
      if (a.chunked) {
        res.set_chunked_content_provider(type,
                                         [cut](size_t offset, httplib::DataSink& sink) { return cut(offset, sink); });
      } else {
        res.set_content_provider(body->size(), type,
                                 [cut](size_t offset, size_t, httplib::DataSink& sink) { return cut(offset, sink); });
      }
    } else if (!content_type.empty()) {
      res.set_content(a.body, content_type);
    } else {
      res.body = std::move(a.body);
    }
  }

  FakeServer* owner;
  httplib::Server svr;
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>(this)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Serve(req, res); };
  // The library also runs GET handlers for HEAD requests; they are logged and routed under the
  // method HEAD, so a "GET" route does not match them.
  impl_->svr.Get(".*", handler);
  impl_->svr.Post(".*", handler);
  impl_->svr.Put(".*", handler);
  impl_->svr.Patch(".*", handler);
  impl_->svr.Delete(".*", handler);
  impl_->svr.Options(".*", handler);
  // Binding before the thread starts makes the port known, and a failure throwable, while there is
  // nothing to join.
  port_ = impl_->svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind to 127.0.0.1");
  thread_ = std::thread([this] { impl_->svr.listen_after_bind(); });
  // stop() before the accept loop runs would be lost, so wait for it.
  for (int i = 0; i < 5000 && !impl_->svr.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The order matters: set the flag under the mutex so no waiter misses it, wake the held answers,
// stop the library, end idle connections, and only then join.
FakeServer::~FakeServer() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  impl_->svr.stop();
  // The library lets an idle kept-alive connection wait out its whole
  // keep-alive time-out before a stop completes; shutting down our side of
  // every connection to our port (never closing: the library owns the
  // descriptors) ends those waits at once.
  ForEachInetSocket([this](int fd, const sockaddr_in& local, const sockaddr_in&) {
    // Only the server's ends have this as their local port; clients in the same process keep their
    // sockets untouched.
    if (ntohs(local.sin_port) == port_) shutdown(fd, SHUT_RDWR);
  });
  if (thread_.joinable()) thread_.join();
}

// The mirror of ServerSocket: finds the client's end, which works only for a client in this
// process. The descriptor still belongs to the client; -1 means none was found.
int FakeServer::ClientSocket(int remote_port) const {
  int found = -1;
  ForEachInetSocket([&](int fd, const sockaddr_in& local, const sockaddr_in& peer) {
    if (ntohs(local.sin_port) == remote_port && ntohs(peer.sin_port) == port_) found = fd;
  });
  return found;
}

std::string FakeServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::Route(std::string method, PathMatch path, std::vector<Answer> script) {
  // Dispatch takes the script's size less one as the last index, so a script needs at least one
  // answer.
  if (script.empty()) throw std::invalid_argument("fake server: empty script");
  std::lock_guard<std::mutex> lk(mu_);
  routes_.push_back(RouteEntry{std::move(method), std::move(path), std::move(script), 0, nullptr});
}

// `fn` must be callable, since Dispatch tells handlers from scripts by it and the script is left
// empty here.
void FakeServer::Handle(std::string method, PathMatch path, HandlerFn fn) {
  std::lock_guard<std::mutex> lk(mu_);
  routes_.push_back(RouteEntry{std::move(method), std::move(path), {}, 0, std::move(fn)});
}

Answer FakeServer::Dispatch(const RecordedRequest& req) {
  HandlerFn fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Searched from the newest route back, so a test can override an earlier route by adding
    // another for the same path.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if ((it->method != "*" && it->method != req.method) || !it->path.Matches(req.path)) continue;
      if (it->fn) {
        fn = it->fn;
        break;
      }
      // The last answer repeats: with two answers, `next` goes 0, 1, 2 and stays there, and min(2,
      // 1) keeps picking the second. The answer is copied out while the lock is held.
      const Answer& a = it->script[std::min(it->next, it->script.size() - 1)];
      if (it->next < it->script.size()) ++it->next;
      return a;
    }
  }
  if (fn) return fn(req);  // outside the lock: handlers may take their time
  return Answer::Status(404, "404 page not found\n");
}

// True when the whole time has passed, false as soon as the server is stopping. Wake-ups caused by
// new requests do not shorten the sleep.
bool FakeServer::Sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return log_;
}

// Counts every logged request to exactly this path, whatever its method or query, including those
// that came before the call. False means the limit ran out first.
bool FakeServer::AwaitRequests(const std::string& path, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    return static_cast<size_t>(
               std::count_if(log_.begin(), log_.end(), [&](const auto& r) { return r.path == path; })) >= n;
  });
}

std::vector<RecordedRequest> FakeServer::RequestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace tv::testing
