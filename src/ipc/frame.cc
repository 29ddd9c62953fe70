/*
 * Builds, sends and reads length-prefixed frames, looping over partial reads and writes until a
 * whole frame has passed. Outgoing frames are assembled in a string: BeginFrame leaves room for
 * the length, the payload is appended, and EndFrame fills the length in. Reading takes the fixed
 * header first and then as many payload bytes as it declares. ConnWriter puts a turn around the
 * writes; its mutex guards just the busy flag and the waiting count, not the I/O, so WriteNow and
 * WriteHeld rely on the caller already having the turn.
 */
#include "ipc/frame.h"

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/crypto.h"

namespace tv::ipc {

const Error& ErrEOF() {
  static const Error e("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}

namespace {

// Writes all of buf; send() for sockets (no SIGPIPE), write() otherwise.
Status WriteAll(int fd, const char* buf, size_t len) {
  // The kind of descriptor is found by trying: ENOTSOCK means nothing was sent, so the same bytes
  // go again through write(), which then serves the rest of the loop.
  bool use_send = true;
  while (len > 0) {
    ssize_t n = use_send ? ::send(fd, buf, len, MSG_NOSIGNAL) : ::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK && use_send) {
        use_send = false;
        continue;
      }
      return Fail(Errorf("write frame: {}", std::strerror(errno)));
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return Ok();
}

// Reads exactly len bytes. A stream that ends before the first byte gives
// ErrEOF, one that ends later ErrUnexpectedEOF.
Status ReadFull(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read frame: {}", std::strerror(errno)));
    }
    if (n == 0) return Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    got += static_cast<size_t>(n);
  }
  return Ok();
}

Status PayloadTooLarge(size_t size) { return Fail(Errorf("payload too large: {} bytes (max {})", size, kMaxPayload)); }

// Stores the low byte first whatever the host's byte order: 300 (0x12c) becomes 2c 01 00 00.
void PutLength(char* hdr, uint32_t len) {
  for (int i = 0; i < 4; ++i) hdr[i] = static_cast<char>((len >> (8 * i)) & 0xff);
}

}  // namespace

Status WriteFrame(int fd, uint8_t type, std::string_view payload) {
  if (payload.size() > kMaxPayload) return PayloadTooLarge(payload.size());
  std::string buf;
  buf.reserve(kFrameHeaderSize + payload.size());
  const size_t start = BeginFrame(buf, type);
  buf.append(payload);
  TV_RETURN_IF_ERROR(EndFrame(buf, start));
  // The status is held back so that the wipe also runs after a failed write.
  Status written = WriteAll(fd, buf.data(), buf.size());
  // The copy goes unread into freed memory otherwise; a reply may carry a
  // released key.
  crypto::Wipe({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
  return written;
}

size_t BeginFrame(std::string& buf, uint8_t type) {
  // An offset, not a pointer, because appending the payload may reallocate `buf`; it is above zero
  // when earlier frames are already in the buffer.
  const size_t start = buf.size();
  buf.append(kFrameHeaderSize - 1, '\0');
  buf.push_back(static_cast<char>(type));
  return start;
}

Status EndFrame(std::string& buf, size_t start) {
  // `start` must come from BeginFrame on this buffer, with that header still in place, or the
  // unsigned subtraction wraps. With start 0 and 12 bytes in all, the payload is 7.
  const size_t len = buf.size() - start - kFrameHeaderSize;
  if (len > kMaxPayload) {
    // Drops the header too, leaving earlier frames in the buffer intact.
    buf.resize(start);
    return PayloadTooLarge(len);
  }
  PutLength(buf.data() + start, static_cast<uint32_t>(len));
  return Ok();
}

Status ReadFrameInto(int fd, Frame& f) {
  // The buffer grows with the bytes that arrive, never ahead of them by more
  // than one step: a peer that declares a large frame and stalls holds no
  // more memory than it has sent.
  constexpr size_t kReadStep = size_t{64} << 10;
  f.type = 0;
  f.payload.clear();
  unsigned char hdr[kFrameHeaderSize];
  TV_RETURN_IF_ERROR(ReadFull(fd, reinterpret_cast<char*>(hdr), sizeof hdr));
  // Each byte is widened to unsigned before its shift, so a high top byte cannot overflow a signed
  // int.
  uint32_t len = uint32_t{hdr[0]} | uint32_t{hdr[1]} << 8 | uint32_t{hdr[2]} << 16 | uint32_t{hdr[3]} << 24;
  f.type = hdr[4];
  if (len > kMaxPayload) return Fail(Errorf("frame too large: {} bytes (max {})", len, kMaxPayload));
  size_t got = 0;
  while (got < len) {
    // Grows only once the buffer is full, at most doubling after the first step: a 200 KiB payload
    // gets 64, then 128, then 200 KiB.
    if (got == f.payload.size()) f.payload.resize(got + std::min<size_t>(len - got, std::max(kReadStep, got)));
    ssize_t n = ::read(fd, f.payload.data() + got, f.payload.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      f.payload.resize(got);
      if (n < 0) return Fail(Errorf("read frame: {}", std::strerror(errno)));
      return Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    }
    got += static_cast<size_t>(n);
  }
  return Ok();
}

Result<Frame> ReadFrame(int fd) {
  Frame f;
  TV_RETURN_IF_ERROR(ReadFrameInto(fd, f));
  return f;
}

// A turn of its own for one write, ended on every way out.
struct ConnWriter::Turn {
  explicit Turn(ConnWriter& w) : w(w) { w.Begin(); }
  ~Turn() { w.End(); }
  ConnWriter& w;
};

Status ConnWriter::Write(uint8_t type, std::string_view payload) {
  Turn turn(*this);
  return WriteFrame(fd_, type, payload);
}

Status ConnWriter::WriteFramed(std::string_view frames) {
  Turn turn(*this);
  return WriteHeld(frames);
}

void ConnWriter::Begin() {
  std::unique_lock<std::mutex> lk(mu_);
  // Counted under the mutex that End takes to read it, so a writer about to wait is not missed.
  ++waiting_;
  turn_free_.wait(lk, [&] { return !busy_; });
  --waiting_;
  busy_ = true;
}

bool ConnWriter::TryBegin() {
  std::lock_guard<std::mutex> g(mu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void ConnWriter::End() {
  bool wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    busy_ = false;
    wake = waiting_ > 0;
  }
  if (wake) turn_free_.notify_one();
}

Result<size_t> ConnWriter::WriteNow(std::string_view frames) {
  size_t done = 0;
  while (done < frames.size()) {
    // MSG_DONTWAIT applies to this call alone, so WriteHeld can still wait on the same descriptor.
    const ssize_t n = ::send(fd_, frames.data() + done, frames.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket is no failure. The count may stop inside a frame, so the rest must go out
      // through WriteHeld before End, or another writer's frame would land in the middle.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK) break;
      return Fail(Errorf("write frame: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Status ConnWriter::WriteHeld(std::string_view bytes) { return WriteAll(fd_, bytes.data(), bytes.size()); }

}  // namespace tv::ipc
