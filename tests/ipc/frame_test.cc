/*
 * Runs the frame reader and writer, and the envelope encoding that travels in frames, over a
 * socket pair within the process, so that bytes cross a real stream socket with its partial reads
 * and full buffers. A frame is a four-byte little-endian length, a type byte and the payload.
 * Tests of the reader often write raw bytes built with Header, to reach states that WriteFrame
 * refuses to produce; tests of the writer read the stream back. Payloads too big for the socket's
 * buffer are written from a second thread, which is joined before the pair is closed.
 */
#include "ipc/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "ipc/messages.h"

namespace tv::ipc {
namespace {

class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~SocketPair() {
    CloseWriter();
    ::close(fds_[0]);
  }
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  // The descriptor becomes -1 so that the destructor, which calls this again, does not close it
  // twice. Tests call it early to give the reader an end of stream.
  void CloseWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  void Write(std::string_view bytes) { ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }

 private:
  int fds_[2];
};

// Builds the five header bytes alone, so a test can declare a length whose payload never comes.
// For 33554433, which is 0x02000001, the length bytes are 01 00 00 02.
std::string Header(uint32_t len, uint8_t type) {
  std::string h(5, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(len >> (8 * i));
  h[4] = static_cast<char>(type);
  return h;
}

TEST(FrameTest, HeaderIsLittleEndianLengthAndTypeByte) {
  SocketPair sp;
  ASSERT_TRUE(WriteFrame(sp.writer(), 2, std::string(16, 'x')));
  char buf[64];
  ASSERT_EQ(::read(sp.reader(), buf, sizeof buf), 21);
  // The length 5 is given because the literal holds zero bytes: without it the string would end
  // after the first byte.
  EXPECT_EQ(std::string(buf, 5), std::string("\x10\x00\x00\x00\x02", 5));
}

TEST(FrameTest, PayloadAtTheLimitIsReadWholeAndOneByteMoreIsRefusedUnread) {
  SocketPair sp;
  const std::string payload(kMaxPayload, 'a');
  std::thread writer([&] { EXPECT_TRUE(WriteFrame(sp.writer(), 7, payload)); });
  auto frame = ReadFrame(sp.reader());
  // A refused frame leaves the writer blocked on a full socket: let it fail.
  if (!frame) ::shutdown(sp.reader(), SHUT_RDWR);
  // Joined before the assertions, which may return: destroying a thread that is still joinable
  // ends the process.
  writer.join();
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(frame->type, 7);
  EXPECT_EQ(frame->payload.size(), kMaxPayload);

  // One byte over: refused from the header alone. No payload follows, so a
  // reader that tried to read it would see an end of stream instead.
  sp.Write(Header(kMaxPayload + 1, 2));
  sp.CloseWriter();
  auto over = ReadFrame(sp.reader());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "frame too large: 33554433 bytes (max 33554432)");
}

TEST(FrameTest, DeclaredLengthIsNotAllocatedBeforeItsBytesArrive) {
  SocketPair sp;
  sp.Write(Header(kMaxPayload, 2) + "only a few bytes");
  sp.CloseWriter();
  Frame f;
  Status st = ReadFrameInto(sp.reader(), f);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrUnexpectedEOF())) << st.error().Message();
  EXPECT_EQ(f.payload, "only a few bytes");
  // The header declared 32 MiB and 16 bytes came, so a buffer sized from the header would be far
  // beyond this 1 MiB bound.
  EXPECT_LT(f.payload.capacity(), size_t{1} << 20);
}

TEST(FrameTest, WriterRefusesOversizedPayloadAndWritesNothing) {
  SocketPair sp;
  auto st = WriteFrame(sp.writer(), 2, std::string(kMaxPayload + 1, 'a'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "payload too large: 33554433 bytes (max 33554432)");
  char c;
  // MSG_DONTWAIT turns an empty socket into -1 at once; a header sent before the size check would
  // give 1 here.
  EXPECT_EQ(::recv(sp.reader(), &c, 1, MSG_DONTWAIT), -1);
}

TEST(FrameTest, FramesBuiltInOneBufferKeepOrderAndLeaveOutOnlyTheOversizedPayload) {
  SocketPair sp;
  std::vector<std::string> payloads = {"first", "", std::string(kMaxPayload + 1, 'o'), "after"};
  // Half a megabyte more: more than the socket takes at once.
  for (char c : std::string("abcde")) payloads.push_back(std::string(100 << 10, c));
  payloads.push_back("last");
  std::string buf;
  std::vector<std::string> errors;
  for (const std::string& p : payloads) {
    // BeginFrame returns where the frame starts and EndFrame takes that back once the payload is
    // appended. When EndFrame refuses, the buffer has to end at that start again, or the next
    // frame would follow stray bytes.
    const size_t start = BeginFrame(buf, 2);
    buf.append(p);
    Status st = EndFrame(buf, start);
    if (!st) errors.push_back(st.error().Message());
  }
  EXPECT_EQ(errors, std::vector<std::string>{"payload too large: 33554433 bytes (max 33554432)"});
  std::thread writer([&] {
    ConnWriter w(sp.writer());
    EXPECT_TRUE(w.WriteFramed(buf));
    sp.CloseWriter();
  });
  std::vector<std::string> got;
  // The loop ends at the first failed read, normally the end of stream from CloseWriter. An
  // earlier failure shows in the count below: 10 payloads less the oversized one leave 9.
  while (auto f = ReadFrame(sp.reader())) {
    EXPECT_EQ(f->type, 2);
    got.push_back(std::move(f->payload));
  }
  writer.join();
  payloads.erase(payloads.begin() + 2);
  ASSERT_EQ(got.size(), payloads.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == payloads[i]) << "frame " << i;
}

TEST(FrameTest, FrameSplitAcrossManyWritesIsOneFrame) {
  SocketPair sp;
  const std::string bytes = Header(11, 0) + "hello world";
  std::thread writer([&] {
    for (char c : bytes) {
      sp.Write(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto frame = ReadFrame(sp.reader());
  writer.join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, 0);
  EXPECT_EQ(frame->payload, "hello world");
}

// A stream that ends before the first byte of the header or of the payload gives ErrEOF; one that
// ends within either gives ErrUnexpectedEOF. Two header bytes of five are within, and so are two
// payload bytes of four.
TEST(FrameTest, EndOfStreamCases) {
  struct Case {
    std::string bytes;
    const Error* want;
  };
  const Case cases[] = {
      {"", &ErrEOF()},
      {std::string("\x05\x00", 2), &ErrUnexpectedEOF()},
      {Header(4, 2), &ErrEOF()},
      {Header(4, 2) + "ab", &ErrUnexpectedEOF()},
  };
  for (const Case& c : cases) {
    SocketPair sp;
    if (!c.bytes.empty()) sp.Write(c.bytes);
    sp.CloseWriter();
    auto frame = ReadFrame(sp.reader());
    ASSERT_FALSE(frame);
    EXPECT_TRUE(Is(frame.error(), *c.want)) << frame.error().Message();
  }
}

TEST(FrameTest, ZeroLengthFrameHasEmptyPayloadThatIsNoEnvelope) {
  SocketPair sp;
  sp.Write(Header(0, 255));
  auto frame = ReadFrame(sp.reader());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, 255);
  EXPECT_TRUE(frame->payload.empty());
  EXPECT_FALSE(DecodeEnvelope(frame->payload));
}

TEST(FrameTest, ConcurrentWritersNeverInterleave) {
  SocketPair sp;
  ConnWriter w(sp.writer());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.push_back(std::thread([&, t] {
      for (int i = 0; i < 50; ++i) (void)w.Write(2, std::string(70000, static_cast<char>('a' + t)));
    }));
  }
  for (int i = 0; i < 200; ++i) {
    auto f = ReadFrame(sp.reader());
    ASSERT_TRUE(f);
    ASSERT_EQ(f->payload.size(), 70000u);
    // A payload is one letter repeated, so a byte from another thread's frame would be found here.
    EXPECT_EQ(f->payload.find_first_not_of(f->payload[0]), std::string::npos);
  }
  for (auto& t : writers) t.join();
}

TEST(FrameTest, ATurnTakenWithoutWaitingWritesWhatTheSocketTakesAndAnotherThreadFinishesIt) {
  SocketPair sp;
  ConnWriter w(sp.writer());
  std::string frames;
  for (char c : std::string("abcdefgh")) {
    const size_t start = BeginFrame(frames, 2);
    frames.append(100 << 10, c);  // 800 KiB in all: more than the socket takes
    ASSERT_TRUE(EndFrame(frames, start));
  }
  ASSERT_TRUE(w.TryBegin());
  EXPECT_FALSE(w.TryBegin());  // the turn is taken
  // WriteNow returns how many bytes went out, which may stop inside a frame. The turn therefore
  // stays taken until the rest is written, or another writer's frame would land in the middle.
  auto wrote = w.WriteNow(frames);
  ASSERT_TRUE(wrote);
  ASSERT_GT(*wrote, 0u);
  ASSERT_LT(*wrote, frames.size());
  // A writer that waits for the turn comes after the rest, which another
  // thread writes with the turn it was handed.
  std::thread rest([&] {
    EXPECT_TRUE(w.WriteHeld(std::string_view(frames).substr(*wrote)));
    w.End();
  });
  // Whichever thread starts first, this write waits, since the turn is held until End.
  std::thread waiting([&] { EXPECT_TRUE(w.Write(2, "after")); });
  std::string want = "abcdefgh";
  for (char c : want) {
    auto f = ReadFrame(sp.reader());
    ASSERT_TRUE(f);
    ASSERT_EQ(f->payload, std::string(100 << 10, c));
  }
  auto after = ReadFrame(sp.reader());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, "after");
  rest.join();
  waiting.join();
  ASSERT_TRUE(w.TryBegin());
  // A full socket takes nothing, and a closed one fails.
  const std::string big(1 << 20, 'z');
  auto more = w.WriteNow(big);
  ASSERT_TRUE(more);
  ASSERT_LT(*more, big.size());
  EXPECT_EQ(*w.WriteNow(big), 0u);
  ::shutdown(sp.reader(), SHUT_RDWR);
  EXPECT_FALSE(w.WriteNow(big));
  w.End();
}

TEST(EnvelopeTest, EncodesKeysInOrderAndPassesPayloadThrough) {
  auto raw = json::Raw::Parse(R"({ "a": 1,  "b": [true] })");
  ASSERT_TRUE(raw);
  auto text = EncodeEnvelope(Envelope{"", "daemon.pong", 5, *raw});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"id":"","type":"daemon.pong","ts":5,"payload":{"a":1,"b":[true]}})");
}

TEST(EnvelopeTest, DecodeRefusesWrongTypesAndKeepsPayloadRaw) {
  EXPECT_FALSE(DecodeEnvelope(R"({"id":"1","type":"x","ts":"soon"})"));
  EXPECT_FALSE(DecodeEnvelope("[]"));
  auto env = DecodeEnvelope(R"({"ID":"7","type":"x","payload":{"k":[1,2]}})");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->id, "7");
  EXPECT_EQ(env->payload.text(), R"({"k":[1,2]})");
  auto bare = DecodeEnvelope(R"({"id":"1","type":"x"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->payload.empty());
}

TEST(EnvelopeTest, EventsGetFreshUuidsAndUnencodablePayloadsFail) {
  auto a = MakeEnvelope("transfer.paused", TransferPausedPayload{"t", 1});
  auto b = MakeEnvelope("transfer.paused", TransferPausedPayload{"t", 1});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(IsUUID(a->id));
  EXPECT_NE(a->id, b->id);
  // The byte ff is never valid in UTF-8, and infinity has no form in JSON, so neither payload can
  // be encoded.
  EXPECT_FALSE(MakeReply("1", "x", FileCompletePayload{"t", 0, "bad\xff", "", 0}));
  TransferProgressPayload p;
  p.rate_bps = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(MakeEnvelope("transfer.progress", p));
}

}  // namespace
}  // namespace tv::ipc
