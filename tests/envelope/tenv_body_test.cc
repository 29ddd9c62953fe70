#include "envelope/tenv_body.h"

#include <gtest/gtest.h>

#include <string>

#include "support/tenv_sealer.h"

namespace tv::envelope {
namespace {

using testing::TenvSealer;

// A sealer whose plaintext is `plain` (no tar), cut into frames of 16 bytes.
TenvSealer PlainSealer(std::string plain = "The quick brown fox jumps over the lazy dog.") {
  TenvSealer s;
  s.chunk_size = 16;
  s.edit_plaintext = [plain](std::string& p) { p = plain; };
  return s;
}

// Sets the signed counts (the sealer signs those of the frames it made).
void SignCounts(TenvSealer& s, int64_t count, int64_t size) {
  s.edit_before_signing = [count, size](JsonValue& h) {
    auto& content = h.as_object()["content"].as_object();
    content["chunk_count"] = JsonValue::Integer(count);
    content["plaintext_size"] = JsonValue::Integer(size);
  };
}

struct Outcome {
  std::string plaintext;
  std::string error;  // empty on a clean end
};

Outcome Decrypt(const TenvSealer& s, std::span<const uint8_t> key) {
  const std::string file = s.Seal();
  MemoryReader in(file);
  auto parsed = Parse(in);
  if (!parsed) return {"", "parse: " + parsed.error().Message()};
  auto reader = DecryptReader::Open(*parsed->body, parsed->header, key);
  if (!reader) return {"", reader.error().Message()};
  Outcome out;
  char buf[7];  // smaller than a chunk, so that chunks are handed out in pieces
  for (;;) {
    auto n = (*reader)->Read(buf);
    if (!n) {
      out.error = n.error().Message();
      auto again = (*reader)->Read(buf);
      EXPECT_TRUE(again && *again == 0) << "a failure is reported once, then the end of data";
      return out;
    }
    if (*n == 0) return out;
    out.plaintext.append(buf, *n);
  }
}

Outcome Decrypt(const TenvSealer& s) { return Decrypt(s, s.KeyBytes()); }

std::string Walk(const TenvSealer& s) {
  const std::string file = s.Seal();
  MemoryReader in(file);
  auto inspected = Inspect(in, s.Registry(), true);
  if (!inspected) return inspected.error().Message();
  return std::to_string(inspected->counts.frames) + " frames, " + std::to_string(inspected->counts.plaintext_bytes) +
         " bytes";
}

TEST(TenvBodyTest, DecryptsAndWalks) {
  const std::string plain = "The quick brown fox jumps over the lazy dog.";
  TenvSealer s = PlainSealer(plain);
  EXPECT_EQ(Walk(s), "3 frames, 44 bytes");
  Outcome out = Decrypt(s);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.plaintext, plain);

  const std::string file = s.Seal();
  MemoryReader in(file);
  auto inspected = Inspect(in, s.Registry(), false);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->counts.frames, 0u);
}

TEST(TenvBodyTest, EmptyBody) {
  TenvSealer s = PlainSealer("");
  EXPECT_EQ(Walk(s), "0 frames, 0 bytes");
  EXPECT_EQ(Decrypt(s).error, "");

  SignCounts(s, 1, 0);
  EXPECT_EQ(Walk(s), "signed TENV chunk count 1 does not match body count 0");
  EXPECT_EQ(Decrypt(s).error, "signed TENV chunk count 1 does not match body count 0");
}

TEST(TenvBodyTest, FrameLengthBounds) {
  // An empty chunk (length 16) authenticates and delivers nothing; reading goes on.
  TenvSealer s = PlainSealer(
      "0123456789abcdef"
      "xyz");
  s.edit_frames = [&s](std::vector<std::string>& frames) {
    frames = {s.Frame(0, "0123456789abcdef"), s.Frame(1, ""), s.Frame(2, "xyz")};
  };
  SignCounts(s, 3, 19);
  EXPECT_EQ(Walk(s), "3 frames, 19 bytes");
  Outcome out = Decrypt(s);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.plaintext, "0123456789abcdefxyz");

  TenvSealer too_long = PlainSealer(
      "0123456789abcdef"
      "x");
  too_long.edit_frames = [&too_long](std::vector<std::string>& frames) {
    frames = {too_long.Frame(0, "0123456789abcdefx")};
  };
  SignCounts(too_long, 1, 17);
  EXPECT_EQ(Walk(too_long), "TENV chunk ciphertext length 33 is out of range");
  EXPECT_EQ(Decrypt(too_long).error, "TENV chunk ciphertext length 33 is out of range");

  TenvSealer too_short = PlainSealer("x");
  too_short.edit_frames = [](std::vector<std::string>& frames) {
    frames = {std::string("\x0f\0\0\0", 4) + std::string(15, 'a')};
  };
  EXPECT_EQ(Decrypt(too_short).error, "TENV chunk ciphertext length 15 is out of range");
}

TEST(TenvBodyTest, DamagedBodies) {
  using Edit = std::function<void(std::vector<std::string>&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string walk, decrypt;
  } cases[] = {
      {"stray bytes after the last frame", [](auto& f) { f.back() += "\x01\x02\x03"; },
       "truncated TENV chunk frame length: unexpected EOF", "truncated TENV chunk frame length: unexpected EOF"},
      {"short last frame", [](auto& f) { f.back().pop_back(); }, "truncated TENV chunk ciphertext: unexpected EOF",
       "truncated TENV chunk ciphertext: unexpected EOF"},
      {"swapped frames", [](auto& f) { std::swap(f[0], f[1]); }, "3 frames, 44 bytes",
       "TENV chunk 0 authentication failed"},
      {"repeated frame", [](auto& f) { f[1] = f[0]; }, "3 frames, 44 bytes", "TENV chunk 1 authentication failed"},
      {"flipped ciphertext bit", [](auto& f) { f[2][5] ^= 1; }, "3 frames, 44 bytes",
       "TENV chunk 2 authentication failed"},
      {"dropped frame", [](auto& f) { f.pop_back(); }, "signed TENV chunk count 3 does not match body count 2",
       "signed TENV chunk count 3 does not match body count 2"},
  };
  for (const auto& c : cases) {
    TenvSealer s = PlainSealer();
    s.edit_frames = c.edit;
    EXPECT_EQ(Walk(s), c.walk) << c.name;
    EXPECT_EQ(Decrypt(s).error, c.decrypt) << c.name;
  }
}

TEST(TenvBodyTest, ExtraSealedFrameIsDeliveredThenRefused) {
  TenvSealer s = PlainSealer("0123456789abcdef");
  s.edit_frames = [&s](std::vector<std::string>& frames) { frames.push_back(s.Frame(1, "extra")); };
  EXPECT_EQ(Walk(s), "signed TENV chunk count 1 does not match body count 2");
  Outcome out = Decrypt(s);
  EXPECT_EQ(out.plaintext, "0123456789abcdefextra");
  EXPECT_EQ(out.error, "signed TENV chunk count 1 does not match body count 2");
}

TEST(TenvBodyTest, ShorterFrameThanSigned) {
  TenvSealer s = PlainSealer(
      "0123456789abcdef"
      "0123");
  s.edit_frames = [&s](std::vector<std::string>& frames) { frames[1] = s.Frame(1, "012"); };
  EXPECT_EQ(Walk(s), "signed TENV plaintext size 20 does not match framed size 19");
  EXPECT_EQ(Decrypt(s).error, "signed TENV plaintext size 20 does not match decrypted size 19");
}

TEST(TenvBodyTest, KeyAndChunkSizeChecks) {
  TenvSealer s = PlainSealer();
  std::vector<uint8_t> wrong = s.KeyBytes();
  wrong[0] ^= 1;
  EXPECT_EQ(Decrypt(s, wrong).error, "TENV chunk 0 authentication failed");
  EXPECT_EQ(Decrypt(s, std::vector<uint8_t>(31, 1)).error, "TENV AES-256-GCM key must be 32 bytes");

  TenvSealer other_envelope = PlainSealer();
  other_envelope.envelope_id = "00000000-0000-4000-8000-000000000001";
  other_envelope.edit_frames = [&s](std::vector<std::string>& frames) { frames[0] = s.Frame(0, "The quick brown "); };
  EXPECT_EQ(Decrypt(other_envelope).error, "TENV chunk 0 authentication failed");

  TenvSealer big = PlainSealer();
  big.edit_before_signing = [](JsonValue& h) {
    h.as_object()["crypto"].as_object()["chunk_size"] = JsonValue::Integer(64 << 20);
  };
  EXPECT_EQ(Decrypt(big).error, "");
  big.edit_before_signing = [](JsonValue& h) {
    h.as_object()["crypto"].as_object()["chunk_size"] = JsonValue::Integer((64 << 20) + 1);
  };
  EXPECT_EQ(Decrypt(big).error, "TENV chunk_size 67108865 exceeds the CLI safety limit");
  EXPECT_EQ(Walk(big), "3 frames, 44 bytes");
}

}  // namespace
}  // namespace tv::envelope
