/*
 * Checks the indented form: sorted keys, two spaces a level, empty containers on one line, and <,
 * >, &, U+2028 and U+2029 escaped.
 */
#include "envelope/indented_json.h"

#include <gtest/gtest.h>

namespace tv::envelope {
namespace {

TEST(IndentedJsonTest, LayoutEscapesAndNumbers) {
  // Unlike the canonical form, this one accepts a fraction and keeps its text, so 1.50 stays 1.50.
  auto v = DecodeJSON(R"({"b":[1.50,{}],"a":"<x>&\u2028\u2029\u0001\n","c":[],"d":{"z":null,"y":true}})");
  ASSERT_TRUE(v) << v.error().Message();
  auto text = IndentedJSON(*v);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "{\n"
            "  \"a\": \"\\u003cx\\u003e\\u0026\\u2028\\u2029\\u0001\\n\",\n"
            "  \"b\": [\n"
            "    1.50,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"y\": true,\n"
            "    \"z\": null\n"
            "  }\n"
            "}");
  EXPECT_FALSE(IndentedJSON(JsonValue(std::string("\xff"))));
}

}  // namespace
}  // namespace tv::envelope
