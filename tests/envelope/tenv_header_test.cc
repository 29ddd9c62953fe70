#include "envelope/tenv_header.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "envelope/tenv_body.h"
#include "support/tenv_sealer.h"

namespace tv::envelope {
namespace {

using testing::TenvFile;
using testing::TenvSealer;

JsonValue Str(std::string s) { return JsonValue(std::move(s)); }

JsonValue& At(JsonValue& header, std::string_view section, std::string_view field) {
  return header.as_object()[std::string(section)].as_object()[std::string(field)];
}

std::string ParseError(const std::string& file) {
  MemoryReader in(file);
  auto p = Parse(in);
  return p ? "ok" : p.error().Message();
}

TEST(TenvHeaderTest, ParsesASealedFileAndStopsAtTheBody) {
  TenvSealer sealer;
  const std::string file = sealer.Seal();
  MemoryReader in(file);
  auto parsed = Parse(in);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->body, &in);
  const uint32_t len = static_cast<unsigned char>(file[6]) | static_cast<unsigned char>(file[7]) << 8 |
                       static_cast<unsigned char>(file[8]) << 16;
  EXPECT_EQ(parsed->header_bytes, file.substr(10, len));
  EXPECT_EQ(parsed->header_sha256, crypto::ToHex(*crypto::Sha256(parsed->header_bytes)));
  // The rest of the input is the body, unread.
  std::string rest(file.size() - 10 - len, '\0');
  ASSERT_TRUE(ReadExactly(in, rest));
  EXPECT_EQ(rest, file.substr(10 + len));
  EXPECT_TRUE(VerifySignature(parsed->header, sealer.Registry()));

  auto fields = HeaderMetadata(parsed->header);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->envelope_id, sealer.envelope_id);
  EXPECT_EQ(fields->key_id, 7);
  EXPECT_EQ(fields->chunk_size, 64u);
  EXPECT_EQ(std::string(fields->nonce_prefix.begin(), fields->nonce_prefix.end()), sealer.nonce_prefix);
  EXPECT_GT(fields->chunk_count, 1u);
}

TEST(TenvHeaderTest, PreambleAndContainerRefusals) {
  const std::string good = TenvSealer().Seal();
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string v2 = good;
  v2[4] = 2;
  std::string len0 = good;
  len0.replace(6, 4, std::string(4, '\0'));
  std::string too_long = good;
  too_long.replace(6, 4, std::string("\x01\x00\x10\x00", 4));  // 1048577
  struct Case {
    std::string file, want;
  } cases[] = {
      {"", "truncated TENV preamble: EOF"},
      {good.substr(0, 9), "truncated TENV preamble: unexpected EOF"},
      {bad_magic, "invalid TENV magic"},
      {v2, "unsupported TENV format version 2"},
      {len0, "TENV header length is out of range"},
      {too_long, "TENV header length is out of range"},
      {good.substr(0, 30), "truncated TENV header: unexpected EOF"},
      {TenvFile("[1]", {}), "TENV header must be a JSON object"},
      {TenvFile("{\"a\":1,\"a\":2}", {}), "invalid TENV header JSON: duplicate JSON key \"a\""},
      {TenvFile("{} {}", {}), "invalid TENV header JSON: trailing JSON value"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.file), c.want);
}

TEST(TenvHeaderTest, HeaderOfTheLargestLengthIsRead) {
  TenvSealer sealer;
  // Pad the issuer URL (found only in the header) to make the header exactly 1 MiB.
  const size_t base = CanonicalJSON(sealer.SignedHeader())->size();
  sealer.base_url += std::string(kTenvMaxHeaderLen - base, 'x');
  EXPECT_EQ(ParseError(sealer.Seal()), "ok");
  sealer.base_url += "x";
  EXPECT_EQ(ParseError(sealer.Seal()), "TENV header length is out of range");
}

TEST(TenvHeaderTest, SchemaChecksInOrder) {
  using Edit = std::function<void(JsonValue&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"extra top-level member", [](JsonValue& h) { h.as_object()["zz"] = JsonValue(); },
       "TENV header fields do not match the v1 schema"},
      {"version 2", [](JsonValue& h) { h.as_object()["format_version"] = JsonValue::Integer(2); },
       "TENV header format_version must be 1"},
      {"version text", [](JsonValue& h) { h.as_object()["format_version"] = Str("1"); },
       "TENV header format_version must be 1"},
      {"envelope id", [](JsonValue& h) { h.as_object()["envelope_id"] = Str("nope"); },
       "TENV envelope_id must be a UUID string"},
      {"created_at", [](JsonValue& h) { h.as_object()["created_at"] = Str(""); },
       "TENV created_at must be a non-empty string"},
      {"issuer third member", [](JsonValue& h) { At(h, "issuer", "x") = JsonValue(); },
       "TENV issuer fields do not match the v1 schema"},
      {"origin not an object", [](JsonValue& h) { h.as_object()["origin"] = JsonValue::Integer(1); },
       "TENV origin must be an object"},
      {"audit member", [](JsonValue& h) { At(h, "origin", "user_agent") = JsonValue::Integer(1); },
       "TENV origin.user_agent must be a string"},
      {"downloader uuid", [](JsonValue& h) { At(h, "downloader", "user_id") = Str("ada"); },
       "TENV downloader.user_id must be a UUID"},
      {"signing key id", [](JsonValue& h) { At(h, "issuer", "signing_key_id") = JsonValue::Integer(-1); },
       "TENV issuer.signing_key_id must be a safe non-negative integer"},
      {"key ids differ", [](JsonValue& h) { At(h, "signature", "key_id") = JsonValue::Integer(8); },
       "TENV issuer and signature key ids differ"},
      {"algorithm", [](JsonValue& h) { At(h, "signature", "alg") = Str("ed25519"); },
       "TENV signature algorithm must be Ed25519"},
      {"signature kind", [](JsonValue& h) { At(h, "signature", "sig_b64") = JsonValue::Integer(3); },
       "TENV signature must be base64"},
      {"signature size", [](JsonValue& h) { At(h, "signature", "sig_b64") = Str("QQ=="); },
       "TENV signature must encode 64 bytes"},
      {"asset ids empty", [](JsonValue& h) { At(h, "content", "asset_ids") = JsonValue(JsonValue::List{}); },
       "TENV content.asset_ids must be a non-empty array"},
      {"asset id number",
       [](JsonValue& h) { At(h, "content", "asset_ids").as_list().push_back(JsonValue::Integer(7)); },
       "TENV content.asset_ids must contain UUIDs"},
      {"asset id text", [](JsonValue& h) { At(h, "content", "asset_ids").as_list().push_back(Str("abc")); },
       "TENV content.asset_ids must contain unique UUIDs"},
      {"asset id twice in two cases",
       [](JsonValue& h) {
         At(h, "content", "asset_ids").as_list().push_back(Str("A1B2C3D4-E5F6-4789-8ABC-DEF012345678"));
       },
       "TENV content.asset_ids must contain unique UUIDs"},
      {"asset count", [](JsonValue& h) { At(h, "content", "asset_count") = JsonValue::Integer(2); },
       "TENV signed asset count does not match asset_ids"},
      {"plaintext size", [](JsonValue& h) { At(h, "content", "plaintext_size") = JsonValue::Number("1.5"); },
       "TENV content.plaintext_size must be a non-negative integer"},
      {"chunk count", [](JsonValue& h) { At(h, "content", "chunk_count") = Str("1"); },
       "TENV content.chunk_count must be a non-negative integer"},
      {"payload", [](JsonValue& h) { At(h, "content", "payload") = Str("zip"); }, "TENV content payload must be tar"},
      {"cipher", [](JsonValue& h) { At(h, "crypto", "cipher") = Str("AES-128-GCM"); },
       "unsupported TENV v1 crypto suite"},
      {"aad scheme", [](JsonValue& h) { At(h, "crypto", "aad_scheme") = Str("tenv2"); },
       "unsupported TENV v1 crypto suite"},
      {"chunk size 0", [](JsonValue& h) { At(h, "crypto", "chunk_size") = JsonValue::Integer(0); },
       "TENV crypto.chunk_size is out of range"},
      {"chunk size above 2^32-17", [](JsonValue& h) { At(h, "crypto", "chunk_size") = JsonValue::Integer(4294967280); },
       "TENV crypto.chunk_size is out of range"},
      {"nonce prefix kind", [](JsonValue& h) { At(h, "crypto", "nonce_prefix_b64") = JsonValue(); },
       "TENV nonce prefix must be base64"},
      {"nonce prefix size", [](JsonValue& h) { At(h, "crypto", "nonce_prefix_b64") = Str("AQIDBAU="); },
       "TENV nonce prefix must encode 4 bytes"},
      {"nonce prefix spelling", [](JsonValue& h) { At(h, "crypto", "nonce_prefix_b64") = Str("AQIDBA"); },
       "TENV nonce prefix must encode 4 bytes"},
      {"release endpoint", [](JsonValue& h) { At(h, "key", "release_endpoint") = Str("/api/envelopes/other/key/"); },
       "TENV key release endpoint does not match envelope_id"},
  };
  for (const auto& c : cases) {
    TenvSealer sealer;
    sealer.edit_after_signing = c.edit;
    EXPECT_EQ(ParseError(sealer.Seal()), c.want) << c.name;
  }
}

TEST(TenvHeaderTest, UpperCaseEnvelopeIdNeedsTheLowerCaseEndpoint) {
  TenvSealer sealer;
  sealer.envelope_id = "3F2B8C1E-9D4A-4B7E-8F61-2A5C0D9E7B13";
  EXPECT_EQ(ParseError(sealer.Seal()), "ok");
  sealer.edit_after_signing = [&](JsonValue& h) {
    At(h, "key", "release_endpoint") = Str("/api/envelopes/" + sealer.envelope_id + "/key/");
  };
  EXPECT_EQ(ParseError(sealer.Seal()), "TENV key release endpoint does not match envelope_id");
}

TEST(TenvHeaderTest, LargestChunkSizePasses) {
  TenvSealer sealer;
  sealer.edit_after_signing = [](JsonValue& h) { At(h, "crypto", "chunk_size") = JsonValue::Integer(4294967279); };
  EXPECT_EQ(ParseError(sealer.Seal()), "ok");
}

TEST(TenvHeaderTest, SchemaErrorsComeBeforeCanonicalFormErrors) {
  TenvSealer spaced;
  spaced.edit_header_bytes = [](std::string& h) { h.insert(h.find(':') + 1, " "); };
  EXPECT_EQ(ParseError(spaced.Seal()), "TENV header bytes are not canonical JSON");

  TenvSealer both = spaced;
  both.edit_after_signing = [](JsonValue& h) { h.as_object()["zz"] = JsonValue(); };
  EXPECT_EQ(ParseError(both.Seal()), "TENV header fields do not match the v1 schema");

  const std::string downloader =
      R"("downloader":{"email":"ada@example.org","user_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","username":"ada"})";
  const std::string reordered =
      R"("downloader":{"user_id":"0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f","email":"ada@example.org","username":"ada"})";
  for (auto respell : std::initializer_list<std::function<void(std::string&)>>{
           [](std::string& h) { h += "\n"; },
           [&](std::string& h) { h.replace(h.find(downloader), downloader.size(), reordered); },
           [](std::string& h) { h.replace(h.find("ada@example.org"), 15, "ada\\u0040example.org"); },
           [](std::string& h) { h.replace(h.find("https://"), 8, "https:\\/\\/"); },
           // Text that names no character reads as U+FFFD, which is spelled otherwise.
           [](std::string& h) { h.replace(h.find("\"ada\"}"), 5, "\"\\ud800\""); },
           [](std::string& h) { h.replace(h.find("\"ada\"}"), 5, "\"\xff\""); },
       }) {
    TenvSealer sealer;
    sealer.edit_header_bytes = respell;
    const std::string file = sealer.Seal();
    ASSERT_NE(file, TenvSealer().Seal());
    EXPECT_EQ(ParseError(file), "TENV header bytes are not canonical JSON");
  }
}

TEST(TenvHeaderTest, Signature) {
  TenvSealer sealer;
  auto verify = [](const TenvSealer& s, const SigningKeyRegistry& registry) {
    const std::string file = s.Seal();
    MemoryReader in(file);
    auto parsed = Parse(in);
    if (!parsed) return "parse: " + parsed.error().Message();
    auto st = VerifySignature(parsed->header, registry);
    return st ? std::string("ok") : st.error().Message();
  };
  EXPECT_EQ(verify(sealer, sealer.Registry()), "ok");
  EXPECT_EQ(verify(sealer, SigningKeyRegistry()), "unknown TENV signing key id 7");

  SigningKeyRegistry short_key;
  short_key.Add(7, std::vector<uint8_t>(31, 1));
  EXPECT_EQ(verify(sealer, short_key), "unknown TENV signing key id 7");

  SigningKeyRegistry other;
  other.Add(7, testing::TestSigningKey(9).public_key());
  EXPECT_EQ(verify(sealer, other), "TENV header signature verification failed");

  TenvSealer changed = sealer;
  changed.edit_after_signing = [](JsonValue& h) { h.as_object()["created_at"] = Str("2026-12-02T10:00:00Z"); };
  EXPECT_EQ(verify(changed, sealer.Registry()), "TENV header signature verification failed");

  // A key id beyond 16 bits passes the schema but cannot be verified or released.
  TenvSealer wide = sealer;
  wide.key_id = 70000;
  EXPECT_EQ(verify(wide, sealer.Registry()), "TENV signature key id is out of range");
  const std::string file = wide.Seal();
  MemoryReader in(file);
  auto parsed = Parse(in);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(HeaderMetadata(parsed->header).error().Message(), "TENV signature key id is out of range");
}

TEST(TenvHeaderTest, DigestFollowsEveryHeaderByte) {
  TenvSealer a, b;
  b.created_at = "2026-12-01T10:00:01Z";
  std::string fa = a.Seal(), fb = b.Seal();
  MemoryReader ra(fa), rb(fb);
  auto pa = Parse(ra), pb = Parse(rb);
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(pa->header_sha256, pb->header_sha256);
  EXPECT_EQ(pa->header_sha256.size(), 64u);
}

}  // namespace
}  // namespace tv::envelope
