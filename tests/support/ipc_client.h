// A client of the daemon's local socket protocol for tests: connects to a
// socket path (or adopts a connected descriptor), sends framed requests, and
// collects what the daemon sends on a reader task of its own, so that a test
// can await the reply to one request id with a bounded wait and look at the
// events that arrived meanwhile.
//
// The framing is written here independently of the daemon's, so that tests
// check the wire format rather than the daemon against itself.

#ifndef TOLVENAR_TESTS_SUPPORT_IPC_CLIENT_H_
#define TOLVENAR_TESTS_SUPPORT_IPC_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "ipc/messages.h"

namespace tv::testing {

// One message received from the daemon, with the type byte of its frame.
struct IpcMessage {
  uint8_t frame_type = 0;
  ipc::Envelope env;
  std::string text;  // the envelope exactly as it arrived

  // The payload parsed as JSON (null when it does not parse).
  nlohmann::json Payload() const;
};

class IpcClient {
 public:
  using Millis = std::chrono::milliseconds;

  // Connects to the Unix-domain socket at `path`, retrying until `timeout`
  // (the daemon may still be starting).
  static Result<std::unique_ptr<IpcClient>> Connect(const std::string& path, Millis timeout = Millis(60000));
  // Adopts a connected stream socket (for example one end of a socketpair).
  static std::unique_ptr<IpcClient> Adopt(int fd);

  ~IpcClient();
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  // Writes bytes as they are (for split, oversized or malformed frames).
  Status SendRaw(std::string_view bytes);
  // Writes one frame: little-endian length, type byte, payload.
  Status SendFrame(std::string_view payload, uint8_t frame_type = 2);
  // Sends a request envelope with `payload_json` as its raw payload text
  // (empty: no payload key).
  Status SendRequest(const std::string& id, const std::string& type, std::string_view payload_json);
  // Sends a request whose payload is `payload` encoded as JSON.
  template <class T>
  Status Send(const std::string& id, const std::string& type, const T& payload) {
    TV_ASSIGN_OR_RETURN(std::string text, json::Encode(payload));
    return SendRequest(id, type, text);
  }

  // The first message under `id` that has not been taken yet, waiting up to
  // `timeout`; fails with "timed out waiting for reply <id>" or
  // "connection closed".
  Result<IpcMessage> AwaitReply(const std::string& id, Millis timeout = Millis(5000));
  // Sends under a fresh id and awaits the reply.
  Result<IpcMessage> Call(const std::string& type, std::string_view payload_json, Millis timeout = Millis(5000));

  // The first not yet taken message whose id was never used by a request of
  // this client (an event) and that `pred` accepts.
  Result<IpcMessage> AwaitEvent(const std::function<bool(const IpcMessage&)>& pred, Millis timeout = Millis(5000));
  // Every event received so far, in arrival order (taken ones included).
  std::vector<IpcMessage> Events() const;

  // True when nothing under `id` arrives within `wait` (for requests that
  // succeed without a reply).
  bool NoReply(const std::string& id, Millis wait);
  // True once the daemon has closed the connection (within `timeout`).
  bool WaitClosed(Millis timeout = Millis(5000));

  int fd() const { return fd_; }

 private:
  explicit IpcClient(int fd);
  void ReadLoop();

  const int fd_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<IpcMessage> inbox_;    // not yet taken
  std::vector<IpcMessage> events_;  // every event seen
  std::set<std::string> request_ids_;
  bool closed_ = false;
  uint64_t next_id_ = 0;
};

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_IPC_CLIENT_H_
