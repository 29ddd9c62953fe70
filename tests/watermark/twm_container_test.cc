/*
 * Checks how Parse splits and validates a TWM1 record and how VerifySignature judges the header it
 * returns. A record is a ten-byte preamble (magic, two-byte version, four-byte header length), a
 * JSON header, a 32-byte seal stub and the body. Most cases let TwmSealer build a good record,
 * change one thing through an edit hook and compare the exact error text. Where an input breaks
 * several rules, the expected text also fixes the order of the checks.
 */
#include "watermark/twm_container.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/twm_sealer.h"

namespace tv::watermark {
namespace {

using testing::TwmSealer;

JsonValue Int(int64_t n) { return JsonValue::Integer(n); }
// The section must exist, since at() does not create it, but a missing field is added by the
// index. That is how the "extra" cases put an unknown member into crypto.
JsonValue& At(JsonValue& header, const std::string& section, const std::string& field) {
  return header.as_object().at(section).as_object()[field];
}

// Both numbers are written lowest byte first: version 2 becomes 02 00 and length 1048577 becomes
// 01 00 10 00. The length need not match what the caller appends.
std::string Preamble(uint16_t version, uint32_t len) {
  std::string out = "TWM1";
  out.push_back(static_cast<char>(version));
  out.push_back(static_cast<char>(version >> 8));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(len >> (8 * i)));
  return out;
}

// An empty result means that the bytes were accepted, which lets accepted and refused inputs share
// one table.
std::string ParseError(const std::string& bytes) {
  auto c = Parse(bytes);
  return c ? "" : c.error().Message();
}

TEST(TwmContainer, ParsesSealedRecordAndOwnsItsParts) {
  TwmSealer sealer;
  const std::string record = sealer.Seal();
  auto c = Parse(record);
  ASSERT_TRUE(c) << c.error().Message();
  const size_t stub_at = testing::TwmStubOffset(record);
  // The header starts after the ten preamble bytes and ends where the stub begins.
  EXPECT_EQ(c->header_bytes, record.substr(10, stub_at - 10));
  EXPECT_EQ(c->stub, record.substr(stub_at, 32));
  EXPECT_EQ(c->body, record.substr(stub_at + 32));
  EXPECT_EQ(c->header.Find("record_id")->as_string(), sealer.record_id);
  EXPECT_TRUE(VerifySignature(c->header, sealer.Registry()));
}

TEST(TwmContainer, PreambleAndLengthChecks) {
  const std::string record = TwmSealer().Seal();
  const size_t stub_at = testing::TwmStubOffset(record);
  // One byte short of a full preamble.
  EXPECT_EQ(ParseError(record.substr(0, 9)), "truncated TWM1 preamble");
  EXPECT_EQ(ParseError("TENV" + record.substr(4)), "invalid TWM1 magic");
  // The declared length of 5 is wrong as well, since two bytes follow, but the version is judged
  // first.
  EXPECT_EQ(ParseError(Preamble(2, 5) + "{}"), "unsupported TWM1 format version 2");
  EXPECT_EQ(ParseError(Preamble(1, 0) + std::string(40, ' ')), "TWM1 header length is out of range");
  // One more than 1 MiB. Only 40 bytes follow, so a range error here shows that the limit is
  // tested before the record is measured against its declared length.
  EXPECT_EQ(ParseError(Preamble(1, 1048577) + std::string(40, ' ')), "TWM1 header length is out of range");
  EXPECT_EQ(ParseError(record.substr(0, stub_at + 31)), "truncated TWM1 header or seal stub");
  // The stub must be complete, 31 of its 32 bytes being refused above, but an empty body is
  // accepted at this level.
  auto bare = Parse(record.substr(0, stub_at + 32));
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_TRUE(bare->body.empty());
  EXPECT_EQ(ParseError(Preamble(1, 2) + "[]" + std::string(32, '\0')), "TWM1 header must be a JSON object");
  // The two header bytes are "{" and one zero; the other 32 zeros serve as the stub. Only the
  // start of the message is compared, because the JSON parser's own detail follows it.
  EXPECT_EQ(ParseError(Preamble(1, 2) + "{" + std::string(33, '\0')).rfind("invalid TWM1 header JSON: ", 0), 0u);
}

TEST(TwmContainer, NonCanonicalBytesAfterValidation) {
  TwmSealer spaced;
  // Puts a space after the first colon. The JSON keeps its meaning, so nothing but the comparison
  // with the canonical form can object.
  spaced.edit_header_bytes = [](std::string& h) { h.replace(h.find("\":"), 2, "\": "); };
  EXPECT_EQ(ParseError(spaced.Seal()), "TWM1 header bytes are not canonical JSON");

  // Breaks the spacing and a field rule at once. The field error wins, so the canonical form is
  // checked last.
  TwmSealer both = spaced;
  both.edit_after_signing = [](JsonValue& h) { h.as_object()["record_id"] = JsonValue("not-a-uuid"); };
  EXPECT_EQ(ParseError(both.Seal()), "TWM1 record_id must be canonical lowercase hyphenated UUID text");
}

struct HeaderCase {
  const char* what;
  std::function<void(JsonValue&)> edit;
  const char* error;  // "" when the header is accepted
};

TEST(TwmContainer, HeaderRules) {
  const std::string uuid = "a1b2c3d4-e5f6-4789-8abc-def012345678";
  // The returned edits run later, inside the loop, so they capture section, field and value by
  // copy; references to these parameters would dangle by then.
  auto set = [](std::string section, std::string field, JsonValue v) {
    return [=](JsonValue& h) { At(h, section, field) = v; };
  };
  auto top = [](std::string field, JsonValue v) { return [=](JsonValue& h) { h.as_object()[field] = v; }; };
  // Sets the three values that must agree. With chunk size N, count Q and payload size R, either Q
  // and R are both 0, or R lies above (Q - 1) * N and at most at Q * N. For N = 10 and Q = 2 that
  // is 11 to 20, and the rows test 10, 11, 20 and 21.
  auto sizes = [](int64_t n, int64_t q, int64_t r) {
    return [=](JsonValue& h) {
      At(h, "crypto", "chunk_size") = Int(n);
      At(h, "content", "chunk_count") = Int(q);
      At(h, "content", "payload_size") = Int(r);
    };
  };
  // Limits come in pairs, the last value accepted and the first refused. The largest chunk size,
  // 4294967279, is 2^32 - 1 less the 16 bytes of a frame's tag, so a full frame's length still
  // fits in 32 bits. In the last row Q * N exceeds 2^53 - 1, but the payload size itself is within
  // range and consistent, so the header must be accepted.
  const std::vector<HeaderCase> cases = {
      {"extra top-level member", top("extra", JsonValue(true)), "TWM1 header fields do not match the v1 schema"},
      {"extra crypto member", set("crypto", "extra", JsonValue(true)), "TWM1 crypto fields do not match the v1 schema"},
      {"format version 2", top("format_version", Int(2)), "TWM1 header format_version must be 1"},
      {"record id number", top("record_id", Int(5)), "TWM1 record_id must be a UUID string"},
      {"record id upper case", top("record_id", JsonValue("5D0C7A3E-2B1F-4E8D-9C6A-0F4B3E2D1C9A")),
       "TWM1 record_id must be canonical lowercase hyphenated UUID text"},
      {"created_at offset", top("created_at", JsonValue("2026-12-01T10:00:00.123456789+02:00")), ""},
      {"created_at space", top("created_at", JsonValue("2026-12-01 10:00:00Z")),
       "TWM1 created_at must be an RFC 3339 UTC timestamp"},
      {"created_at ten digits", top("created_at", JsonValue("2026-12-01T10:00:00.1234567890Z")),
       "TWM1 created_at must be an RFC 3339 UTC timestamp"},
      {"mark with plus", top("mark", JsonValue("bWFyay1vZi10aGUtZG93bmxvYWRlci0+")),
       "TWM1 mark must decode to 24 bytes"},
      {"mark 31 chars", top("mark", JsonValue("bWFyay1vZi10aGUtZG93bmxvYWRlci0")),
       "TWM1 mark must be unpadded base64url of 32 chars"},
      {"mark padded", top("mark", JsonValue("bWFyay1vZi10aGUtZG93bmxvYWRlci0=")),
       "TWM1 mark must be unpadded base64url of 32 chars"},
      {"issuer not object", top("issuer", JsonValue("x")), "TWM1 issuer must be an object"},
      {"base_url ftp", set("issuer", "base_url", JsonValue("ftp://platform.example")),
       "TWM1 issuer.base_url must be a printable-ASCII http(s) URL"},
      {"base_url space", set("issuer", "base_url", JsonValue("https://platform example")),
       "TWM1 issuer.base_url must be a printable-ASCII http(s) URL"},
      {"base_url 507", set("issuer", "base_url", JsonValue("https://" + std::string(507, 'a'))), ""},
      {"base_url 508", set("issuer", "base_url", JsonValue("https://" + std::string(508, 'a'))),
       "TWM1 issuer.base_url must be a printable-ASCII http(s) URL"},
      {"key ids differ", set("issuer", "signing_key_id", Int(8)), "TWM1 issuer and signature key ids differ"},
      {"alg", set("signature", "alg", JsonValue("RSA")), "TWM1 signature algorithm must be Ed25519"},
      {"sig not string", set("signature", "sig_b64", Int(1)), "TWM1 signature must encode 64 bytes"},
      {"asset ids not list", set("content", "asset_ids", JsonValue("x")), "TWM1 content.asset_ids must be an array"},
      {"asset id number", set("content", "asset_ids", JsonValue(JsonValue::List{Int(7)})),
       "TWM1 content.asset_ids must contain UUIDs"},
      {"asset id twice",
       [&](JsonValue& h) {
         At(h, "content", "asset_ids") = JsonValue(JsonValue::List{JsonValue(uuid), JsonValue(uuid)});
         // The count is kept in step with the list, so that the repeated id and not the count is
         // what gets refused.
         At(h, "content", "asset_count") = Int(2);
       },
       "TWM1 content.asset_ids must contain unique canonical UUIDs"},
      {"no assets",
       [](JsonValue& h) {
         At(h, "content", "asset_ids") = JsonValue(JsonValue::List{});
         // An empty list is accepted as long as the count says 0 too.
         At(h, "content", "asset_count") = Int(0);
       },
       ""},
      {"asset count", set("content", "asset_count", Int(3)), "TWM1 signed asset count does not match asset_ids"},
      {"meta size text", set("content", "meta_size", JsonValue("1")),
       "TWM1 content.meta_size must be a non-negative integer"},
      {"meta size limit", set("content", "meta_size", Int(4194304)), ""},
      {"meta size above", set("content", "meta_size", Int(4194305)), "TWM1 content.meta_size exceeds the format limit"},
      {"payload kind", set("content", "payload", JsonValue("zip")), "TWM1 content.payload must be tar or raw"},
      {"seal upper", set("content", "seal_sha256", JsonValue(std::string(64, 'A'))),
       "TWM1 content.seal_sha256 must be a lowercase hex sha256"},
      {"kdf", set("crypto", "kdf", JsonValue("PBKDF2")), "unsupported TWM1 v1 crypto suite"},
      {"chunk size 0", set("crypto", "chunk_size", Int(0)), "TWM1 crypto.chunk_size is out of range"},
      {"chunk size max", sizes(4294967279, 1, 5), ""},
      {"chunk size above", sizes(4294967280, 1, 5), "TWM1 crypto.chunk_size is out of range"},
      {"nonce prefix", set("crypto", "nonce_prefix_b64", JsonValue("AAAAAAA=")),
       "TWM1 nonce prefix must encode 4 bytes"},
      {"Q0 R0", sizes(10, 0, 0), ""},
      {"Q0 R1", sizes(10, 0, 1), "TWM1 non-empty payload requires chunk_count >= 1"},
      {"Q1 R0", sizes(10, 1, 0), "TWM1 payload_size is inconsistent with chunk_count"},
      {"Q2 R10", sizes(10, 2, 10), "TWM1 payload_size is inconsistent with chunk_count"},
      {"Q2 R11", sizes(10, 2, 11), ""},
      {"Q2 R20", sizes(10, 2, 20), ""},
      {"Q2 R21", sizes(10, 2, 21), "TWM1 payload_size is inconsistent with chunk_count"},
      {"huge Q", sizes(10, 9007199254740991, 9007199254740991), "TWM1 payload_size is inconsistent with chunk_count"},
      {"Q times N beyond range", sizes(4294967279, 2097153, 9007199254740991), ""},
  };
  for (const HeaderCase& c : cases) {
    TwmSealer sealer;
    // The edit leaves a signature that no longer covers the header. Parse does not look at that,
    // so accepted rows still give an empty error.
    sealer.edit_after_signing = c.edit;
    EXPECT_EQ(ParseError(sealer.Seal()), c.error) << c.what;
  }
}

TEST(TwmContainer, SignatureFailuresWrapErrForged) {
  TwmSealer sealer;
  // Copies the header out of the parse result, a temporary that ends with this statement.
  auto header = Parse(sealer.Seal())->header;
  ASSERT_TRUE(VerifySignature(header, sealer.Registry()));

  JsonValue changed = header;
  // Still a valid timestamp, so the header passes the field rules and only the signature can fail.
  changed.as_object()["created_at"] = JsonValue("2026-12-01T10:00:01Z");
  auto st = VerifySignature(changed, sealer.Registry());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrForged());

  st = VerifySignature(header, envelope::SigningKeyRegistry());
  ASSERT_FALSE(st);
  // Failures with a detail wrap ErrForged, so they are tested with Is; a plain mismatch, as above,
  // returns ErrForged itself and compares equal.
  EXPECT_TRUE(Is(st.error(), ErrForged()));
  EXPECT_EQ(st.error().Message(), "watermark signature verification failed: unknown signing key id 7");

  TwmSealer big;
  // Parse accepts this key id, but it is one more than 16 bits can hold, and verification refuses
  // it as out of range.
  big.key_id = 65536;
  auto big_header = Parse(big.Seal());
  ASSERT_TRUE(big_header) << big_header.error().Message();
  st = VerifySignature(big_header->header, big.Registry());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrForged()));
  EXPECT_EQ(st.error().Message(), "watermark signature verification failed: key id out of range");

  TwmSealer other;
  // Same key id, different key: the registry finds an entry, and it is the signature check that
  // fails.
  other.signer = testing::TestSigningKey(9);
  st = VerifySignature(Parse(other.Seal())->header, sealer.Registry());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrForged());

  JsonValue invalid = header;
  invalid.as_object()["mark"] = JsonValue("short");
  st = VerifySignature(invalid, sealer.Registry());
  ASSERT_FALSE(st);
  // A header that breaks the field rules is reported as malformed, not as forged, so callers can
  // tell the two apart.
  EXPECT_FALSE(Is(st.error(), ErrForged()));
}

}  // namespace
}  // namespace tv::watermark
