/*
 * Runs JSON text through DecodeJSON and CanonicalJSON, then tries the header checks that work on
 * the decoded values. Most tests are tables of inputs with the wanted text or the exact error
 * message, so a reworded message breaks them. Decoder and encoder refuse different things: bad
 * syntax, duplicate keys and deep nesting stop the decoder, while fractions and integers out of
 * range pass it and are refused by the encoder. The tests share no changing state and can run in
 * any order.
 */
#include "envelope/canonical_json.h"

#include <gtest/gtest.h>

#include <string>

#include "envelope/header_checks.h"

namespace tv::envelope {
namespace {

// Puts the failing stage in front of the message, so one table column can hold either a canonical
// text or an error. For "1.0" decoding succeeds and the result starts with "encode: ".
std::string Canon(std::string_view text) {
  auto v = DecodeJSON(text);
  if (!v) return "decode: " + v.error().Message();
  auto out = CanonicalJSON(*v);
  return out ? *out : "encode: " + out.error().Message();
}

TEST(CanonicalJsonTest, EncodesCanonically) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {" { } ", "{}"},
      {"[ ]", "[]"},
      {R"({"z":[true,false,null],"a":{"y":"x","b":[]}})", R"({"a":{"b":[],"y":"x"},"z":[true,false,null]})"},
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"-0", "0"},
      {R"("\u001f\u007f\u00e9\/")", "\"\\u001f\x7f\xc3\xa9/\""},
      {R"("\b\t\n\f\r\"\\")", R"("\b\t\n\f\r\"\\")"},
      {R"("\u0000")", R"("\u0000")"},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      // U+FFFD sorts after U+1F600 (surrogate D83D), though its UTF-8 bytes sort first.
      {"{\"\xef\xbf\xbd\":1,\"\xf0\x9f\x98\x80\":2}", "{\"\xf0\x9f\x98\x80\":2,\"\xef\xbf\xbd\":1}"},
      {R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
      {"9007199254740992", "encode: TENV JSON integer exceeds the safe range"},
      {"-9007199254740992", "encode: TENV JSON integer exceeds the safe range"},
      {"123456789012345678901234567890", "encode: TENV JSON integer exceeds the safe range"},
      {"1.0", "encode: floating point values are not supported in TENV headers"},
      {"[1e3]", "encode: floating point values are not supported in TENV headers"},
      {"1E3", "encode: floating point values are not supported in TENV headers"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canon(c.in), c.want) << c.in;
}

// These values are built in code because DecodeJSON turns invalid bytes into U+FFFD, so decoded
// text cannot lead to these errors.
TEST(CanonicalJsonTest, EncoderRefusesInvalidUnicode) {
  JsonValue s(std::string("a\xff"));
  EXPECT_EQ(CanonicalJSON(s).error().Message(), "TENV JSON string is not valid Unicode");
  // C0 80 is an overlong form of U+0000. Keys are checked like strings but have a message of their
  // own.
  JsonValue o(JsonValue::Object{{std::string("\xc0\x80"), JsonValue()}});
  EXPECT_EQ(CanonicalJSON(o).error().Message(), "TENV JSON object key is not valid Unicode");
  // ED A0 80 is what U+D800 would be in UTF-8. It stands second in a list, so the check has to
  // reach nested values as well.
  JsonValue list(JsonValue::List{JsonValue::Integer(1), JsonValue(std::string("\xed\xa0\x80"))});
  EXPECT_FALSE(CanonicalJSON(list)) << "an encoded surrogate is not valid UTF-8";
}

TEST(CanonicalJsonTest, DecoderRefusals) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"({"a":1,"a":2})", R"(duplicate JSON key "a")"},
      {R"({"k\n":1,"k\u000a":2})", R"(duplicate JSON key "k\n")"},
      {"{} []", "trailing JSON value"},
      {"1 2", "trailing JSON value"},
      {"[1,2", "unterminated JSON array"},
      {"[", "unterminated JSON array"},
      {R"({"a":[1,{"b":2})", "unterminated JSON array"},
      {R"({"a":1)", "unterminated JSON object"},
      {R"({"a":1,)", "unterminated JSON object"},
      {"]", R"(unexpected JSON delimiter "]")"},
      {"[1,}", R"(unexpected JSON delimiter "}")"},
      {"{1:2}", "JSON object key is not a string"},
      {R"("\ud800\u12")", "invalid JSON: invalid escape at offset 9"},
      {"", "invalid JSON: unexpected end of input"},
      {"01", "trailing JSON value"},
      {"[01]", R"(invalid JSON: invalid character "1" after array element at offset 2)"},
      {"nul", R"(invalid JSON: invalid character "n" looking for a value at offset 0)"},
      {"\"a\tb\"", "invalid JSON: control character in string at offset 2"},
  };
  for (const auto& c : cases) {
    auto v = DecodeJSON(c.in);
    // ASSERT, not EXPECT: the next line reads error(), which only a failed result has.
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().Message(), c.want) << c.in;
  }
}

TEST(CanonicalJsonTest, TextThatNamesNoCharacterDecodesAsReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("\ud800")", fffd},
      {R"("a\udc00b")", "a" + fffd + "b"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"a\xff\"", "a" + fffd},
      {"\"\xc0\x80\"", fffd + fffd},
  };
  for (const Case& c : cases) {
    auto v = DecodeJSON(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->as_string(), c.want) << c.in;
  }
  // Such text decodes but is never the canonical form of what it decodes to.
  const std::string doc = R"({"k":"\ud800"})";
  EXPECT_NE(*CanonicalJSON(*DecodeJSON(doc)), doc);
}

// The decoder keeps the digits as written and leaves it to the encoder to turn -0 into 0 or refuse
// an exponent. The duplicate check covers one object at a time, so "n" may stand in both "a" and
// "b".
TEST(CanonicalJsonTest, DecoderKeepsNumberTextAndAllowsSameKeyInTwoObjects) {
  auto v = DecodeJSON(" {\"a\":{\"n\":-0},\"b\":{\"n\":1.50e+3}}\n\t ");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Find("a")->Find("n")->number_text(), "-0");
  EXPECT_EQ(v->Find("b")->Find("n")->number_text(), "1.50e+3");
}

TEST(CanonicalJsonTest, NestingIsBoundedWithoutRecursion) {
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  ASSERT_TRUE(DecodeJSON(ok));
  EXPECT_TRUE(CanonicalJSON(*DecodeJSON(ok)));

  // Far deeper than any stack would take if decoding recursed.
  const std::string deep = std::string(1 << 20, '[') + std::string(1 << 20, ']');
  auto v = DecodeJSON(deep);
  ASSERT_FALSE(v);
  // Offset 256 is the 257th bracket, the first one past the limit. The number is spelled out here,
  // so a new limit needs a new text.
  EXPECT_EQ(v.error().Message(), "invalid JSON: nesting too deep at offset 256");

  // A deep value built in code is refused by the encoder and destroyed without recursion.
  JsonValue chain;
  // Each round moves the chain into a new one-element list. An initializer list would copy the
  // whole chain every time.
  for (int i = 0; i < 200000; ++i) {
    JsonValue::List outer;
    outer.push_back(std::move(chain));
    chain = JsonValue(std::move(outer));
  }
  EXPECT_EQ(CanonicalJSON(chain).error().Message(), "TENV JSON value is nested too deeply");
}

// Arguments are UTF-8, but the order is that of UTF-16 units, and a prefix sorts first. U+1F600
// starts with the unit D83D and so falls below U+FFFD.
TEST(CanonicalJsonTest, CompareUtf16) {
  EXPECT_LT(CompareUTF16("a", "b"), 0);
  EXPECT_LT(CompareUTF16("a", "ab"), 0);
  EXPECT_EQ(CompareUTF16("\xc3\xa9", "\xc3\xa9"), 0);
  EXPECT_GT(CompareUTF16("\xef\xbf\xbd", "\xf0\x9f\x98\x80"), 0);
  EXPECT_LT(CompareUTF16("\xee\x80\x80", "\xef\xbf\xbd"), 0);  // U+E000 < U+FFFD
}

// The word "safe" marks a number that is spelled as an integer but is negative or above 2^53 - 1.
// Other spellings and types get the message without it. The twenty nines do not fit in 64 bits and
// must be refused, not wrapped.
TEST(HeaderChecksTest, NonnegativeInteger) {
  struct Case {
    JsonValue value;
    std::string want;  // the integer, or the message
  } cases[] = {
      {JsonValue::Number("9007199254740991"), "9007199254740991"},
      {JsonValue::Number("0"), "0"},
      {JsonValue::Number("-1"), "TENV n must be a safe non-negative integer"},
      {JsonValue::Number("9007199254740992"), "TENV n must be a safe non-negative integer"},
      {JsonValue::Number("99999999999999999999"), "TENV n must be a safe non-negative integer"},
      {JsonValue::Number("1.0"), "TENV n must be a non-negative integer"},
      {JsonValue::Number("1e2"), "TENV n must be a non-negative integer"},
      {JsonValue("1"), "TENV n must be a non-negative integer"},
      {JsonValue(), "TENV n must be a non-negative integer"},
  };
  for (const auto& c : cases) {
    auto n = kTenvChecks.NonnegativeInteger(&c.value, "n");
    EXPECT_EQ(n ? std::to_string(*n) : n.error().Message(), c.want);
  }
  // A null pointer is reported like a value of the wrong type.
  EXPECT_EQ(kTenvChecks.NonnegativeInteger(nullptr, "a.b").error().Message(),
            "TENV a.b must be a non-negative integer");
  EXPECT_EQ(HeaderChecks("TWM1").NonnegativeInteger(nullptr, "x").error().Message(),
            "TWM1 x must be a non-negative integer");
}

// The field set must match exactly. The {"a", "c"} case has the right number of fields, so
// comparing counts alone would let it through.
TEST(HeaderChecksTest, ObjectAndExactFields) {
  auto header = DecodeJSON(R"({"issuer":{"a":1,"b":2},"extra":{"a":1,"b":2,"c":3},"short":{"a":1},"n":5})");
  ASSERT_TRUE(header);
  EXPECT_TRUE(kTenvChecks.Object(*header, "issuer", {"a", "b"}));
  EXPECT_EQ(kTenvChecks.Object(*header, "extra", {"a", "b"}).error().Message(),
            "TENV extra fields do not match the v1 schema");
  EXPECT_EQ(kTenvChecks.Object(*header, "short", {"a", "b"}).error().Message(),
            "TENV short fields do not match the v1 schema");
  EXPECT_EQ(kTenvChecks.Object(*header, "issuer", {"a", "c"}).error().Message(),
            "TENV issuer fields do not match the v1 schema");
  // The type is checked before the fields, so a number is refused even with an empty field list.
  EXPECT_EQ(kTenvChecks.Object(*header, "n", {}).error().Message(), "TENV n must be an object");
  EXPECT_EQ(kTenvChecks.Object(*header, "missing", {}).error().Message(), "TENV missing must be an object");
}

// Each byte string has one accepted spelling. "QR==" would also give "A", but R is 17, binary
// 010001, and its last four bits, which carry no data, are not zero. Missing padding, whitespace
// and the URL alphabet are refused too.
TEST(HeaderChecksTest, StrictBase64) {
  EXPECT_EQ(*StrictBase64("QQ=="), "A");
  EXPECT_EQ(*StrictBase64(""), "");
  for (std::string_view bad : {"QR==", "QQ", "QQ==\n", "Q Q=", "QQ=A", "-_8="}) {
    auto r = StrictBase64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid canonical base64");
  }
}

// Either letter case parses to the same value, and formatting gives lower case. The last bad text
// has the right length but a misplaced hyphen, so a length check is not enough.
TEST(HeaderChecksTest, Uuids) {
  auto lower = ParseUUID("3f2b8c1e-9d4a-4b7e-8f61-2a5c0d9e7b13");
  auto upper = ParseUUID("3F2B8C1E-9D4A-4B7E-8F61-2A5C0D9E7B13");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(FormatUUID(*upper), "3f2b8c1e-9d4a-4b7e-8f61-2a5c0d9e7b13");
  for (std::string_view bad : {"abc", "3f2b8c1e9d4a4b7e8f612a5c0d9e7b13", "{3f2b8c1e-9d4a-4b7e-8f61-2a5c0d9e7b13}",
                               "3f2b8c1e-9d4a-4b7e-8f61-2a5c0d9e7b1g", "3f2b8c1e-9d4a-4b7e-8f612-a5c0d9e7b13"}) {
    EXPECT_FALSE(ParseUUID(bad)) << bad;
  }
}

}  // namespace
}  // namespace tv::envelope
