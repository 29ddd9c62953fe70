// Frames of the local socket protocol, and the per-connection writer.
//
// A frame is a 4-byte little-endian payload length, one type byte and the
// payload (the JSON text of one envelope). Payloads of up to kMaxPayload
// bytes, inclusive, are valid; the daemon writes kFrameTypeMessage in every
// frame and ignores the type byte of the frames it reads.

#ifndef TOLVENAR_IPC_FRAME_H_
#define TOLVENAR_IPC_FRAME_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tv::ipc {

inline constexpr size_t kMaxPayload = size_t{1} << 25;  // 32 MiB
inline constexpr size_t kFrameHeaderSize = 5;
inline constexpr uint8_t kFrameTypeMessage = 2;

// "EOF": the stream ended cleanly before the first byte of a frame (or of a
// payload). "unexpected EOF": it ended inside a header or a payload.
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

struct Frame {
  uint8_t type = 0;
  std::string payload;
};

// Writes one frame to the file descriptor `fd` (a socket; writes use
// MSG_NOSIGNAL). The whole frame is built in one buffer and written until
// every byte is out; a short write is continued, EINTR retried. That buffer
// is wiped before it is freed, so no copy of the payload stays behind in
// freed memory (the caller's own copies are the caller's). A payload over
// kMaxPayload fails with "payload too large: N bytes (max 33554432)" and
// writes nothing. Not safe for concurrent use on one fd: see ConnWriter.
Status WriteFrame(int fd, uint8_t type, std::string_view payload);

// Appends the header of a frame of `type` to `buf`, its length to be set by
// EndFrame once the payload has been appended after it; returns where the
// frame starts. Frames built so go out with ConnWriter::WriteFramed.
size_t BeginFrame(std::string& buf, uint8_t type);

// Sets the length of the frame begun at `start` to the bytes appended since.
// A payload over kMaxPayload is taken out of `buf` again, and the result is
// its "payload too large" error.
Status EndFrame(std::string& buf, size_t start);

// Reads one frame from `fd`. A declared length over kMaxPayload fails with
// "frame too large: N bytes (max 33554432)" before any payload byte is read;
// the stream is then out of step and must be closed. The payload buffer grows
// with the bytes received, so a declared length costs no memory until its
// bytes arrive.
Result<Frame> ReadFrame(int fd);

// ReadFrame into `f`, whose payload buffer is reused. On failure f.payload
// holds the payload bytes that arrived before it.
Status ReadFrameInto(int fd, Frame& f);

// One client connection and its turn to write. Every frame written through
// it is written whole in one turn, so frames of different tasks never
// interleave. The turn is state, not a lock held across the write: a writer
// that must never wait can try for it (TryBegin), write what the socket takes
// at once (WriteNow) and leave the rest, with the turn, to another thread.
// It does not own or close the descriptor.
class ConnWriter {
 public:
  explicit ConnWriter(int fd) : fd_(fd) {}
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // WriteFrame in a turn of its own, waiting for the turn.
  Status Write(uint8_t type, std::string_view payload);
  // Writes `frames`, whole frames built with BeginFrame and EndFrame, until
  // every byte is out, in a turn of its own: no other frame comes between
  // these.
  Status WriteFramed(std::string_view frames);

  // Takes the turn without waiting; false when another write has it. The
  // holder of the turn must end it with End, from any thread.
  bool TryBegin();
  // With the turn: writes as much of `frames` as the socket takes without
  // waiting, and returns how many bytes went out (0 when it took none; also
  // when the descriptor is no socket). Fails as WriteFrame does.
  Result<size_t> WriteNow(std::string_view frames);
  // With the turn: writes all of `bytes`, waiting as WriteFramed does.
  Status WriteHeld(std::string_view bytes);
  // Ends the turn; the next waiting writer takes it.
  void End();

  // ReadFrame without the turn; only the connection's reader calls it.
  Result<Frame> Read() { return ReadFrame(fd_); }
  int fd() const { return fd_; }

 private:
  struct Turn;
  void Begin();

  const int fd_;
  std::mutex mu_;
  std::condition_variable turn_free_;
  bool busy_ = false;  // a writer has the turn
  int waiting_ = 0;    // writers waiting for it
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_FRAME_H_
