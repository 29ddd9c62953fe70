// A scripted HTTP server on the loopback interface, the one fake platform
// server of the tests.
//
// Tests register routes (method + path) with a sequence of answers; each
// request to a route takes the next answer and the last one repeats. Requests
// that match no route get 404. Every request is logged as received.
//
//   tv::testing::FakeServer srv;
//   srv.Route("GET", "/api/me/", {Answer::Json(200, R"({"id":"u1"})")});
//   ... client.Do(ctx, {.url = srv.Url() + "/api/me/"}) ...
//   EXPECT_EQ(srv.RequestsTo("/api/me/").size(), 1u);

#ifndef TOLVENAR_TESTS_SUPPORT_FAKE_SERVER_H_
#define TOLVENAR_TESTS_SUPPORT_FAKE_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/http.h"

namespace tv::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;     // path and query exactly as sent (not decoded)
  std::string path;       // target up to "?"
  std::string query;      // target after "?", "" when none
  http::Headers headers;  // in name order (the server library sorts them)
  std::string body;
  int remote_port = 0;  // the client's port: one value per connection
};

// One scripted answer.
struct Answer {
  int status = 200;
  http::Headers headers;
  std::string body;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answers: holds the request until the server shuts down.
  bool hang = false;
  // When set, declares the whole body's length (or, when `chunked`, sends
  // the body in chunked transfer coding) but sends only this many bytes of
  // it, then ends the connection as `cut_by` says: 0 cuts the answer right
  // after its head.
  std::optional<size_t> cut_off_after;
  bool chunked = false;
  enum class CutBy {
    kFin,    // closed: the client reads the end of the stream
    kReset,  // aborted: the client's next read fails ("connection reset")
  };
  CutBy cut_by = CutBy::kFin;
  // Writes one piece of a streamed body; false once the client has gone.
  using StreamWrite = std::function<bool(std::string_view piece)>;
  // When set, the body is sent in pieces as `stream` writes them (chunked
  // transfer coding) and `body` is ignored. `stream` returns true to end the
  // body properly and false to drop the connection there. It may wait on the
  // test's own gates between pieces; every such wait needs a deadline.
  std::function<bool(const StreamWrite& write)> stream;
  // When not empty, the body is sent in these pieces (chunked transfer
  // coding), each `piece_gap` after the one before; `body` is ignored.
  std::vector<std::string> pieces;
  std::chrono::milliseconds piece_gap{0};

  static Answer Status(int status, std::string body = "");
  static Answer Json(int status, std::string json);
  static Answer Redirect(int status, std::string location);
  static Answer Hang();
  // `whole` (its status, headers and body) cut off after `sent` bytes of its
  // body, by `by`.
  static Answer Cut(Answer whole, size_t sent, CutBy by, bool chunked = false);
  static Answer Stream(int status, std::string content_type, std::function<bool(const StreamWrite&)> fn);
  // A slow answer that never falls silent for long: the head `gap` after
  // the request, then each of `pieces` `gap` after the one before, so that
  // the whole answer takes (pieces + 1) x gap.
  static Answer Trickle(int status, std::string content_type, std::vector<std::string> pieces,
                        std::chrono::milliseconds gap);
  // A body that does not end while the client reads: `head`, then `piece`
  // again and again until a write fails (the client has gone) or
  // `max_bytes` have been sent, when the connection is dropped. `sent`,
  // when given, counts the bytes written.
  static Answer Endless(int status, std::string content_type, std::string head, std::string piece,
                        std::shared_ptr<std::atomic<uint64_t>> sent = nullptr, uint64_t max_bytes = 1ull << 30);
  // `data` as an object store answers a GET of it: a "bytes=<from>-<to>" or
  // "bytes=<from>-" Range inside the object gets 206 with that slice (to the
  // end for the second) and its Content-Range, anything else 200 with the
  // whole object.
  static Answer Ranged(const std::string& data, const http::Headers& request_headers, std::string content_type = "");
};

// How a route matches the request path (the raw path, before "?").
class PathMatch {
 public:
  // Exact match.
  PathMatch(std::string exact) : kind_(kExact), text_(std::move(exact)) {}  // NOLINT: implicit
  PathMatch(const char* exact) : kind_(kExact), text_(exact) {}             // NOLINT: implicit
  static PathMatch Prefix(std::string prefix);
  // ECMAScript regex that must match the whole path.
  static PathMatch Regex(std::string pattern);
  bool Matches(const std::string& path) const;

 private:
  enum Kind { kExact, kPrefix, kRegex };
  PathMatch(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

class FakeServer {
 public:
  using HandlerFn = std::function<Answer(const RecordedRequest&)>;

  // Listens on 127.0.0.1 at a free port and serves from a background thread.
  FakeServer();
  // Stops serving; hanging and delayed answers are released.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string Url() const;
  int port() const { return port_; }

  // Routes for `method` ("*" for any) and `path`. A later route for a request
  // wins over an earlier one. The script must not be empty.
  void Route(std::string method, PathMatch path, std::vector<Answer> script);
  void Handle(std::string method, PathMatch path, HandlerFn fn);

  // The log, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // The logged requests whose path is exactly `path`.
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  // Waits at most `limit` until `n` requests to exactly `path` have arrived;
  // false when they have not by then.
  bool AwaitRequests(const std::string& path, size_t n, std::chrono::milliseconds limit) const;

  // The descriptor of the client's end of a connection to this server from
  // `remote_port` (RecordedRequest::remote_port), when that client is this
  // process; -1 otherwise. For reading the client socket's options back.
  int ClientSocket(int remote_port) const;

 private:
  struct Impl;
  friend struct Impl;
  struct RouteEntry {
    std::string method;
    PathMatch path;
    std::vector<Answer> script;
    size_t next = 0;
    HandlerFn fn;
  };

  Answer Dispatch(const RecordedRequest& req);
  // Waits for `d` or until shutdown; false when shutting down.
  bool Sleep(std::chrono::milliseconds d);

  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RouteEntry> routes_;
  std::vector<RecordedRequest> log_;
};

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_FAKE_SERVER_H_
