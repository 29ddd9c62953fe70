/*
 * Turns a JsonValue into indented text for people, in one recursive walk that appends to a single
 * string. DisplayJSON starts the walk at depth 0 and adds the final line break; a non-empty list
 * or object hands its children depth + 1 and closes at its own depth. Numbers are copied as their
 * stored text, while strings and object keys share one escaping routine. That routine replaces
 * bytes that form no valid UTF-8 instead of failing, so there is no error to return.
 */
#include "envelope/display_json.h"

#include <fmt/format.h>

namespace tv::envelope {
namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte alone fixes the length. A continuation byte, or 0xF8 and above, gives 0, and the
  // size test keeps the loop below from reading past the end.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The smallest code point that needs n bytes, indexed by n. The pair C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '<': case '>': case '&':
        out += fmt::format("\\u{:04x}", c);
        ++i;
        continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

void AppendIndent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Nesting is bounded by the strict decoder (kMaxJsonDepth), so recursing is safe.
void AppendValue(std::string& out, const JsonValue& v, int depth) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull: out += "null"; return;
    case JsonValue::Kind::kBool: out += v.as_bool() ? "true" : "false"; return;
    case JsonValue::Kind::kNumber: out += v.number_text(); return;
    case JsonValue::Kind::kString: AppendString(out, v.as_string()); return;
    case JsonValue::Kind::kList: {
      const JsonValue::List& list = v.as_list();
      if (list.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        AppendIndent(out, depth + 1);
        AppendValue(out, list[i], depth + 1);
      }
      AppendIndent(out, depth);
      out += ']';
      return;
    }
    case JsonValue::Kind::kObject: {
      const JsonValue::Object& obj = v.as_object();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : obj) {
        if (!first) out += ',';
        first = false;
        AppendIndent(out, depth + 1);
        AppendString(out, key);
        out += ": ";
        AppendValue(out, member, depth + 1);
      }
      AppendIndent(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string DisplayJSON(const JsonValue& value) {
  std::string out;
  AppendValue(out, value, 0);
  out += '\n';
  return out;
}

}  // namespace tv::envelope
