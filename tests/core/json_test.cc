/*
 * Pins down how the JSON layer reads, checks and writes values, using small records that are
 * mapped to JSON by field-list macros. The tests feed text to Decode, DecodeInto, DecodeAnyDepth,
 * DecodeShallow or Raw::Parse and compare the resulting record or the exact error text; the write
 * tests fill a record and compare what Encode or Dump returns. Table entries pair an input with
 * its outcome, and an empty error string marks a case that must succeed. Refused inputs often
 * carry the marker text kSecret, so three of the tables can also prove that error messages do not
 * echo input.
 */
#include "core/json.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace tv::json {
namespace {

// Nested element of Sample. The defaulted comparison is required here because Sample's own
// defaulted operator== compares a vector and an optional of this type.
struct Inner {
  std::string id;
  int32_t count = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
TV_JSON_RECORD(Inner, TV_FIELD(id), TV_FIELD(count));

// Holds one field for each kind of target the reader distinguishes: integers of several widths,
// list, map, nested record, tri-state, raw text and free-form value. The whole-record comparison
// in the tests relies on the defaulted operator==, so a field added here is checked in every
// successful table case.
struct Sample {
  std::string name;
  int64_t size = 0;
  uint16_t port = 0;
  int8_t level = 0;
  uint64_t bytes = 0;
  bool flag = false;
  double ratio = 0;
  // The optional wrapper separates a missing list from an empty one: {"tags":[]} gives an engaged,
  // empty vector, while a missing or null key gives nullopt. The plain vector in items cannot tell
  // these apart.
  std::optional<std::vector<std::string>> tags;
  std::vector<Inner> items;
  std::map<std::string, int64_t> counts;
  std::optional<Inner> inner;
  Tri<std::string> label;
  Raw extra;
  nlohmann::json any;
  bool has_more = false;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The record and field names given here reach the error texts, as in "Sample.items[1].count", so
// renaming one changes expected messages. Fields marked OMITEMPTY disappear from the output when
// empty or zero; the others are written, except that label, a tri-state, is also skipped while
// absent.
TV_JSON_RECORD(Sample, TV_FIELD(name), TV_FIELD(size), TV_FIELD(port), TV_FIELD_OMITEMPTY(level),
               TV_FIELD_OMITEMPTY(bytes), TV_FIELD(flag), TV_FIELD(ratio), TV_FIELD_OMITEMPTY(tags), TV_FIELD(items),
               TV_FIELD(counts), TV_FIELD_OMITEMPTY(inner), TV_FIELD(label), TV_FIELD_OMITEMPTY(extra), TV_FIELD(any),
               TV_FIELD_AS(has_more, "hasMore"));

// Planted in inputs that must be refused. A message that contains it has leaked part of the
// document.
constexpr std::string_view kSecret = "s3cr3t";

struct ReadCase {
  const char* what;
  // A std::string rather than a char pointer, because one case has a NUL byte in the middle and
  // needs its explicit length of 20.
  std::string input;
  std::function<void(Sample&)> expect;  // applied to Sample{} to get the expected record
  std::string error;                    // expected error text; empty: success
};

TEST(JsonReadTest, Table) {
  // Byte positions in syntax errors count from 1: in {"name":s3cr3t} the brace is byte 1, the
  // quoted key bytes 2 to 7, the colon byte 8, so the bad token is reported at byte 9. Entries
  // with an error pass nullptr for expect, which is fine because the loop calls it only when the
  // error is empty.
  const std::vector<ReadCase> cases = {
      {"unknown keys are ignored", R"({"name":"a","bogus":{"x":[1]},"other":null})", [](Sample& s) { s.name = "a"; },
       ""},
      {"null is like an absent key",
       R"({"name":null,"size":null,"tags":null,"items":null,"inner":null,"counts":null,"any":null})", [](Sample&) {},
       ""},
      {"absent keys keep defaults", "{}", [](Sample&) {}, ""},
      {"keys match without regard to case", R"({"NAME":"a","Size":3,"HASMORE":true})",
       [](Sample& s) {
         s.name = "a";
         s.size = 3;
         s.has_more = true;
       },
       ""},
      {"exact key preferred over case-insensitive one", R"({"Name":"x","name":"y","nAme":"z"})",
       [](Sample& s) { s.name = "y"; }, ""},
      {"integral fraction and exponent accepted", R"({"size":1e3,"port":2.0,"level":-0.0})",
       [](Sample& s) {
         // Number text with a fraction or exponent is accepted for an integer when its value is
         // whole: 1e3 becomes 1000. The -0.0 given for level reads as 0, equal to the default, so
         // nothing is set for it.
         s.size = 1000;
         s.port = 2;
       },
       ""},
      {"integer limits", R"({"size":-9223372036854775808,"bytes":18446744073709551615,"level":-128})",
       [](Sample& s) {
         // Both ends need exact integer handling. The int64 minimum has a magnitude one above the
         // int64 maximum, and 18446744073709551615 fits only an unsigned 64-bit type; neither
         // bytes nor its neighbours would survive a detour through double.
         s.size = std::numeric_limits<int64_t>::min();
         s.bytes = std::numeric_limits<uint64_t>::max();
         s.level = -128;
       },
       ""},
      {"integer into double", R"({"ratio":3})", [](Sample& s) { s.ratio = 3; }, ""},
      {"absent list stays absent", R"({"items":[]})", [](Sample&) {}, ""},
      {"empty list is present", R"({"tags":[]})", [](Sample& s) { s.tags.emplace(); }, ""},
      {"null list element keeps default", R"({"tags":["a",null]})",
       [](Sample& s) {
         // A null element still takes up its position, as a default-constructed string, so the
         // list has two entries and later indexes do not shift.
         s.tags = std::vector<std::string>{"a", ""};
       },
       ""},
      {"tri-state null", R"({"label":null})", [](Sample& s) { s.label = Tri<std::string>::Null(); }, ""},
      {"tri-state empty value", R"({"label":""})", [](Sample& s) { s.label = std::string(); }, ""},
      {"nested records, maps and any value",
       R"({"items":[{"id":"a","count":2}],"inner":{"ID":"b"},"counts":{"k":7},"any":{"z":[true]}})",
       [](Sample& s) {
         s.items = {{"a", 2}};
         // "ID" matches the field id without regard to case inside nested records too, and count
         // keeps its default of 0 because the key is missing.
         s.inner = Inner{"b", 0};
         s.counts = {{"k", 7}};
         // nlohmann::json turns an initializer list of string and value pairs into an object, so
         // this builds {"z":[true]} and not a nested array.
         s.any = nlohmann::json{{"z", {true}}};
       },
       ""},
      {"top-level null leaves the record", "null", [](Sample&) {}, ""},

      {"string into int", R"({"size":"s3cr3t"})", nullptr,
       R"(json: cannot unmarshal string into field "Sample.size" of type int64)"},
      {"string into bool", R"({"flag":"true"})", nullptr,
       R"(json: cannot unmarshal string into field "Sample.flag" of type bool)"},
      {"number into string", R"({"name":12})", nullptr,
       R"(json: cannot unmarshal number into field "Sample.name" of type string)"},
      {"object into list", R"({"items":{"s3cr3t":1}})", nullptr,
       R"(json: cannot unmarshal object into field "Sample.items" of type array)"},
      {"array into record", R"({"inner":["s3cr3t"]})", nullptr,
       R"(json: cannot unmarshal array into field "Sample.inner" of type Inner)"},
      {"fraction into int", R"({"size":1.5})", nullptr,
       R"(json: cannot unmarshal number into field "Sample.size" of type int64: not an integer)"},
      {"above uint16", R"({"port":65536})", nullptr,
       R"(json: cannot unmarshal number into field "Sample.port" of type uint16: out of range)"},
      {"negative into unsigned", R"({"port":-1})", nullptr,
       R"(json: cannot unmarshal number into field "Sample.port" of type uint16: out of range)"},
      {"above int8", R"({"level":128})", nullptr,
       R"(json: cannot unmarshal number into field "Sample.level" of type int8: out of range)"},
      {"above int64", R"({"size":9223372036854775808})", nullptr,
       R"(json: cannot unmarshal number into field "Sample.size" of type int64: out of range)"},
      {"float beyond exact range", R"({"size":9007199254740993.0})", nullptr,
       R"(json: cannot unmarshal number into field "Sample.size" of type int64: out of range)"},
      {"error path through a list", R"({"items":[{"id":"a"},{"id":"b","count":"s3cr3t"}]})", nullptr,
       R"(json: cannot unmarshal string into field "Sample.items[1].count" of type int32)"},
      {"error path through a record", R"({"inner":{"count":true}})", nullptr,
       R"(json: cannot unmarshal bool into field "Sample.inner.count" of type int32)"},
      {"error path through a map hides the key", R"({"counts":{"s3cr3t":"s3cr3t"}})", nullptr,
       R"(json: cannot unmarshal string into field "Sample.counts[*]" of type int64)"},
      {"top-level array", R"(["s3cr3t"])", nullptr, "json: cannot unmarshal array into value of type Sample"},
      {"top-level string", R"("s3cr3t")", nullptr, "json: cannot unmarshal string into value of type Sample"},
      {"syntax error", R"({"name":s3cr3t})", nullptr, "json: syntax error at byte 9"},
      {"truncated input", R"({"name":"s3cr3t")", nullptr, "json: unexpected end of JSON input"},
      {"empty input", "", nullptr, "json: unexpected end of JSON input"},
      {"trailing data", R"({} s3cr3t)", nullptr, "json: syntax error at byte 4"},
      {"data after a NUL byte", std::string("{}\0{\"name\":\"s3cr3t\"}", 20), nullptr, "json: syntax error at byte 3"},
      {"invalid UTF-8 in input", "{\"name\":\"s3cr3t\xff\"}", nullptr, "json: syntax error at byte 16"},
      {"number overflow", R"({"ratio":1e999})", nullptr, "json: number out of range"},
  };
  for (const ReadCase& c : cases) {
    // Adds the case name to any failure below. An ASSERT that fails returns from the test
    // function, so the remaining cases of the table do not run.
    SCOPED_TRACE(c.what);
    Result<Sample> got = Decode<Sample>(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // Expected records start from the defaults and get only the listed changes, so a field the
      // reader touched by mistake shows up as a difference.
      Sample want;
      c.expect(want);
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(got.error().Message().find(kSecret), std::string::npos);
    }
  }
}

// The tri-state must keep three inputs apart: no key, an explicit null, and a value, where an
// empty string counts as a value.
TEST(JsonReadTest, TriStateAbsentNullValue) {
  EXPECT_TRUE(Decode<Sample>("{}")->label.absent());
  EXPECT_TRUE(Decode<Sample>(R"({"label":null})")->label.is_null());
  Result<Sample> set = Decode<Sample>(R"({"label":""})");
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->label.has_value());
  EXPECT_EQ(*set->label, "");
}

TEST(JsonReadTest, RawMemberKeepsCompactText) {
  Result<Sample> s = Decode<Sample>("{\"extra\": { \"b\" : [1, 2.5, \"x y\"] ,\n \"a\":null}}");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->extra.text(), R"({"b":[1,2.5,"x y"],"a":null})");
  // Unlike ordinary fields, for which null acts like a missing key, a Raw field records null as
  // the four characters "null". Only a missing key leaves it empty.
  EXPECT_EQ(Decode<Sample>(R"({"extra":null})")->extra.text(), "null");
  EXPECT_TRUE(Decode<Sample>("{}")->extra.empty());
}

// Pairs a checked string with a Raw member, so one record shows both treatments side by side, here
// and in the DecodeShallow tests.
struct Holder {
  std::string id;
  Raw data;
};
TV_JSON_RECORD(Holder, TV_FIELD(id), TV_FIELD(data));

// Places Raw values at each kind of position the reader walks through: inside a record, inside
// records in a list, as list elements, as map values and inside an optional.
struct Relay {
  Holder holder;
  std::vector<Holder> list;
  std::vector<Raw> raws;
  std::map<std::string, Raw> by_key;
  std::optional<Raw> maybe;
};
TV_JSON_RECORD(Relay, TV_FIELD(holder), TV_FIELD(list), TV_FIELD(raws), TV_FIELD(by_key), TV_FIELD(maybe));

// Each input is read by itself through Raw::Parse and Decode<Raw>, then embedded in larger
// documents. The same compact text must come back every time, so the source slice found for a Raw
// value cannot depend on where the value sits.
TEST(JsonRawTest, KeepsSourceTextWherever) {
  struct Case {
    const char* what;
    std::string input;
    std::string want;
  };
  // Only whitespace outside strings may go. Going through a parsed value would lose what these
  // cases protect: nlohmann::json sorts keys, keeps one of two equal keys, and would turn
  // 12345678901234567890123 into a rounded double.
  const std::vector<Case> cases = {
      {"key order", R"({ "b" : 1 , "a" : 2, "c":{"z":0,"y":1} })", R"({"b":1,"a":2,"c":{"z":0,"y":1}})"},
      {"number text", "[1.0, 1e3, -0, 12345678901234567890123, 0.1, 1E+2, -1.50e-3]",
       "[1.0,1e3,-0,12345678901234567890123,0.1,1E+2,-1.50e-3]"},
      {"big integer alone", " 12345678901234567890123 ", "12345678901234567890123"},
      {"whitespace kept inside strings", "{ \"a  b\" :\n\t[ \" x  y \" , \"\" ] }", R"({"a  b":[" x  y ",""]})"},
      {"escapes kept", R"([ "\u00e9\n\"\\\/", "{\"k\": [1, 2]}" ])", R"(["\u00e9\n\"\\\/","{\"k\": [1, 2]}"])"},
      {"UTF-8 kept", "{\"é\" : \"€😀\"}", "{\"é\":\"€😀\"}"},
      {"deep and empty containers", "{\"z\":{\"y\":[{\"b\":1,\"a\":[ ]}, { }],\"x\":{}}, \"a\" : null}",
       R"({"z":{"y":[{"b":1,"a":[]},{}],"x":{}},"a":null})"},
      {"duplicate keys kept", R"({"a":1, "a":2})", R"({"a":1,"a":2})"},
      {"scalars", "[true ,false, null,\"s\"]", R"([true,false,null,"s"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Raw> parsed = Raw::Parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->text(), c.want);

    Result<Raw> top = Decode<Raw>(c.input);
    ASSERT_TRUE(top.has_value()) << top.error().Message();
    EXPECT_EQ(top->text(), c.want);

    // Fields on both sides of the spliced text show that reading resumes properly after the raw
    // value, whatever it holds.
    Result<Sample> sample = Decode<Sample>("{\"name\":\"n\", \"extra\": " + c.input + ", \"size\": 1}");
    ASSERT_TRUE(sample.has_value()) << sample.error().Message();
    EXPECT_EQ(sample->extra.text(), c.want);

    // Nested records, a list of records (one with an escaped key), a list and a map of raw
    // values, a case-insensitive key and a duplicate key (the last one counts).
    const std::string& x = c.input;
    std::string doc = "{ \"list\" : [ {\"id\":\"0\",\"data\": [2, 1]}, {\"d\\u0061ta\": " + x +
                      ", \"id\":\"1\"} ],\n \"holder\": {\"DATA\": " + x + "}, \"raws\": [ 1.0, " + x +
                      " ], \"by_key\": {\"k\": " + x + ", \"j\": 0.0}, \"maybe\": 0, \"maybe\": " + x + "}";
    Result<Relay> relay = Decode<Relay>(doc);
    ASSERT_TRUE(relay.has_value()) << relay.error().Message();
    EXPECT_EQ(relay->holder.data.text(), c.want);
    // The size is asserted before indexing, since reading past the end of a vector is undefined
    // behaviour.
    ASSERT_EQ(relay->list.size(), 2u);
    EXPECT_EQ(relay->list[0].data.text(), "[2,1]");
    EXPECT_EQ(relay->list[1].id, "1");
    EXPECT_EQ(relay->list[1].data.text(), c.want);
    ASSERT_EQ(relay->raws.size(), 2u);
    EXPECT_EQ(relay->raws[0].text(), "1.0");
    EXPECT_EQ(relay->raws[1].text(), c.want);
    // The map's operator[] inserts an empty Raw for a missing key, so a lost entry shows as a text
    // mismatch and not as a crash.
    EXPECT_EQ(relay->by_key["k"].text(), c.want);
    EXPECT_EQ(relay->by_key["j"].text(), "0.0");
    ASSERT_TRUE(relay->maybe.has_value());
    EXPECT_EQ(relay->maybe->text(), c.want);

    // Filling a caller's object must find the same source text as returning a new one.
    Relay into;
    ASSERT_TRUE(DecodeInto(doc, into).has_value());
    EXPECT_EQ(into.list[1].data.text(), c.want);
  }
}

TEST(JsonRawTest, ParseRefusesBadInputWithoutEchoingIt) {
  // Positions count through to the offending byte. In the lone surrogate case the bracket and
  // quote are bytes 1 and 2, the marker 3 to 8 and the escape 9 to 14, so the error falls on the
  // closing quote at byte 15, where the second half of the pair was due. The last case nests one
  // level more than kMaxDepth allows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":s3cr3t})", "json: syntax error at byte 6"},
      {R"({"a":"s3cr3t")", "json: unexpected end of JSON input"},
      {R"("s3cr3t" s3cr3t)", "json: syntax error at byte 10"},
      {std::string("[1]\0s3cr3t", 10), "json: syntax error at byte 4"},
      {"  ", "json: unexpected end of JSON input"},
      {"[\"s3cr3t\xff\"]", "json: syntax error at byte 9"},
      {"[\"s3cr3t\\ud800\"]", "json: syntax error at byte 15"},
      {"[1e999]", "json: number out of range"},
      {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), "json: exceeded max depth"},
  };
  for (const auto& [input, error] : cases) {
    // Cut to 40 characters because the nesting case is a long run of brackets.
    SCOPED_TRACE(input.substr(0, 40));
    Result<Raw> got = Raw::Parse(input);
    ASSERT_FALSE(got.has_value()) << got->text();
    EXPECT_EQ(got.error().Message(), error);
    EXPECT_EQ(got.error().Message().find(kSecret), std::string::npos);
    EXPECT_EQ(Parse(input).error().Message(), error);  // the same texts as the document parser
  }
}

// A field whose key is missing keeps its earlier value, while a list that is present replaces the
// old one: two old tags and one new tag leave one tag, not three.
TEST(JsonReadTest, DecodeIntoKeepsFieldsWithoutKeysAndReplacesLists) {
  Sample s;
  s.name = "kept";
  s.tags = std::vector<std::string>{"old", "older"};
  ASSERT_TRUE(DecodeInto(R"({"tags":["new"],"size":4})", s).has_value());
  EXPECT_EQ(s.name, "kept");
  EXPECT_EQ(s.size, 4);
  // Comparing an optional with a plain vector is false when the optional is empty, so this also
  // proves that tags is set.
  EXPECT_EQ(s.tags, std::vector<std::string>{"new"});
}

TEST(JsonReadTest, SubDocumentAndTopLevelList) {
  Result<nlohmann::json> doc = Parse(R"({"type":"x","payload":{"id":"a","count":3}})");
  ASSERT_TRUE(doc.has_value());
  // Reads a record out of an already parsed document, so the type of a payload can be picked after
  // looking at another member.
  Result<Inner> inner = DecodeValue<Inner>((*doc)["payload"]);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, (Inner{"a", 3}));

  Result<std::vector<Inner>> list = Decode<std::vector<Inner>>(R"([{"id":"a"},{"count":"x"}])");
  ASSERT_FALSE(list.has_value());
  // With a list at the top there is no record name to begin the path, so it starts at the element
  // index. One bad element fails the whole read, even though the first one was valid.
  EXPECT_EQ(list.error().Message(), R"(json: cannot unmarshal string into field "[1].count" of type int32)");
}

TEST(JsonReadTest, NestingDepthIsBounded) {
  // At the limit the document reads and its raw member comes back unchanged.
  std::string deep = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  // The enclosing object counts as a level: one brace plus kMaxDepth - 1 brackets is exactly
  // kMaxDepth.
  Result<Sample> ok = Decode<Sample>("{\"extra\":" + deep + "}");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->extra.text(), deep);

  // One more pair of brackets makes kMaxDepth + 1 levels with the object, which is refused even
  // though the deep part would land in a Raw field.
  std::string deeper = "{\"extra\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}";
  Result<Sample> bad = Decode<Sample>(deeper);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "json: exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(Decode<Sample>("{\"name\":\"" + std::string(kMaxDepth + 1, '[') + "\"}").has_value());
}

// Its meta is a parsed json value and not Raw, so it falls under the depth bound and can be left
// out.
struct Row {
  std::string id;
  nlohmann::json meta;
};
TV_JSON_RECORD(Row, TV_FIELD(id), TV_FIELD(meta));

// Answers of a server are read at any nesting: a field whose value passes the bound costs that
// field alone, and a document nested far deeper than any stack could recurse still reads.
TEST(JsonAnyDepthReadTest, AFieldPastTheBoundIsLeftOutAndTheRestReads) {
  // Builds balanced empty arrays: nest(3) gives [[[]]].
  auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> left_out;
    std::string any;    // the json field, dumped; empty: absent
    std::string extra;  // the Raw field's text
  };
  // Here the bound applies to each field's own value, not to depth from the document root:
  // kMaxDepth levels inside the object are still read, and kMaxDepth + 1 drop the json field. A
  // skipped unknown member is not reported in left_out, however deep it is.
  const std::vector<Case> cases = {
      {"unread member far past the bound", "{\"name\":\"n\",\"other\":" + nest(200000) + "}", {}, "", ""},
      {"fields at the bound",
       "{\"name\":\"n\",\"any\":" + nest(kMaxDepth) + ",\"extra\":" + nest(kMaxDepth) + "}",
       {},
       nest(kMaxDepth),
       nest(kMaxDepth)},
      // A raw member read from text keeps that text at any depth.
      {"fields past the bound",
       "{\"name\":\"n\",\"any\":" + nest(kMaxDepth + 1) + ",\"extra\":" + nest(100000) + "}",
       {"Sample.any"},
       "",
       nest(100000)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Receives the paths of dropped fields, in the same form as error paths. The read still
    // succeeds, so a caller learns of the loss only from this list.
    std::vector<std::string> left_out;
    Result<Sample> got = DecodeAnyDepth<Sample>(tc.input, left_out);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->name, "n");
    EXPECT_EQ(left_out, tc.left_out);
    // A null value stands for a field that was left out or had no key, and is mapped to the empty
    // string used in the table.
    EXPECT_EQ(got->any.is_null() ? "" : got->any.dump(), tc.any);
    EXPECT_EQ(got->extra.text(), tc.extra);
  }
  // A page of rows: the row whose value is too deep keeps its other fields, the others all.
  std::vector<std::string> left_out;
  // The second row's meta is one level too deep. It comes back null under the path "[1].meta", and
  // the row keeps its id.
  Result<std::vector<Row>> rows = DecodeAnyDepth<std::vector<Row>>(
      "[{\"id\":\"a\",\"meta\":{\"k\":1}},{\"id\":\"b\",\"meta\":" + nest(kMaxDepth + 1) + "}]", left_out);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].meta, nlohmann::json({{"k", 1}}));
  EXPECT_EQ((*rows)[1].id, "b");
  EXPECT_TRUE((*rows)[1].meta.is_null());
  EXPECT_EQ(left_out, std::vector<std::string>{"[1].meta"});
  // A field that takes no nested value refuses one by its type, at any depth.
  left_out.clear();
  // A type mismatch is an error for the whole read and not a reason to leave the field out, so
  // left_out stays empty here.
  EXPECT_EQ(DecodeAnyDepth<Sample>("{\"name\":" + nest(100000) + "}", left_out).error().Message(),
            R"(json: cannot unmarshal array into field "Sample.name" of type string)");
  EXPECT_TRUE(left_out.empty());

  // A list of raw values keeps each element's text, however deep.
  Result<std::vector<Raw>> raws = DecodeAnyDepth<std::vector<Raw>>("[1," + nest(100000) + "]", left_out);
  ASSERT_TRUE(raws.has_value()) << raws.error().Message();
  ASSERT_EQ(raws->size(), 2u);
  EXPECT_EQ((*raws)[1].text(), nest(100000));
  EXPECT_TRUE(CheckAnyDepth("[1," + nest(100000) + "]").has_value());
  // Without its final bracket the outer array stays open. Lifting the depth limit does not relax
  // the check that the text is complete.
  EXPECT_EQ(CheckAnyDepth("[1," + nest(100000)).error().Message(), "json: unexpected end of JSON input");

  // Outside a record's field nothing can be left out: such a value fails, as Parse does.
  EXPECT_EQ(DecodeAnyDepth<nlohmann::json>(nest(kMaxDepth + 1), left_out).error().Message(),
            "json: exceeded max depth");
  EXPECT_EQ(DecodeAnyDepth<Sample>(R"({"name":)", left_out).error().Message(), "json: unexpected end of JSON input");
}

TEST(JsonShallowReadTest, RawFieldsKeepWhatTheyHoldAndTheRestIsChecked) {
  struct Case {
    const char* what;
    std::string input;
    std::string id;
    std::string data;   // the Raw field's text
    std::string error;  // expected error text; empty: success
  };
  // One level past the limit of the ordinary parser, to show that a shallow read of a Raw field is
  // not bound by it.
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  // Raw values and unknown members are delimited by matching brackets and string ends, not parsed,
  // so {"a" 1 2,,} is accepted and kept as {"a"12,,}. A Raw obtained this way may therefore not be
  // valid JSON. Fields of other types get the full checks, and their errors use positions in the
  // whole document: the bad escape in id is reported at byte 20, not at an offset within the
  // value.
  const std::vector<Case> cases = {
      {"number out of range", R"({"id":"a","data":{"n":1e400}})", "a", R"({"n":1e400})", ""},
      {"lone surrogate", R"({"id":"a","data":"\ud800x"})", "a", R"("\ud800x")", ""},
      {"not UTF-8", "{\"id\":\"a\",\"data\":[\"\xff\xfe\"]}", "a", "[\"\xff\xfe\"]", ""},
      {"deeper than the parser goes", "{\"id\":\"a\",\"data\":" + deep + "}", "a", deep, ""},
      {"brackets and quotes inside strings", R"({"data":["]}\"{",{"k":"[["}],"id":"a"})", "a",
       R"(["]}\"{",{"k":"[["}])", ""},
      {"compacted outside strings", "{ \"data\" : { \"a\" : [1, \"x y\"] } ,\n \"id\" : \"a\" }", "a",
       R"({"a":[1,"x y"]})", ""},
      {"garbage inside a container is not looked at", R"({"data":{"a" 1 2,,},"id":"a"})", "a", R"({"a"12,,})", ""},
      {"null", R"({"id":"a","data":null})", "a", "null", ""},
      {"absent", R"({"id":"a"})", "a", "", ""},
      {"unknown members are only delimited", R"({"x":[1e999,"\udfff"],"id":"a"})", "a", "", ""},
      {"other fields are read as Decode reads them", R"({"id":5,"data":1})", "", "",
       R"(json: cannot unmarshal number into field "Holder.id" of type string)"},
      {"and checked as Parse checks them", R"({"id":"s3cr3t\ud800","data":1})", "", "",
       "json: syntax error at byte 20"},
      {"a bracket that does not match", R"({"id":"a","data":{"s3cr3t":1]})", "", "", "json: syntax error at byte 29"},
      {"a value cut short", R"({"id":"a","data":["s3cr3t")", "", "", "json: unexpected end of JSON input"},
      {"a string cut short", R"({"id":"a","data":"s3cr3t)", "", "", "json: unexpected end of JSON input"},
      {"a missing comma", R"({"id":"a" "data":1})", "", "", "json: syntax error at byte 11"},
      {"a trailing comma", R"({"id":"a",})", "", "", "json: syntax error at byte 11"},
      {"a missing value", R"({"id":"a","data":})", "", "", "json: syntax error at byte 18"},
      {"a value that is no token", R"({"id":"a","data":s3cr3t{}})", "", "", "json: syntax error at byte 24"},
      {"a key that is no string", R"({id:"a"})", "", "", "json: syntax error at byte 2"},
      {"a key that does not decode", R"({"\ud800":1})", "", "", "json: syntax error at byte 2"},
      {"text after the object", R"({"id":"a"} s3cr3t)", "", "", "json: syntax error at byte 12"},
      {"not an object", R"(["s3cr3t"])", "", "", "json: cannot unmarshal array into value of type Holder"},
      {"empty", "", "", "", "json: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Holder> got = DecodeShallow<Holder>(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(got.error().Message().find(kSecret), std::string::npos);
      // The checks below dereference the result, which holds no record in a failed case.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->data.text(), c.data);
  }
}

TEST(JsonShallowReadTest, ChoosesMembersAsDecodeDoes) {
  // Exact keys win, the last of equal keys counts, and among keys that differ
  // only in case the first in key order is taken.
  for (const char* input :
       {R"({"ID":"a","id":"b","Data":[1],"DATA":{"k":2},"id":"c"})", R"({"iD":"a","Id":"b","data":1,"data":[2]})"}) {
    SCOPED_TRACE(input);
    // Both readers must pick the same member. In the first input the last exact "id" gives "c",
    // and "DATA" is taken over "Data" because uppercase A sorts before lowercase a.
    Result<Holder> shallow = DecodeShallow<Holder>(input);
    Result<Holder> full = Decode<Holder>(input);
    ASSERT_TRUE(shallow.has_value() && full.has_value());
    EXPECT_EQ(shallow->id, full->id);
    EXPECT_EQ(shallow->data.text(), full->data.text());
  }
  EXPECT_EQ(DecodeShallow<Holder>(R"({"ID":"a","id":"b","id":"c"})")->id, "c");
  // "Id" sorts before "iD" because uppercase letters come first in byte order, so "b" is chosen
  // although it appears second in the text.
  EXPECT_EQ(DecodeShallow<Holder>(R"({"iD":"a","Id":"b"})")->id, "b");
}

// A type from another module, joined through FromJson/ToJson.
struct Stamp {
  int64_t ms = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Accepts a string made of the letter t and a number, such as "t5" for 5 ms. The order of the
// tests matters: the pointer is checked before use, and the length before the first character.
// Requiring two characters also leaves at least one for std::stoll. The path goes into the error,
// so the message names the field being read.
Status FromJson(const nlohmann::json& j, Stamp& out, const Path& p) {
  const std::string* s = j.is_string() ? &j.get_ref<const std::string&>() : nullptr;
  if (s == nullptr || s->size() < 2 || (*s)[0] != 't') return Fail(DecodeError(j, p, "stamp", "bad stamp"));
  out.ms = std::stoll(s->substr(1));
  return Ok();
}

// Writes the form FromJson reads, so 7 becomes "t7".
void ToJson(nlohmann::json& j, const Stamp& s) { j = "t" + std::to_string(s.ms); }

// Uses the custom type both directly and inside an optional. A null for until has to be handled by
// the optional itself, since FromJson refuses anything that is not a string.
struct Event {
  Stamp at;
  std::optional<Stamp> until;
  friend bool operator==(const Event&, const Event&) = default;
};
TV_JSON_RECORD(Event, TV_FIELD(at), TV_FIELD_OMITEMPTY(until));

TEST(JsonExtensionTest, OwnTypeReadsAndWrites) {
  Result<Event> e = Decode<Event>(R"({"at":"t5","until":null})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (Event{{5}, std::nullopt}));
  EXPECT_EQ(*Encode(Event{{5}, Stamp{7}}), R"({"at":"t5","until":"t7"})");
  Result<Event> bad = Decode<Event>(R"({"at":"s3cr3t"})");
  ASSERT_FALSE(bad.has_value());
  // The marker begins with s and not t, so the prefix test refuses it. The type name and the
  // reason after the second colon are the two texts FromJson passes to DecodeError.
  EXPECT_EQ(bad.error().Message(), R"(json: cannot unmarshal string into field "Event.at" of type stamp: bad stamp)");
}

// Covers the ways an empty field can be written: as null, as an empty value, or not at all.
struct Reply {
  std::string id;
  std::optional<std::string> cursor;
  std::optional<int64_t> total;
  std::vector<std::string> list;
  std::string note;
  Raw payload;
  Tri<std::string> patch;
  std::map<std::string, std::string> meta;
};
// The order of this list is the order of the output. An empty cursor, total or list is written as
// null, while an empty note, payload or meta is left out. An absent patch is left out too, without
// needing a marker.
TV_JSON_RECORD(Reply, TV_FIELD(id), TV_FIELD_AS(cursor, "nextCursor", kNullable), TV_FIELD(total),
               TV_FIELD_NULLABLE(list), TV_FIELD_OMITEMPTY(note), TV_FIELD_OMITEMPTY(payload), TV_FIELD(patch),
               TV_FIELD_OMITEMPTY(meta));

TEST(JsonWriteTest, Table) {
  struct Case {
    const char* what;
    std::function<void(Reply&)> fill;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty record", [](Reply&) {}, R"({"id":"","nextCursor":null,"total":null,"list":null})"},
      {"declared order, all set",
       [](Reply& r) {
         // The fields are assigned in the reverse of their declared order, so the expected text
         // shows that only the macro's list decides the sequence. The map entries are given as b,
         // a and come out sorted, because std::map orders its keys.
         r.meta = {{"b", "2"}, {"a", "1"}};
         r.patch = std::string("p");
         r.payload = *Raw::Parse(" { \"z\" : [ 1 , {\"y\": \"a b\"} ] } ");
         r.note = "n";
         r.list = {"x"};
         // A zero inside an engaged optional is a value, so 0 is written and not null.
         r.total = 0;
         r.cursor = "c";
         r.id = "i";
       },
       R"({"id":"i","nextCursor":"c","total":0,"list":["x"],"note":"n","payload":{"z":[1,{"y":"a b"}]},)"
       R"("patch":"p","meta":{"a":"1","b":"2"}})"},
      {"tri-state null and empty value", [](Reply& r) { r.patch = Tri<std::string>::Null(); },
       R"({"id":"","nextCursor":null,"total":null,"list":null,"patch":null})"},
      {"tri-state empty value is written", [](Reply& r) { r.patch = std::string(); },
       R"({"id":"","nextCursor":null,"total":null,"list":null,"patch":""})"},
      {"escapes", [](Reply& r) { r.id = "q\"b\\n\n\x01\x7f/é€😀"; },
       "{\"id\":\"q\\\"b\\\\n\\n\\u0001\x7f/é€😀\",\"nextCursor\":null,\"total\":null,\"list\":null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r;
    c.fill(r);
    Result<std::string> got = Encode(r);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JsonWriteTest, OmitEmptyLeavesOutZeroValues) {
  // Zero for level and bytes is omitted, while zero for size and port is written. An empty items
  // gives [] here, unlike the nullable list in Reply, which gives null.
  EXPECT_EQ(*Encode(Sample{}),
            R"({"name":"","size":0,"port":0,"flag":false,"ratio":0,"items":[],"counts":{},"any":null,)"
            R"("hasMore":false})");
}

TEST(JsonWriteTest, BadValuesBecomeErrors) {
  struct Case {
    const char* what;
    std::function<Result<std::string>()> encode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"invalid byte",
       [] {
         Reply r;
         // The byte 0xff cannot occur anywhere in valid UTF-8.
         r.id = "ok\xff";
         return Encode(r);
       },
       R"(json: cannot encode field "Reply.id": invalid UTF-8 in string)"},
      {"truncated sequence",
       [] {
         Reply r;
         // The first two bytes of a three-byte sequence, with the last one missing. The path names
         // element 1, the one that is bad.
         r.list = {"a", "\xe2\x82"};
         return Encode(r);
       },
       R"(json: cannot encode field "Reply.list[1]": invalid UTF-8 in string)"},
      {"encoded surrogate",
       [] {
         Reply r;
         // These bytes would decode to U+D800, a surrogate, which UTF-8 does not allow even though
         // the bit pattern is well formed.
         r.note = "\xed\xa0\x80";
         return Encode(r);
       },
       R"(json: cannot encode field "Reply.note": invalid UTF-8 in string)"},
      {"overlong encoding",
       [] {
         Reply r;
         // A two-byte spelling of the slash, 0x2f, which fits in one byte; UTF-8 permits only the
         // shortest form. The path shows the JSON name nextCursor and not the member name.
         r.cursor = "\xc0\xaf";
         return Encode(r);
       },
       R"(json: cannot encode field "Reply.nextCursor": invalid UTF-8 in string)"},
      {"map key",
       [] {
         Reply r;
         // A bad key is shown as [*], so the message does not repeat bytes from the map.
         r.meta = {{"\xff", "v"}};
         return Encode(r);
       },
       R"(json: cannot encode field "Reply.meta[*]": invalid UTF-8 in key)"},
      {"NaN",
       [] {
         Sample s;
         s.ratio = std::nan("");
         return Encode(s);
       },
       R"(json: cannot encode field "Sample.ratio": unsupported value NaN)"},
      {"infinity in any value",
       [] {
         Sample s;
         // For a free-form value the path ends at the field itself, and the member x inside it is
         // not named.
         s.any = {{"x", -std::numeric_limits<double>::infinity()}};
         return Encode(s);
       },
       R"(json: cannot encode field "Sample.any": unsupported value -Inf)"},
      {"invalid UTF-8 in any value",
       [] {
         Sample s;
         // 0xc3 opens a two-byte sequence, but 0x28 is a plain opening parenthesis and not a
         // continuation byte.
         s.any = {{"k", {"\xc3\x28"}}};
         return Encode(s);
       },
       R"(json: cannot encode field "Sample.any": invalid UTF-8 in string)"},
      {"top-level value", [] { return Encode(std::string("\x80")); },
       "json: cannot encode value: invalid UTF-8 in string"},
      {"dump",
       [] {
         return Dump(nlohmann::json{{"k", "\xff"}});
       },
       "json: cannot encode value: invalid UTF-8 in string"},
      {"dump indented NaN", [] { return Dump(nlohmann::json::array({std::nan("")}), 2); },
       "json: cannot encode value: unsupported value NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> got;
    // nlohmann::json's own dump throws on invalid UTF-8 by default, so this checks that callers
    // get an error value instead of an exception.
    ASSERT_NO_THROW(got = c.encode());
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  EXPECT_FALSE(Raw::FromValue(nlohmann::json("\xff")).has_value());
}

TEST(JsonWriteTest, DumpAndIndent) {
  // The keys are given as b, a and written as a, b, because nlohmann::json keeps its objects
  // sorted. Empty containers stay on one line even when the output is indented.
  nlohmann::json v = {{"b", {1, nlohmann::json::object(), 2.5}}, {"a", nlohmann::json::array()}};
  EXPECT_EQ(*Dump(v), R"({"a":[],"b":[1,{},2.5]})");
  EXPECT_EQ(*Dump(v, 2), "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {},\n    2.5\n  ]\n}");

  Reply r;
  // Raw holds compact text, so an indented Encode has to lay it out again at its place in the
  // outer document.
  r.payload = *Raw::Parse(R"({"k":[1]})");
  EXPECT_EQ(*Encode(r, 1),
            "{\n \"id\": \"\",\n \"nextCursor\": null,\n \"total\": null,\n \"list\": null,\n"
            " \"payload\": {\n  \"k\": [\n   1\n  ]\n }\n}");
}

TEST(JsonRoundTripTest, FullRecordSurvives) {
  // Each field gets a value other than its default, so one that is lost in either direction makes
  // the final comparison fail.
  Sample s;
  s.name = "n\u00e9\"x";
  s.size = -42;
  s.port = 65535;
  s.level = -3;
  s.bytes = std::numeric_limits<uint64_t>::max();
  s.flag = true;
  s.ratio = 0.1;
  // Engaged but empty. It has to be written as [] despite the omit-empty marking, or it would come
  // back as nullopt and differ.
  s.tags = std::vector<std::string>{};
  s.items = {{"a", 1}, {"b", -2}};
  s.counts = {{"x", 9}};
  s.inner = Inner{"in", 5};
  s.label = Tri<std::string>::Null();
  s.extra = *Raw::Parse(R"([1,"two",{"three":3.5}])");
  s.any = {{"k", {1, 2}}};
  s.has_more = true;

  Result<std::string> text = Encode(s);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  Result<Sample> back = Decode<Sample>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, s);
  // Encoding the record that was read back must give identical text, which also catches
  // differences that operator== would not see.
  EXPECT_EQ(*Encode(*back), *text);

  Result<Raw> raw = EncodeRaw(s.items[0]);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->text(), R"({"id":"a","count":1})");
}

TEST(JsonRawTest, WrittenVerbatim) {
  // Each number here has a spelling that a parse and reprint could change, and key b comes before
  // a, so copying the source text is the way to reproduce the payload.
  const std::string in =
      R"({"id":"x","payload":{ "b" : [1.0, 1e3, -0, "\u00e9 \"q\""],"a" : {"z" : 12345678901234567890123} }})";
  Result<Reply> r = Decode<Reply>(in);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*Encode(*r), R"({"id":"x","nextCursor":null,"total":null,"list":null,)"
                         R"("payload":{"b":[1.0,1e3,-0,"\u00e9 \"q\""],"a":{"z":12345678901234567890123}}})");
  // Indented along with the rest, still in its own order and with its own number text.
  Reply indented;
  // The key "a:" and the value "x,y" contain the characters at which the indenter breaks lines or
  // adds spaces; inside strings they must be left alone.
  indented.payload = *Raw::Parse(R"({"b":[1.0,{},[]],"a:":"x,y"})");
  EXPECT_EQ(*Encode(indented, 2),
            "{\n  \"id\": \"\",\n  \"nextCursor\": null,\n  \"total\": null,\n  \"list\": null,\n"
            "  \"payload\": {\n    \"b\": [\n      1.0,\n      {},\n      []\n    ],\n"
            "    \"a:\": \"x,y\"\n  }\n}");
}

}  // namespace
}  // namespace tv::json
