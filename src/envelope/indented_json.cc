/*
 * Writes a JsonValue as indented text and fails on bad input instead of replacing it. IndentedJSON
 * starts Append at depth 0 and adds no line break at the end; Append recurses into lists and
 * objects and sends strings and keys through AppendString. The first failure passes up through all
 * levels, and the partly filled string is dropped.
 */
#include "envelope/indented_json.h"

namespace tv::envelope {
namespace {

Status AppendString(std::string& out, std::string_view s) {
  // Checking the whole string first means that a refused one appends nothing, and that the loop
  // can copy multi-byte characters byte by byte.
  if (!ValidUTF8(s)) return Fail("JSON string is not valid UTF-8");
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; i += 2 together with the loop's ++i passes all
      // three bytes.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return Ok();
}

void Newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

Status Append(std::string& out, const JsonValue& v, int depth) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      out += "null";
      return Ok();
    case JsonValue::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return Ok();
    case JsonValue::Kind::kNumber:
      out += v.number_text();
      return Ok();
    case JsonValue::Kind::kString:
      return AppendString(out, v.as_string());
    case JsonValue::Kind::kList:
    case JsonValue::Kind::kObject:
      break;
  }
  // depth counts the enclosing lists and objects: the innermost of 256 nested lists has depth 255
  // and passes, and one more is refused even when empty. Scalars have returned above without this
  // test.
  if (depth >= kMaxJsonDepth) return Fail("JSON value is nested too deeply");
  const bool list = v.is_list();
  if (list ? v.as_list().empty() : v.as_object().empty()) {
    out += list ? "[]" : "{}";
    return Ok();
  }
  out.push_back(list ? '[' : '{');
  bool first = true;
  // Runs before each element, so no comma trails: [1,2] at depth 0 gets a line break and two
  // spaces before 1, then a comma, a line break and two spaces before 2.
  auto next = [&] {
    if (!first) out.push_back(',');
    first = false;
    Newline(out, depth + 1);
  };
  if (list) {
    for (const JsonValue& e : v.as_list()) {
      next();
      TV_RETURN_IF_ERROR(Append(out, e, depth + 1));
    }
  } else {
    for (const auto& [key, member] : v.as_object()) {  // std::map: ascending byte order
      next();
      TV_RETURN_IF_ERROR(AppendString(out, key));
      out += ": ";
      TV_RETURN_IF_ERROR(Append(out, member, depth + 1));
    }
  }
  Newline(out, depth);
  out.push_back(list ? ']' : '}');
  return Ok();
}

}  // namespace

Result<std::string> IndentedJSON(const JsonValue& value) {
  std::string out;
  TV_RETURN_IF_ERROR(Append(out, value, 0));
  return out;
}

}  // namespace tv::envelope
