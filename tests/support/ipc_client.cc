/*
 * Talks to a server over a Unix stream socket in frames of a 4-byte little-endian length, a type
 * byte and a payload. Sending happens on the caller's thread, while a reader thread started by the
 * constructor decodes what comes in and queues it in inbox_. The ids in request_ids_ tell replies
 * from events: AwaitReply() and AwaitEvent() each take their match out of inbox_, and events_
 * keeps a lasting copy of the events. mu_ guards this state, and cv_ wakes the waiters at each
 * message and at the end of the connection.
 */
#include "support/ipc_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/timefmt.h"

namespace tv::testing {

// A payload that does not parse gives a null JSON value, the same as a literal null.
nlohmann::json IpcMessage::Payload() const {
  auto j = json::Parse(env.payload.text());
  return j ? *j : nlohmann::json();
}

// Any failed connect is tried again every 10 ms, so the server may still be starting. The deadline
// is checked after an attempt, so even a zero timeout makes one.
Result<std::unique_ptr<IpcClient>> IpcClient::Connect(const std::string& path, Millis timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // ">=" leaves room for the terminating NUL, which the zeroed `addr` already holds.
  if (path.size() >= sizeof addr.sun_path) return Fail(Error("socket path too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return Adopt(fd);
    // Saved because close() may change errno.
    int err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Errorf("connect {}: {}", path, std::strerror(err)));
    }
    std::this_thread::sleep_for(Millis(10));
  }
}

std::unique_ptr<IpcClient> IpcClient::Adopt(int fd) { return std::unique_ptr<IpcClient>(new IpcClient(fd)); }

IpcClient::IpcClient(int fd) : fd_(fd) {
  reader_ = std::thread([this] { ReadLoop(); });
}

// The shutdown wakes a reader blocked in read(), without which join() could wait forever. The
// descriptor is closed only after the join, so its number cannot be reused while the reader still
// reads from it.
IpcClient::~IpcClient() {
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

namespace {

// A stream read may return less than asked, hence the loop. The end of the stream gives false,
// also in the middle of a frame.
bool ReadFull(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void IpcClient::ReadLoop() {
  while (true) {
    unsigned char hdr[5];
    if (!ReadFull(fd_, reinterpret_cast<char*>(hdr), 5)) break;
    // Lowest byte first: 05 01 00 00 is 5 + 256 = 261.
    uint32_t len = uint32_t{hdr[0]} | uint32_t{hdr[1]} << 8 | uint32_t{hdr[2]} << 16 | uint32_t{hdr[3]} << 24;
    std::string payload(len, '\0');
    if (len > 0 && !ReadFull(fd_, payload.data(), len)) break;
    auto env = ipc::DecodeEnvelope(payload);
    IpcMessage msg;
    msg.frame_type = hdr[4];
    // A payload that does not decode is still queued, with a default envelope and its raw text.
    if (env) msg.env = std::move(*env);
    msg.text = std::move(payload);
    std::lock_guard<std::mutex> g(mu_);
    // Copied before the move below. Waiters take messages out of inbox_, but events_ keeps them.
    if (!request_ids_.contains(msg.env.id)) events_.push_back(msg);
    inbox_.push_back(std::move(msg));
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  cv_.notify_all();
}

Status IpcClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes. With MSG_NOSIGNAL a closed peer gives an error here
    // instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("send: {}", std::strerror(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status IpcClient::SendFrame(std::string_view payload, uint8_t frame_type) {
  std::string buf(5, '\0');
  uint32_t len = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>(len >> (8 * i));
  buf[4] = static_cast<char>(frame_type);
  buf.append(payload);
  return SendRaw(buf);
}

Status IpcClient::SendRequest(const std::string& id, const std::string& type, std::string_view payload_json) {
  nlohmann::json env = {{"id", id}, {"type", type}, {"ts", UnixMillisNow()}};
  std::string text = env.dump();
  // The payload is spliced in as given, unparsed, so a test can also send one that is not valid
  // JSON.
  if (!payload_json.empty()) {
    text.pop_back();  // '}'
    text += ",\"payload\":";
    text += payload_json;
    text += "}";
  }
  {
    // Before sending, or a fast reply could arrive while its id is unknown and be logged as an
    // event.
    std::lock_guard<std::mutex> g(mu_);
    request_ids_.insert(id);
  }
  return SendFrame(text);
}

Result<IpcMessage> IpcClient::AwaitReply(const std::string& id, Millis timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  std::optional<IpcMessage> found;
  // The predicate does the taking itself. wait_for runs it before it first sleeps, so a reply
  // already queued is returned at once; a closed connection ends the wait early.
  auto take = [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (it->env.id == id) {
        found = std::move(*it);
        inbox_.erase(it);
        return true;
      }
    }
    return closed_;
  };
  cv_.wait_for(lk, timeout, take);
  // Checked before closed_, so a reply that arrived ahead of the close still counts.
  if (found) return std::move(*found);
  if (closed_) return Fail(Error("connection closed"));
  return Fail(Errorf("timed out waiting for reply {}", id));
}

Result<IpcMessage> IpcClient::Call(const std::string& type, std::string_view payload_json, Millis timeout) {
  std::string id;
  {
    // Released before SendRequest(), which locks mu_ itself.
    std::lock_guard<std::mutex> g(mu_);
    id = "req-" + std::to_string(++next_id_);
  }
  TV_RETURN_IF_ERROR(SendRequest(id, type, payload_json));
  return AwaitReply(id, timeout);
}

// `pred` runs with mu_ held, so it must not call this client's locking methods. Messages it turns
// down stay queued for later calls.
Result<IpcMessage> IpcClient::AwaitEvent(const std::function<bool(const IpcMessage&)>& pred, Millis timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  std::optional<IpcMessage> found;
  auto take = [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (!request_ids_.contains(it->env.id) && pred(*it)) {
        found = std::move(*it);
        inbox_.erase(it);
        return true;
      }
    }
    return closed_;
  };
  cv_.wait_for(lk, timeout, take);
  if (found) return std::move(*found);
  if (closed_) return Fail(Error("connection closed"));
  return Fail(Error("timed out waiting for an event"));
}

std::vector<IpcMessage> IpcClient::Events() const {
  std::lock_guard<std::mutex> g(mu_);
  return events_;
}

// Also true when the connection closes first. A reply that does come is taken out of the queue.
bool IpcClient::NoReply(const std::string& id, Millis wait) { return !AwaitReply(id, wait).has_value(); }

bool IpcClient::WaitClosed(Millis timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return closed_; });
}

}  // namespace tv::testing
