/*
 * Tests the HTTP client by sending real requests over loopback to a server inside the test process
 * and checking both ends: the result the client returns and the request the server received. A
 * typical test sets up routes on a FakeServer, builds a Request with Get, changes its method, body
 * or limit, and passes it to Do or DoStream. RawServer takes over where the exact bytes of the
 * request head matter. Failures are examined through the error chain, with Is for the underlying
 * cause and As for the TransportError that holds the kind and any partial answer. The request log
 * grows for as long as a FakeServer lives, so tests that hit one path repeatedly read the newest
 * entry with back().
 */
#include "core/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "core/context.h"
#include "support/fake_server.h"

namespace tv::http {
namespace {

using std::chrono::milliseconds;
using tv::testing::Answer;
using tv::testing::FakeServer;
using tv::testing::PathMatch;
using tv::testing::RecordedRequest;

// Leaves the method at its default, which goes out as GET; tests that need another method set it
// on the returned Request.
Request Get(std::string url, Headers headers = {}) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// For paths that must have been hit exactly once. The check is an EXPECT because gtest's fatal
// ASSERT macros cannot be used in a function that returns a value, so with no request logged an
// empty record is returned instead of indexing into an empty vector.
RecordedRequest Only(const FakeServer& srv, const std::string& path) {
  auto reqs = srv.RequestsTo(path);
  EXPECT_EQ(reqs.size(), 1u) << path;
  return reqs.empty() ? RecordedRequest{} : reqs[0];
}

// A body of `n` bytes whose byte at offset i is a function of i.
char PatternByte(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

TEST(HttpTest, SendsOnlyTheCallersHeaders) {
  FakeServer srv;
  srv.Route("GET", "/plain", {Answer::Status(200, "ok")});
  srv.Route("GET", "/set", {Answer::Status(200, "ok")});
  srv.Route("POST", "/post", {Answer::Status(201)});

  auto r = DefaultClient().Do(Context(), Get(srv.Url() + "/plain"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  RecordedRequest plain = Only(srv, "/plain");
  // HTTP libraries commonly add these headers on their own, so finding one here means that
  // something other than the caller put it there.
  for (const char* h : {"Accept", "Content-Type", "Expect", "User-Agent", "Content-Length"}) {
    EXPECT_FALSE(plain.headers.Has(h)) << h << ": " << plain.headers.Get(h);
  }

  Headers given{{"Accept", "application/json"}, {"Authorization", "Bearer t"}};
  ASSERT_TRUE(DefaultClient().Do(Context(), Get(srv.Url() + "/set", given)));
  RecordedRequest set = Only(srv, "/set");
  EXPECT_EQ(set.headers.Values("Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(set.headers.Get("Authorization"), "Bearer t");

  // A POST without Content-Type gets none (no form type), and no Expect.
  Request post = Get(srv.Url() + "/post");
  post.method = "POST";
  post.body = "abc";
  ASSERT_TRUE(DefaultClient().Do(Context(), post));
  // The same Request goes out a second time with a type and an empty body, so the log holds two
  // entries in sending order: posts[0] without a type, posts[1] with one.
  post.headers.Add("Content-Type", "application/json");
  post.body = "";
  ASSERT_TRUE(DefaultClient().Do(Context(), post));
  auto posts = srv.RequestsTo("/post");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_FALSE(posts[0].headers.Has("Content-Type"));
  EXPECT_FALSE(posts[0].headers.Has("Accept"));
  EXPECT_EQ(posts[0].headers.Get("Content-Length"), "3");
  EXPECT_EQ(posts[0].body, "abc");
  EXPECT_EQ(posts[1].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(posts[1].headers.Get("Content-Length"), "0");  // an empty POST still declares its length
}

// Accepts one connection, keeps the request head as received and answers 200.
class RawServer {
 public:
  // The address is zero-initialised, so bind gets port 0 and the kernel picks a free port, which
  // getsockname reads back for Url(). Listening starts before the thread does, so a client that
  // connects before accept runs waits in the backlog instead of being refused.
  RawServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "raw server: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The head may arrive in several pieces, so bytes are collected until the blank line that
      // ends it. If the peer closes or recv fails, the loop stops with whatever came in.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      // The length 2 matches the body "ok", and sizeof - 1 keeps the literal's closing NUL off the
      // wire. The answer announces the close because this thread serves a single connection.
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!send(c, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
      close(c);
    });
  }
  // The order matters. Shutting down the listening socket wakes an accept that never got a client,
  // without which join would wait for ever. The descriptor is closed only after the join, so its
  // number cannot be reused while the thread may still call accept on it.
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // The request head; valid once the exchange has completed.
  const std::string& head() const { return head_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Filled by the thread without a lock. The thread appends for the last time before it sends the
  // answer, so a caller that already holds the answer sees the complete head.
  std::string head_;
  std::thread thread_;
};

TEST(HttpTest, RequestHeadIsExactlyWhatTheCallerSet) {
  RawServer raw;
  auto r = DefaultClient().Do(Context(), Get(raw.Url() + "/p?q=1", {{"X-A", "1"}, {"X-Empty", ""}}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(raw.head(), "GET /p?q=1 HTTP/1.1\r\nHost: " + raw.Url().substr(7) + "\r\nX-A: 1\r\nX-Empty:\r\n\r\n");
}

TEST(HttpTest, RefusesHeaderInjection) {
  FakeServer srv;
  // One case each for a line break inside a value, a space inside a name and an empty name.
  for (const Header& bad : {Header{"X-A", "1\r\nX-Injected: 1"}, Header{"X A", "1"}, Header{"", "v"}}) {
    auto r = DefaultClient().Do(Context(), Get(srv.Url() + "/x", {bad}));
    EXPECT_FALSE(r) << bad.name;
  }
  // The refusal has to come before anything is sent: an error returned after the request went out
  // would still leave an entry in this log.
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(HttpTest, UrlIsSentAsGiven) {
  FakeServer srv;
  srv.Route("*", PathMatch::Prefix("/"), {Answer::Status(200)});
  // Holds what a URL normaliser would rewrite: a double slash, "." and ".." segments, an escaped
  // slash in path and query, and a plus sign. The recorded target must match byte for byte.
  const std::string target = "//api/a/../b/./c%2Fd/?q=a+b&x=%2F";
  auto r = DefaultClient().Do(Context(), Get(srv.Url() + target));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].target, target);
}

TEST(HttpTest, ResponseHeadersLookUpIgnoringCaseAndKeepRepeats) {
  FakeServer srv;
  Answer a = Answer::Status(204);
  a.headers.Add("X-Multi", "one");
  a.headers.Add("X-Multi", "two");
  srv.Route("DELETE", "/x", {a});
  Request del = Get(srv.Url() + "/x");
  del.method = "DELETE";
  auto r = DefaultClient().Do(Context(), del);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 204);
  // Values returns the repeats in the order they were sent, while Get below returns the first of
  // them.
  EXPECT_EQ(r->headers.Values("x-multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r->headers.Get("X-MULTI"), "one");
  EXPECT_FALSE(Only(srv, "/x").headers.Has("Content-Length"));  // DELETE without body declares none
}

TEST(HttpTest, StreamsALargeBodyFromAReader) {
  FakeServer srv;
  srv.Route("PUT", "/obj", {Answer::Status(200)});
  // 5243003 bytes. The odd 123 at the end keeps the size from being a multiple of a power-of-two
  // buffer, so the last read is a short one.
  constexpr uint64_t kSize = 5 * 1024 * 1024 + 123;
  size_t max_read = 0;
  uint64_t expected_offset = 0;
  bool in_order = true;
  Request put = Get(srv.Url() + "/obj");
  put.method = "PUT";
  put.body_source = BodySource{kSize, [&](uint64_t offset, std::span<char> buf) -> Result<size_t> {
                                 // Stays false once a read starts anywhere other than where the
                                 // previous one ended, so a skipped, repeated or rewound piece is
                                 // still visible after the transfer.
                                 in_order = in_order && offset == expected_offset;
                                 // Near the end the buffer can be larger than what remains; the
                                 // reader then fills and reports just the remainder, so the total
                                 // equals the declared size.
                                 size_t n = std::min<uint64_t>(buf.size(), kSize - offset);
                                 for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(offset + i);
                                 max_read = std::max(max_read, n);
                                 expected_offset = offset + n;
                                 return n;
                               }};
  auto r = DefaultClient().Do(Context(), put);
  ASSERT_TRUE(r) << r.error().Message();
  RecordedRequest got = Only(srv, "/obj");
  EXPECT_FALSE(got.headers.Has("Expect"));
  // The source states its size up front, so the body is declared with Content-Length and needs no
  // chunked encoding.
  EXPECT_FALSE(got.headers.Has("Transfer-Encoding"));
  EXPECT_EQ(got.headers.Get("Content-Length"), std::to_string(kSize));
  ASSERT_EQ(got.body.size(), kSize);
  bool same = true;
  // The pattern repeats every 3263 bytes (13 * 251), an odd number, so a piece shifted by one
  // power-of-two block does not match. The result goes into one flag that ends the loop at the
  // first difference, instead of running an expectation for each of five million bytes.
  for (uint64_t i = 0; i < kSize && same; ++i) same = got.body[i] == PatternByte(i);
  EXPECT_TRUE(same);
  EXPECT_TRUE(in_order);
  EXPECT_LT(max_read, kSize / 4);  // read piecewise, never as a whole

  // A body sent from an existing buffer.
  std::string buffer(70000, 'z');
  put.body_source = BodySource::FromView(buffer);
  ASSERT_TRUE(DefaultClient().Do(Context(), put));
  // The streamed upload above is also in the log for this path, so the newest entry is the one to
  // compare.
  EXPECT_EQ(srv.RequestsTo("/obj").back().body, buffer);
}

TEST(HttpTest, ReaderFailureAbortsWithItsError) {
  FakeServer srv;
  srv.Route("PUT", "/obj", {Answer::Status(200)});
  Error disk("disk on fire");
  Request put = Get(srv.Url() + "/obj");
  put.method = "PUT";
  put.body_source = BodySource{1 << 20, [&](uint64_t offset, std::span<char> buf) -> Result<size_t> {
                                 // The read at offset 0 succeeds, so the failure comes when part
                                 // of the declared 1 MiB has already been handed over, not before
                                 // the transfer starts.
                                 if (offset > 100000) return Fail(disk);
                                 std::memset(buf.data(), 'x', buf.size());
                                 return buf.size();
                               }};
  auto r = DefaultClient().Do(Context(), put);
  ASSERT_FALSE(r);
  // The caller's own error must stay reachable in the chain, while the TransportError around it
  // tells that the body source failed and not the network.
  EXPECT_TRUE(Is(r.error(), disk)) << r.error().Message();
  ASSERT_NE(As<TransportError>(r.error()), nullptr);
  EXPECT_EQ(As<TransportError>(r.error())->kind(), TransportErrorKind::kBodySource);
}

TEST(HttpTest, StreamStopsEarlyWithoutError) {
  FakeServer srv;
  // 4 MiB, far more than the 1000 bytes the sink asks for, so that stopping early can be told
  // apart from reading to the end.
  Answer big = Answer::Status(200, std::string(4 << 20, 'p'));
  big.headers.Add("X-Kind", "preview");
  srv.Route("GET", "/big", {big});
  srv.Route("GET", "/small", {Answer::Status(404, "missing")});

  int head_status = 0;
  std::string kind;
  size_t received = 0;
  auto r = DefaultClient().DoStream(
      Context(), Get(srv.Url() + "/big"),
      [&](const Response& head) {
        // The head callback runs ahead of the body; returning true lets the body flow to the sink.
        head_status = head.status;
        kind = head.headers.Get("x-kind");
        return true;
      },
      [&](std::string_view chunk) {
        received += chunk.size();
        // Returning false ends the transfer. The chunk that crosses 1000 has been counted in full
        // by then, so the total may exceed 1000 but not fall short of it.
        return received < 1000;
      });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  // In the stream form the bytes go to the sink alone; the returned Response carries status and
  // headers.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(kind, "preview");
  EXPECT_GE(received, 1000u);
  EXPECT_LT(received, size_t{4 << 20});

  // Stopping at the headers leaves the sink untouched.
  bool sink_called = false;
  r = DefaultClient().DoStream(
      Context(), Get(srv.Url() + "/small"), [](const Response& head) { return head.status == 200; },
      [&](std::string_view) { return sink_called = true; });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(sink_called);
}

TEST(HttpTest, FollowsRedirectsWithTheRightMethodAndBody) {
  FakeServer srv;
  srv.Route("*", "/see-other", {Answer::Redirect(303, "/target")});
  srv.Route("*", "/temporary", {Answer::Redirect(307, srv.Url() + "/target")});
  srv.Route("*", "/target", {Answer::Status(200, "landed")});

  // A 303 turns the POST into a GET without a body, while a 307 repeats method and body unchanged.
  // The two routes also cover a relative and an absolute Location.
  struct Case {
    const char* path;
    const char* want_method;
    const char* want_body;
  } cases[] = {{"/see-other", "GET", ""}, {"/temporary", "POST", "payload"}};
  for (const Case& c : cases) {
    Request post = Get(srv.Url() + c.path, {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}});
    post.method = "POST";
    post.body = "payload";
    auto r = DefaultClient().Do(Context(), post);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "landed");
    // Both cases land on /target, so the newest entry belongs to the case being run.
    RecordedRequest last = srv.RequestsTo("/target").back();
    EXPECT_EQ(last.method, c.want_method) << c.path;
    EXPECT_EQ(last.body, c.want_body) << c.path;
    EXPECT_EQ(last.headers.Get("Authorization"), "Bearer t") << c.path;  // same host keeps it
  }
}

TEST(HttpTest, StopsAfterTenRedirects) {
  FakeServer srv;
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  srv.Handle("GET", PathMatch::Regex("/hop/[0-9]+"), [](const RecordedRequest& req) {
    // Skips the five characters of "/hop/": for "/hop/11" this leaves "11", and the answer points
    // to "/hop/10".
    int n = std::stoi(req.path.substr(5));
    return n == 0 ? Answer::Status(200, "end") : Answer::Redirect(302, "/hop/" + std::to_string(n - 1));
  });
  // Ten redirects lead from /hop/10 to /hop/0, exactly the number allowed.
  auto ten = DefaultClient().Do(Context(), Get(srv.Url() + "/hop/10"));
  ASSERT_TRUE(ten) << ten.error().Message();
  EXPECT_EQ(ten->body, "end");

  auto eleven = DefaultClient().Do(Context(), Get(srv.Url() + "/hop/11?sig=secret"));
  ASSERT_FALSE(eleven);
  // From /hop/11 the tenth redirect reaches /hop/1, whose own redirect to /hop/0 would be the
  // eleventh. The message names that refused target, not the URL the caller gave.
  EXPECT_EQ(eleven.error().Message(), "Get \"" + srv.Url() + "/hop/0\": stopped after 10 redirects");
  ASSERT_NE(As<TransportError>(eleven.error()), nullptr);
  EXPECT_EQ(As<TransportError>(eleven.error())->kind(), TransportErrorKind::kRedirect);

  auto handed_back = NoRedirectClient().Do(Context(), Get(srv.Url() + "/hop/30"));
  ASSERT_TRUE(handed_back) << handed_back.error().Message();
  EXPECT_EQ(handed_back->status, 302);
  EXPECT_EQ(handed_back->headers.Get("Location"), "/hop/29");
  // The 302 comes back as an ordinary result; that its target was never requested shows the client
  // did not follow it and then discard the answer.
  EXPECT_TRUE(srv.RequestsTo("/hop/29").empty());
}

TEST(HttpTest, CredentialsStayWithTheFirstHost) {
  FakeServer srv;
  FakeServer other;  // same host name, another port
  srv.Route("GET", "/to-localhost",
            {Answer::Redirect(302, "http://localhost:" + std::to_string(srv.port()) + "/landing")});
  srv.Route("GET", "/to-port", {Answer::Redirect(302, other.Url() + "/landing")});
  // Once dropped, credentials stay dropped even when a later hop comes back.
  srv.Route("GET", "/away-and-back",
            {Answer::Redirect(302, "http://localhost:" + std::to_string(srv.port()) + "/back")});
  srv.Route("GET", "/back", {Answer::Redirect(302, srv.Url() + "/landing")});
  srv.Route("GET", "/landing", {Answer::Status(200)});
  other.Route("GET", "/landing", {Answer::Status(200)});

  // X-Keep is the control: dropping credentials must not take the caller's other headers with it.
  Headers h{{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Keep", "yes"}};
  for (const char* path : {"/to-localhost", "/away-and-back"}) {
    auto r = DefaultClient().Do(Context(), Get(srv.Url() + path, h));
    ASSERT_TRUE(r) << r.error().Message();
    RecordedRequest landed = srv.RequestsTo("/landing").back();
    EXPECT_FALSE(landed.headers.Has("Authorization")) << path;
    EXPECT_FALSE(landed.headers.Has("Cookie")) << path;
    EXPECT_EQ(landed.headers.Get("X-Keep"), "yes") << path;
  }
  ASSERT_TRUE(DefaultClient().Do(Context(), Get(srv.Url() + "/to-port", h)));
  // A different port on the same host name does not count as another host, so the credentials are
  // kept here.
  EXPECT_EQ(Only(other, "/landing").headers.Get("Authorization"), "Bearer secret");
}

TEST(HttpTest, CredentialHostRule) {
  // The first name must equal the second or end in "." plus the second. So "evilexample.com" fails
  // for want of the dot, "example.com" is not below its own subdomain, and "1]" does not match
  // "[::1]" merely by being its tail.
  struct Case {
    const char* sub;
    const char* parent;
    bool same;
  } cases[] = {
      {"example.com", "example.com", true},
      {"api.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},
      {"evilexample.com", "example.com", false},
      {"example.com", "api.example.com", false},
      {"example.com.evil", "example.com", false},
      {"[::1]", "[::1]", true},
      {"[::1]", "1]", false},
      {"127.0.0.1", "localhost", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::IsDomainOrSubdomain(c.sub, c.parent), c.same) << c.sub << " vs " << c.parent;
  }
}

TEST(HttpTest, FollowsOnlyHttpAndHttps) {
  FakeServer srv;
  srv.Route("GET", "/ftp", {Answer::Redirect(302, "ftp://127.0.0.1/file")});
  srv.Route("GET", "/file", {Answer::Redirect(301, "file:///etc/passwd")});
  for (const char* path : {"/ftp", "/file"}) {
    auto r = DefaultClient().Do(Context(), Get(srv.Url() + path));
    ASSERT_FALSE(r) << path;
    ASSERT_NE(As<TransportError>(r.error()), nullptr);
    // The refused scheme is reported as a redirect failure, since the URL the caller gave was
    // itself acceptable. The direct file: request below shows that the restriction also covers the
    // first URL.
    EXPECT_EQ(As<TransportError>(r.error())->kind(), TransportErrorKind::kRedirect) << r.error().Message();
    EXPECT_NE(r.error().Message().find("unsupported protocol scheme"), std::string::npos) << r.error().Message();
  }
  auto direct = DefaultClient().Do(Context(), Get("file:///etc/passwd"));
  EXPECT_FALSE(direct);
}

TEST(HttpTest, CancelWakesAHangingRequest) {
  FakeServer srv;
  srv.Route("GET", "/hang", {Answer::Hang()});
  auto [ctx, cancel] = Context::WithCancel(Context());
  // Waiting until the request is logged makes the cancel hit an exchange in progress; cancelling
  // sooner would only exercise the check for a scope that has already ended.
  std::thread canceller([&srv, cancel = cancel] {
    srv.AwaitRequests("/hang", 1, std::chrono::seconds(30));  // the request hangs at the server
    cancel();
  });
  auto start = Clock::now();
  auto r = DefaultClient().Do(ctx, Get(srv.Url() + "/hang?token=secret"));
  auto took = Clock::now() - start;
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().Message();
  // The token from the query must not show up in the message.
  EXPECT_EQ(r.error().Message(), "Get \"" + srv.Url() + "/hang\": context canceled");
  EXPECT_LT(took, std::chrono::seconds(5));

  // An already-ended scope sends nothing.
  size_t before = srv.Requests().size();
  EXPECT_FALSE(DefaultClient().Do(ctx, Get(srv.Url() + "/hang")));
  EXPECT_EQ(srv.Requests().size(), before);
}

TEST(HttpTest, DeadlinesAndTimeouts) {
  FakeServer srv;
  srv.Route("GET", "/hang", {Answer::Hang()});

  auto [ctx, cancel] = Context::WithTimeout(Context(), milliseconds(200));
  auto start = Clock::now();
  const Client two_minutes(ClientOptions{.timeout = std::chrono::seconds(120)});
  auto r = two_minutes.Do(ctx, Get(srv.Url() + "/hang"));  // the earlier scope deadline applies
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().Message();
  // Five seconds leaves slack for a busy machine and is still far below the client's 120, so
  // passing means that the 200 ms scope deadline ended the call.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  cancel();

  Client quick(ClientOptions{.timeout = milliseconds(200)});
  r = quick.Do(Context(), Get(srv.Url() + "/hang"));
  ASSERT_FALSE(r);
  ASSERT_NE(As<TransportError>(r.error()), nullptr);
  EXPECT_EQ(As<TransportError>(r.error())->kind(), TransportErrorKind::kTimeout) << r.error().Message();
  // The client's own time-out and the end of the caller's scope are separate errors, so a caller
  // can tell which limit was hit.
  EXPECT_FALSE(Is(r.error(), ErrDeadlineExceeded()));
}

// Sets the idle limit for one test and puts the earlier one back.
class IdleLimitFor {
 public:
  // The old limit is saved in the initialiser list, before the body overwrites it; the other way
  // round the destructor would restore the new value. As a destructor, the restore also runs when
  // an ASSERT leaves the test early.
  explicit IdleLimitFor(milliseconds limit) : before_(IdleLimit()) { SetIdleLimit(limit); }
  ~IdleLimitFor() { SetIdleLimit(before_); }

 private:
  milliseconds before_;
};

// The idle guard ends an exchange only when the peer falls silent: an answer
// that takes several times the limit in all but keeps coming is read whole.
TEST(HttpTest, IdleGuardCutsASilenceButNeverASlowAnswer) {
  IdleLimitFor limit(milliseconds(1500));
  const Client guarded(ClientOptions{.idle_guard = true});
  FakeServer srv;
  // The five gaps between the six pieces add up to 2.5 s, beyond the 1.5 s limit, yet each gap is
  // only a third of it.
  srv.Route("GET", "/slow", {Answer::Trickle(200, "text/plain", {"a", "b", "c", "d", "e", "f"}, milliseconds(500))});
  srv.Route("GET", "/silent", {Answer::Hang()});
  // The head and a first piece, then nothing until the test has its result.
  std::promise<void> release;
  // Shared so that the handler can keep its own copy. Should the test return early, the promise is
  // destroyed before the server, which ends the handler's wait as well.
  std::shared_future<void> released = release.get_future().share();
  srv.Route("GET", "/stops", {Answer::Stream(200, "text/plain", [released](const Answer::StreamWrite& write) {
              // A write that returns false ends the handler at once, without waiting for the
              // release.
              if (!write("partial")) return false;
              released.wait_for(std::chrono::seconds(60));
              return false;
            })});

  auto slow = guarded.Do(Context(), Get(srv.Url() + "/slow"));
  ASSERT_TRUE(slow) << slow.error().Message();
  EXPECT_EQ(slow->body, "abcdef");

  // The scope only keeps a guard that failed from holding the test.
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::seconds(60));
  auto silent = guarded.Do(ctx, Get(srv.Url() + "/silent?token=secret"));
  ASSERT_FALSE(silent) << silent->status << " " << silent->body;
  EXPECT_EQ(silent.error().Message(), "Get \"" + srv.Url() + "/silent\": no answer from the platform for 1.5 s");
  EXPECT_TRUE(IsIdleCut(silent.error()));
  EXPECT_TRUE(AnswerMissing(silent.error()));
  // Not even a status line arrived, so there is no partial answer; the /stops case below, cut
  // after its head, does have one.
  EXPECT_EQ(As<TransportError>(silent.error())->partial(), nullptr);

  std::string got;
  auto stops = guarded.DoStream(ctx, Get(srv.Url() + "/stops"), nullptr, [&](std::string_view piece) {
    got += piece;
    return true;
  });
  // Released before the checks, so the server's handler can finish whatever their outcome.
  release.set_value();
  ASSERT_FALSE(stops);
  EXPECT_TRUE(IsIdleCut(stops.error())) << stops.error().Message();
  EXPECT_EQ(got, "partial");
  const Response* head = As<TransportError>(stops.error())->partial();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->status, 200);
}

TEST(HttpTest, IdleLimitSetting) {
  // An empty optional marks text that must be refused. A bare number counts as seconds, so "1.5"
  // is 1500 ms. Refused are zero and negative values, "100us", which is below one millisecond, and
  // text that is not wholly a number or duration, such as "1e3" or " 90" with its leading space.
  const std::vector<std::pair<std::string, std::optional<milliseconds>>> cases = {
      {"90", std::chrono::seconds(90)},
      {"1.5", milliseconds(1500)},
      {"90s", std::chrono::seconds(90)},
      {"2m", std::chrono::minutes(2)},
      {"1m30s", std::chrono::seconds(90)},
      {"500ms", milliseconds(500)},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"0s", std::nullopt},
      {"-1s", std::nullopt},
      {"100us", std::nullopt},
      {"soon", std::nullopt},
      {"90x", std::nullopt},
      {"1e3", std::nullopt},
      {" 90", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = ParseIdleLimit(text);
    if (!want) {
      ASSERT_FALSE(got) << got->count();
      EXPECT_EQ(got.error().Message(), "invalid TOLVENAR_CALL_TIMEOUT \"" + text +
                                           "\": want a duration above zero such as 90s or 2m, or a number of seconds");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *want);
  }
}

TEST(HttpTest, BodyLimitStopsAnAnswerThatDoesNotEnd) {
  FakeServer srv;
  // Shared between the server, which counts what it sends, and the test, which reads the count
  // while the server may still be running; hence the atomic.
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  srv.Route("GET", "/endless", {Answer::Endless(200, "text/plain", "", std::string(64 * 1024, 'e'), sent)});
  srv.Route("GET", "/exact", {Answer::Status(200, std::string(1000, 'x'))});
  srv.Route("GET", "/moved", {Answer::Redirect(302, "/endless")});
  constexpr size_t kLimit = 1024 * 1024;

  Request endless = Get(srv.Url() + "/endless");
  endless.body_limit = kLimit;
  auto r = DefaultClient().Do(Context(), endless);
  ASSERT_FALSE(r);
  const auto* why = As<TransportError>(r.error());
  ASSERT_NE(why, nullptr) << r.error().Message();
  EXPECT_EQ(why->kind(), TransportErrorKind::kTooLarge);
  EXPECT_EQ(r.error().Message(), "Get \"" + srv.Url() + "/endless\": answer body exceeds 1048576 bytes");
  // The server saw the client go long before its gigabyte was out.
  EXPECT_LT(sent->load(), 64u * kLimit);

  // The stream form hands on at most the limit, then fails the same way.
  Request moved = Get(srv.Url() + "/moved");
  moved.body_limit = kLimit;
  size_t streamed = 0;
  auto s = DefaultClient().DoStream(Context(), moved, nullptr, [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  });
  ASSERT_FALSE(s);
  ASSERT_NE(As<TransportError>(s.error()), nullptr);
  EXPECT_EQ(As<TransportError>(s.error())->kind(), TransportErrorKind::kTooLarge);
  EXPECT_LE(streamed, kLimit);

  // A body of exactly the limit is whole.
  Request exact = Get(srv.Url() + "/exact");
  exact.body_limit = 1000;
  auto whole = DefaultClient().Do(Context(), exact);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->body.size(), 1000u);
  // One byte less than the body is enough to fail, which together with the case above pins the
  // boundary: 1000 of 1000 passes, 1000 of 999 does not.
  exact.body_limit = 999;
  EXPECT_FALSE(DefaultClient().Do(Context(), exact));
}

TEST(HttpTest, CutOffBodyIsAnErrorKeepingWhatArrived) {
  FakeServer srv;
  Answer cut = Answer::Status(500, "0123456789abcdefghij");
  // Only 7 of the 20 body bytes are sent before the connection ends, hence "0123456" below.
  cut.cut_off_after = 7;
  srv.Route("GET", "/cut", {cut});
  auto r = DefaultClient().Do(Context(), Get(srv.Url() + "/cut"));
  ASSERT_FALSE(r);
  const TransportError* te = As<TransportError>(r.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind(), TransportErrorKind::kCutOff) << r.error().Message();
  ASSERT_NE(te->partial(), nullptr);
  // The status arrived before the break, so the caller can still learn that the server had
  // answered 500.
  EXPECT_EQ(te->partial()->status, 500);
  EXPECT_EQ(te->partial()->body, "0123456");

  std::string streamed;
  r = DefaultClient().DoStream(Context(), Get(srv.Url() + "/cut"), nullptr, [&](std::string_view c) {
    streamed.append(c);
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(streamed, "0123456");
}

TEST(HttpTest, TransportErrorTextHidesQueryAndUserInfo) {
  int port = 0;
  {
    // The inner scope destroys the server and keeps its port number, so the request below goes to
    // a port where nothing listens any more.
    FakeServer gone;
    port = gone.port();
  }
  std::string url = fmt::format("http://user:pw@127.0.0.1:{}/dl/file?X-Signature=s3cr3t#frag", port);
  auto r = DefaultClient().Do(Context(), Get(url, {{"Authorization", "Bearer tok3n"}}));
  ASSERT_FALSE(r);
  const std::string msg = r.error().Message();
  EXPECT_TRUE(msg.starts_with(fmt::format("Get \"http://127.0.0.1:{}/dl/file\": ", port))) << msg;
  // One piece each from the query, the password, the Authorization header and the fragment; host,
  // port and path may appear.
  for (const char* secret : {"s3cr3t", "pw", "tok3n", "frag"}) EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  ASSERT_NE(As<TransportError>(r.error()), nullptr);
  EXPECT_EQ(As<TransportError>(r.error())->kind(), TransportErrorKind::kConnect);
}

TEST(HttpTest, ReusesKeptAliveConnections) {
  FakeServer srv;
  srv.Route("GET", PathMatch::Prefix("/n"), {Answer::Status(200, "x")});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(DefaultClient().Do(Context(), Get(srv.Url() + "/n" + std::to_string(i))));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // An equal client port means the request came over the same TCP connection.
  EXPECT_EQ(reqs[1].remote_port, reqs[0].remote_port);
  EXPECT_EQ(reqs[2].remote_port, reqs[0].remote_port);
}

// Read from the client's own socket while its request is served: every
// kind of client, fresh or reused connection, streamed or not.
TEST(HttpTest, EveryConnectionCarriesTcpKeepAlive) {
  FakeServer srv;
  srv.Handle("*", PathMatch::Prefix("/ka"), [&srv](const RecordedRequest& req) {
    // Client and server share one process, so the client's end of the connection can be looked up
    // by its port and its options read directly.
    int fd = srv.ClientSocket(req.remote_port);
    if (fd < 0) return Answer::Status(500, "client socket not found");
    int on = 0, idle = 0, interval = 0, probes = 0;
    socklen_t len = sizeof(int);
    bool read = getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len) == 0 &&
                getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len) == 0 &&
                getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len) == 0 &&
                getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &len) == 0;
    // The && chain stops at the first call that fails, so errno still belongs to that call. The
    // text travels back as the body and is printed by the status check in the loop.
    if (!read) return Answer::Status(500, std::strerror(errno));
    return Answer::Status(200, fmt::format("{} {} {} {}", on, idle, interval, probes));
  });
  const std::string want =
      fmt::format("1 {} {} {}", kKeepAliveIdle.count(), kKeepAliveInterval.count(), kKeepAliveProbes);
  // The order counts: the second default case is there to run over the connection that the first
  // one left open.
  struct Case {
    const char* name;
    Client client;
    bool stream;
  } cases[] = {
      {"default", DefaultClient(), false},
      {"default, kept-alive connection again", DefaultClient(), false},
      {"without redirects", NoRedirectClient(), false},
      {"overall time-out", Client(ClientOptions{.timeout = std::chrono::seconds(30)}), false},
      {"stall guard", Client(ClientOptions{.stall_guard = true}), false},
      {"streamed", DefaultClient(), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req = Get(srv.Url() + "/ka");
    std::string body;
    Result<Response> r = tc.stream ? tc.client.DoStream(Context(), req, nullptr,
                                                        [&](std::string_view piece) {
                                                          body += piece;
                                                          return true;
                                                        })
                                   : tc.client.Do(Context(), req);
    ASSERT_TRUE(r) << r.error().Message();
    // Brings both forms together: the streamed case has already filled body through its sink.
    if (!tc.stream) body = r->body;
    EXPECT_EQ(r->status, 200) << body;
    EXPECT_EQ(body, want);
  }
}

TEST(HttpTest, ConcurrentRequests) {
  FakeServer srv;
  srv.Handle("POST", PathMatch::Prefix("/echo/"),
             [](const RecordedRequest& req) { return Answer::Status(200, req.path + ":" + req.body); });
  std::atomic<int> good{0};
  const Client bounded(ClientOptions{.timeout = std::chrono::seconds(30)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is copied because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        Request req = Get(fmt::format("{}/echo/{}", srv.Url(), t));
        req.method = "POST";
        req.body = std::to_string(i);
        auto r = bounded.Do(Context(), req);
        // Path and body together identify one request, for example "/echo/3:2", so an answer
        // delivered to the wrong thread or iteration is not counted. Six threads with five
        // requests each give the expected 30.
        if (r && r->body == fmt::format("/echo/{}:{}", t, i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 30);
}

TEST(FakeServerTest, ScriptsRepeatTheirLastAnswerAndUnknownPathsAre404) {
  FakeServer srv;
  Answer slow = Answer::Status(503);
  slow.delay = milliseconds(50);
  srv.Route("GET", "/seq", {slow, Answer::Json(200, "{}")});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(DefaultClient().Do(Context(), Get(srv.Url() + "/seq"))->status);
  // The script has two answers for three requests: 503, then 200, then that last 200 again.
  EXPECT_EQ(statuses, (std::vector<int>{503, 200, 200}));
  EXPECT_EQ(DefaultClient().Do(Context(), Get(srv.Url() + "/nope?a=1"))->status, 404);
  EXPECT_EQ(DefaultClient().Do(Context(), Get(srv.Url() + "/seq/more"))->status, 404);  // exact match only
  auto log = srv.Requests();
  ASSERT_EQ(log.size(), 5u);
  // Entries 0 to 2 are the /seq requests, so 3 is /nope and 4 is /seq/more. Unrouted requests are
  // logged too, with path and query held apart.
  EXPECT_EQ(log[3].path, "/nope");
  EXPECT_EQ(log[3].query, "a=1");
}

}  // namespace
}  // namespace tv::http
