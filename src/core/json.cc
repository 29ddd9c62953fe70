/*
 * Turns JSON text into nlohmann values or compact raw text, reads typed fields out of those
 * values, and writes values back as text. Text passes a nesting bound, except through the
 * any-depth entry points, and a NUL check before nlohmann parses it. Path nodes linked to their
 * parents name the field in errors, and the root may lead to a Source that finds a field's
 * original bytes, so raw fields keep their spelling. Text output goes through a Writer, which
 * holds its first error until Finish. The loose object splitter parses only the keys strictly and
 * leaves the values unchecked.
 */
#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <unordered_map>

namespace tv::json {
namespace {

using value_t = nlohmann::json::value_t;

// 2^53: below it every integer is exactly a double, and a double there is exactly the number
// that was written (above, 2^53 + 1 would already read as 2^53).
constexpr double kExactDoubleLimit = 9007199254740992.0;

// The three ways nlohmann stores a number share one name, so an error does not depend on how the
// number was written.
std::string_view KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case value_t::null:
      return "null";
    case value_t::boolean:
      return "bool";
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
      return "number";
    case value_t::string:
      return "string";
    case value_t::array:
      return "array";
    case value_t::object:
      return "object";
    case value_t::binary:
      return "binary";
    case value_t::discarded:
      break;
  }
  return "value";
}

// Folds A to Z only; bytes from 0x80 up must match exactly, so the result depends on no locale.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// Length of the well-formed UTF-8 sequence at p (p[0] >= 0x80), or 0.
size_t Utf8Length(const unsigned char* p, size_t n) {
  // Tests byte k as a continuation byte. The bound on k comes first, so a sequence cut off at the
  // end of the text reads nothing past it.
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  unsigned char c = p[0];
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character. The narrower second-byte ranges below do the same for 0xE0 and 0xF0, and for 0xF4
  // they stop at U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Appends `s` as a JSON string literal; false when `s` is not valid UTF-8.
bool AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  size_t run = 0;  // first byte not yet copied
  out += '"';
  while (i < n) {
    unsigned char c = b[i];
    if (c >= 0x80) {
      size_t len = Utf8Length(b + i, n - i);
      // The opening quote and earlier pieces stay in `out` on failure; the Writer's callers record
      // an error, so Finish never hands out the broken literal.
      if (len == 0) return false;
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // Plain bytes are copied in runs, flushed only when an escape is due. For a, newline, b: the
    // flush at i = 1 copies "a", the escape follows, run becomes 2, and the final append copies
    // "b".
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
  return true;
}

// False when arrays/objects nest deeper than kMaxDepth (strings skipped).
bool WithinDepth(std::string_view text) {
  // Counts brackets without matching their kinds; malformed text may pass here and is left to the
  // parser. Exactly kMaxDepth open containers are still allowed.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// Mapping of the parser's error at `byte` (counted from 1) to a text without input bytes; the
// byte is told as `base` bytes further on, for a text that is part of a larger one.
std::unexpected<Error> SyntaxError(std::string_view text, size_t byte, bool out_of_range, size_t base = 0) {
  // The order matters: an out-of-range number is told before the position is looked at, since
  // ParseAt passes 0 as the position in that case. A position past the last byte means that the
  // parser ran out of input.
  if (out_of_range) return Fail("json: number out of range");
  if (byte > text.size()) return Fail("json: unexpected end of JSON input");
  return Fail(Errorf("json: syntax error at byte {}", base + byte));
}

// Checks a document without building it.
class Validator final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Each value event answers true, which tells the parser to go on; nothing is stored, so checking
  // a large document builds no tree.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // Keeps the position and the kind of the failure for the caller to word, and returns false to
    // end the parse. The library's message is dropped because it quotes the input.
    byte = position;
    out_of_range = ex.id == 406;  // a number beyond double
    return false;
  }

  size_t byte = 0;
  bool out_of_range = false;
};

// The parser takes a NUL byte for the end of its input and would accept the
// text before it, whatever follows; JSON text never holds one, not even in a
// string.
Status NoNulByte(std::string_view text) {
  // The position is counted from 1 and lies within the text, so this is reported as a syntax error
  // and never as an unexpected end.
  if (size_t at = text.find('\0'); at != std::string_view::npos) return SyntaxError(text, at + 1, false);
  return Ok();
}

// The depth scan runs first, so text that nests too deep is refused before the parser sees it,
// even when it also has a syntax error.
Status Validate(std::string_view text) {
  if (!WithinDepth(text)) return Fail("json: exceeded max depth");
  TV_RETURN_IF_ERROR(NoNulByte(text));
  Validator v;
  if (nlohmann::json::sax_parse(text.begin(), text.end(), &v)) return Ok();
  return SyntaxError(text, v.byte, v.out_of_range);
}

// Scanning of text that the parser has accepted: each function takes the index of a token's
// first byte and returns the index just past it (bounded by the text's size).

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Numbers and literals.
size_t ScalarEnd(std::string_view s, size_t i) {
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ':') ++i;
  return i;
}

// Brackets are counted, not matched by kind, which is enough for text the parser has accepted. In
// [1,{"a":2}],3 the depth goes 1, 2, 1, 0 and the result is 11, the index of the comma after the
// array.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] != '{' && s[i] != '[') return ScalarEnd(s, i);
  size_t depth = 0;
  while (i < s.size()) {
    switch (s[i]) {
      case '"':
        i = StringEnd(s, i);
        // StringEnd has already moved past the string; falling through to the increment would skip
        // the next byte, which may be a bracket.
        continue;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        break;
      default:
        break;
    }
    ++i;
  }
  return i;
}

// `s` without the whitespace outside strings.
std::string Compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '"') {
      size_t end = StringEnd(s, i);
      // Strings are copied whole, so spaces inside them survive. Numbers and escapes keep their
      // spelling too: [ 1.0, "a b" ] becomes [1.0,"a b"].
      out.append(s, i, end - i);
      i = end;
    } else {
      if (!IsSpace(s[i])) out += s[i];
      ++i;
    }
  }
  return out;
}

// Reads up to four hex digits from i, in either case: setting bit 0x20 turns 'E' into 'e'. There
// is no check of the digits, so the text must have passed the parser. "00e9" gives 0xE9.
unsigned Hex4(std::string_view s, size_t i) {
  unsigned v = 0;
  for (size_t k = i; k < i + 4 && k < s.size(); ++k) {
    char c = s[k];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Encodes in the shortest form, six bits to each continuation byte. 0xE9 is below 0x800 and gives
// 0xC3 0xA9. Surrogates are not refused here; Unquote joins pairs before it calls.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The value of the string literal `s` (quotes included), as the parser decodes it.
std::string Unquote(std::string_view s) {
  std::string_view body = s.substr(1, s.size() >= 2 ? s.size() - 2 : 0);
  // Most keys hold no escape, so the common case is one copy.
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    char c = body[++i];
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned cp = Hex4(body, i + 1);
        // Leaves i on the last hex digit; the loop's own increment then moves past it.
        i += 4;
        // The parser accepts a high surrogate only when a low one follows.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < body.size() && body[i + 1] == '\\') {
          unsigned lo = Hex4(body, i + 3);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        AppendUtf8(out, cp);
        break;
      }
      default:  // " \ /
        out += c;
    }
  }
  return out;
}

// An integral double that converts exactly, or a "not an integer"/"out of range" error.
Status ExactInteger(const nlohmann::json& j, const Path& p, std::string_view type, double& out) {
  // An integer written in float form is accepted: 1e3 reads as 1000, while 1.5 is not an integer.
  // 1e16 is refused as out of range even for 64-bit targets, because a double that large may stand
  // for a neighbouring number.
  double d = j.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d) return Fail(DecodeError(j, p, type, "not an integer"));
  if (std::fabs(d) >= kExactDoubleLimit) return Fail(DecodeError(j, p, type, "out of range"));
  out = d;
  return Ok();
}

}  // namespace

// The nodes link only towards the root, so the chain is collected first and printed backwards.
// Keys "a", index 2 and "b" under an unnamed root give a[2].b; the dot is left out while the text
// is empty. A map entry prints as [*], without its key.
std::string Path::String() const {
  std::vector<const Path*> chain;
  for (const Path* p = this; p != nullptr; p = p->parent_) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path& p = **it;
    switch (p.kind_) {
      case kRoot:
        out.append(p.key_);
        break;
      case kKey:
        if (!out.empty()) out += '.';
        out.append(p.key_);
        break;
      case kIndex:
        out += '[';
        out += std::to_string(p.index_);
        out += ']';
        break;
      case kMap:
        out += "[*]";
        break;
    }
  }
  return out;
}

// Tells the kind of the value, not its content. A number where a string is wanted gives: json:
// cannot unmarshal number into field "a[2].b" of type string.
Error DecodeError(const nlohmann::json& value, const Path& path, std::string_view type, std::string_view detail) {
  std::string text = "json: cannot unmarshal ";
  text += KindName(value);
  if (path.is_root()) {
    text += " into value";
  } else {
    text += " into field \"";
    text += path.String();
    text += '"';
  }
  text += " of type ";
  text += type;
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return Error(std::move(text));
}

// Validates before compacting, because Compact relies on well-formed strings. Number spelling,
// member order and duplicate members are kept, which a round trip through a parsed value would not
// do.
Result<Raw> Raw::Parse(std::string_view text) {
  TV_RETURN_IF_ERROR(Validate(text));
  return Raw(Compact(text));
}

Result<Raw> Raw::ParseAnyDepth(std::string_view text) {
  TV_RETURN_IF_ERROR(CheckAnyDepth(text));
  return Raw(Compact(text));
}

// Fails for what JSON text cannot hold: NaN, infinities, invalid UTF-8 and binary values. The root
// path has no name, so such an error speaks of the value and not of a field.
Result<Raw> Raw::FromValue(const nlohmann::json& value) {
  internal::Writer w(-1);
  Path root;
  w.Value(value, root);
  TV_ASSIGN_OR_RETURN(std::string text, std::move(w).Finish());
  return Raw(std::move(text));
}

Result<nlohmann::json> Parse(std::string_view text) { return internal::ParseAt(text, 0); }

Result<nlohmann::json> ParseAnyDepth(std::string_view text) { return internal::ParseAt(text, 0, false); }

// The same check as Validate without the depth scan; the parser holds its open containers on the
// heap, so deep text does not use up the call stack.
Status CheckAnyDepth(std::string_view text) {
  TV_RETURN_IF_ERROR(NoNulByte(text));
  Validator v;
  if (nlohmann::json::sax_parse(text.begin(), text.end(), &v)) return Ok();
  return SyntaxError(text, v.byte, v.out_of_range);
}

namespace internal {

Result<nlohmann::json> ParseAt(std::string_view text, size_t base, bool bounded) {
  // The library's parser keeps its open containers on a heap stack and its values free
  // themselves without recursion, so only the later copies and writes need the bound.
  if (bounded && !WithinDepth(text)) return Fail("json: exceeded max depth");
  TV_RETURN_IF_ERROR(NoNulByte(text));
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own text quotes the input it read; only the offset is kept.
    return SyntaxError(text, e.byte, false, base);
  } catch (const nlohmann::json::exception&) {
    // What is caught here is not a parse error but a number too large for a double, such as 1e999;
    // the position is not used for it.
    return SyntaxError(text, 0, true);
  }
}

}  // namespace internal

Result<std::string> Dump(const nlohmann::json& value, int indent) {
  internal::Writer w(indent);
  Path root;
  w.Value(value, root);
  return std::move(w).Finish();
}

namespace internal {

// The direct members of one container of the source.
struct Source::Index {
  std::vector<std::string_view> elements;                        // an array's
  std::map<std::string, std::string_view, std::less<>> members;  // an object's, last wins
};

// Indexes are built on demand and kept by the offset of the container's first byte in the source.
// No two containers start at the same byte, so the offset identifies one.
struct Source::Cache {
  std::unordered_map<size_t, Index> by_offset;
};

Source::Source(std::string_view text) : text_(text) {}
// Defined here because Cache is complete only in this file, and destroying the owning pointer
// needs the complete type.
Source::~Source() = default;

// Scans a container once and answers later lookups from the cache, so reading all fields of an
// object does not rescan it for each field. `c` must be a view into text_, as its offset is taken
// by pointer difference. The returned reference stays valid when more containers are added, since
// unordered_map does not move its elements.
const Source::Index& Source::IndexOf(std::string_view c) const {
  if (!cache_) cache_ = std::make_unique<Cache>();
  auto [it, added] = cache_->by_offset.try_emplace(static_cast<size_t>(c.data() - text_.data()));
  Index& index = it->second;
  if (!added || c.empty()) return index;
  // One loop serves both kinds of container; for an object each round first reads a key and its
  // colon. Nested containers are stepped over whole by ValueEnd and indexed only when asked for.
  const bool object = c[0] == '{';
  size_t i = SkipSpace(c, 1);
  while (i < c.size() && c[i] != '}' && c[i] != ']') {
    std::string key;
    if (object) {
      size_t key_end = StringEnd(c, i);
      key = Unquote(c.substr(i, key_end - i));
      i = SkipSpace(c, SkipSpace(c, key_end) + 1);  // past ':'
    }
    size_t end = ValueEnd(c, i);
    if (object) {
      // A repeated key replaces the earlier span, which agrees with the parsed value, where the
      // last member wins too.
      index.members.insert_or_assign(std::move(key), c.substr(i, end - i));
    } else {
      index.elements.push_back(c.substr(i, end - i));
    }
    i = SkipSpace(c, end);
    if (i < c.size() && c[i] == ',') i = SkipSpace(c, i + 1);
  }
  return index;
}

// Finds the source text of a path by finding its parent's span first, up to the root, which spans
// the whole value without outer whitespace. An empty result means that the source has no such
// place, for instance when the container is of the other kind or the index is past its end.
std::string_view Source::Span(const Path& p) const {
  if (p.span_) return *p.span_;
  std::string_view span;
  if (p.is_root()) {
    size_t begin = SkipSpace(text_, 0);
    span = text_.substr(begin, ValueEnd(text_, begin) - begin);
  } else if (std::string_view parent = Span(*p.parent_); !parent.empty()) {
    if (p.kind_ == Path::kIndex && parent[0] == '[') {
      const Index& index = IndexOf(parent);
      if (p.index_ < index.elements.size()) span = index.elements[p.index_];
    } else if (p.kind_ != Path::kIndex && parent[0] == '{' && p.member_.data() != nullptr) {
      const Index& index = IndexOf(parent);
      if (auto it = index.members.find(p.member_); it != index.members.end()) span = it->second;
    }
  }
  // Empty results are remembered as well, so a miss is not searched again for the same node.
  p.span_ = span;
  return span;
}

std::vector<std::string>* PathAccess::LeftOut(const Path& p) {
  const Path* root = &p;
  while (root->parent_ != nullptr) root = root->parent_;
  return root->left_out_;
}

// Uses a list of open containers instead of recursion, so that measuring a very deep value cannot
// itself overflow the call stack. Scalars add no depth.
bool ValueWithinDepth(const nlohmann::json& value) {
  if (!value.is_structured()) return true;
  // Each open container with the depth it sits at (1 for `value` itself).
  std::vector<std::pair<const nlohmann::json*, int>> open{{&value, 1}};
  while (!open.empty()) {
    auto [v, depth] = open.back();
    open.pop_back();
    if (depth > kMaxDepth) return false;
    for (const nlohmann::json& child : *v) {
      if (child.is_structured()) open.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

// Lets a caller drop a member that nests too deep instead of failing the whole read: false means
// leave it out, and its path has then been noted in `left_out`.
bool KeepMember(const nlohmann::json& j, const Path& p, std::vector<std::string>& left_out) {
  if (ValueWithinDepth(j)) return true;
  left_out.push_back(p.String());
  return false;
}

// Counts the nodes from p up to and including the root, so a root alone gives 1. It stops at limit
// + 1, enough to tell that the limit is passed without walking a longer chain.
int PathAccess::Depth(const Path& p, int limit) {
  int depth = 0;
  for (const Path* at = &p; at != nullptr && depth <= limit; at = at->parent_) ++depth;
  return depth;
}

Status RecordWithinDepth(const Path& p) {
  if (PathAccess::Depth(p, kMaxDepth) > kMaxDepth) return Fail("json: exceeded max depth");
  return Ok();
}

// The value is measured only when the root carries a left-out list; without one the check passes
// at once.
Status FreeValueWithinDepth(const nlohmann::json& j, const Path& p) {
  if (PathAccess::LeftOut(p) == nullptr || ValueWithinDepth(j)) return Ok();
  return Fail("json: exceeded max depth");
}

std::string_view PathAccess::Span(const Path& p) {
  const Path* root = &p;
  while (root->parent_ != nullptr) root = root->parent_;
  return root->source_ != nullptr ? root->source_->Span(p) : std::string_view();
}

// This reader and the ones below assign `out` only on success, so a caller's default survives a
// failed read.
Status ReadString(const nlohmann::json& j, std::string& out, const Path& p) {
  if (!j.is_string()) return Fail(DecodeError(j, p, "string"));
  out = j.get_ref<const std::string&>();
  return Ok();
}

Status ReadBool(const nlohmann::json& j, bool& out, const Path& p) {
  if (!j.is_boolean()) return Fail(DecodeError(j, p, "bool"));
  out = j.get<bool>();
  return Ok();
}

Status ReadDouble(const nlohmann::json& j, double& out, const Path& p) {
  if (!j.is_number()) return Fail(DecodeError(j, p, "double"));
  double d = j.get<double>();
  if (!std::isfinite(d)) return Fail(DecodeError(j, p, "double", "out of range"));
  out = d;
  return Ok();
}

// Accepts the three number forms of the parser and then applies the range of the target. For int8,
// 300 is stored unsigned and fails against max, 1e2 gives 100, and -129 fails the last check.
Status ReadSigned(const nlohmann::json& j, int64_t& out, int64_t min, int64_t max, int bits, const Path& p) {
  std::string type = fmt::format("int{}", bits);
  int64_t v = 0;
  switch (j.type()) {
    case value_t::number_integer:
      v = j.get<int64_t>();
      break;
    case value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // Compared while still unsigned: a value above the int64 range would turn negative in the
      // cast and could slip past the final check.
      if (u > static_cast<uint64_t>(max)) return Fail(DecodeError(j, p, type, "out of range"));
      v = static_cast<int64_t>(u);
      break;
    }
    case value_t::number_float: {
      double d = 0;
      TV_RETURN_IF_ERROR(ExactInteger(j, p, type, d));
      v = static_cast<int64_t>(d);
      break;
    }
    default:
      return Fail(DecodeError(j, p, type));
  }
  if (v < min || v > max) return Fail(DecodeError(j, p, type, "out of range"));
  out = v;
  return Ok();
}

Status ReadUnsigned(const nlohmann::json& j, uint64_t& out, uint64_t max, int bits, const Path& p) {
  std::string type = fmt::format("uint{}", bits);
  uint64_t v = 0;
  switch (j.type()) {
    case value_t::number_integer: {
      int64_t s = j.get<int64_t>();
      // A negative number must be refused before the cast, which would wrap -1 to the largest
      // uint64.
      if (s < 0) return Fail(DecodeError(j, p, type, "out of range"));
      v = static_cast<uint64_t>(s);
      break;
    }
    case value_t::number_unsigned:
      v = j.get<uint64_t>();
      break;
    case value_t::number_float: {
      double d = 0;
      TV_RETURN_IF_ERROR(ExactInteger(j, p, type, d));
      if (d < 0) return Fail(DecodeError(j, p, type, "out of range"));
      v = static_cast<uint64_t>(d);
      break;
    }
    default:
      return Fail(DecodeError(j, p, type));
  }
  if (v > max) return Fail(DecodeError(j, p, type, "out of range"));
  out = v;
  return Ok();
}

namespace {

constexpr size_t kNoEnd = std::string_view::npos;

std::unexpected<Error> EndOfInput() { return Fail("json: unexpected end of JSON input"); }
std::unexpected<Error> SyntaxErrorAt(size_t i) { return Fail(Errorf("json: syntax error at byte {}", i + 1)); }

// Index just past the string literal at `i`, or kNoEnd when the text ends inside it.
size_t LooseStringEnd(std::string_view s, size_t i) {
  // Differs from StringEnd in telling an unterminated string apart, as this text has not been
  // through the parser. A backslash as the last byte moves i past the end and also gives kNoEnd.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNoEnd;
}

// Covers numbers, literals and look-alikes such as 1.2.3 or tru; the splitter only needs to know
// where a value stops.
bool IsScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}

// Index just past the value at `i` (not whitespace), delimited as SplitObject says. Brackets
// are matched with a stack of one bit per open one, so any depth costs no recursion.
Result<size_t> LooseValueEnd(std::string_view s, size_t i) {
  const size_t n = s.size();
  if (s[i] == '"') {
    const size_t end = LooseStringEnd(s, i);
    if (end == kNoEnd) return EndOfInput();
    return end;
  }
  if (s[i] != '{' && s[i] != '[') {
    size_t end = i;
    while (end < n && IsScalarByte(s[end])) ++end;
    // An empty scalar, as in {"a":,}, is an error here; otherwise a member with an empty value
    // would be returned.
    if (end == i) return SyntaxErrorAt(i);
    return end;
  }
  std::vector<bool> open;  // true: an object
  while (i < n) {
    const char c = s[i];
    if (c == '"') {
      i = LooseStringEnd(s, i);
      if (i == kNoEnd) return EndOfInput();
      continue;
    }
    if (c == '{' || c == '[') {
      open.push_back(c == '{');
    } else if (c == '}' || c == ']') {
      // The stack is never empty at this point: the first byte opened a container, and closing the
      // last one returns. In [{] the closing bracket meets an open object and is reported at its
      // own position.
      if (open.back() != (c == '}')) return SyntaxErrorAt(i);
      open.pop_back();
      if (open.empty()) return i + 1;
    }
    ++i;
  }
  return EndOfInput();
}

}  // namespace

bool IsObjectText(std::string_view text) {
  const size_t i = SkipSpace(text, 0);
  return i < text.size() && text[i] == '{';
}

// The text must satisfy IsObjectText, because the opening brace is skipped unseen. Members are
// appended to `out` in source order, duplicates included, and those found before an error stay
// there. Their values are views into `s`, so `s` must outlive them.
Status SplitObject(std::string_view s, std::vector<LooseMember>& out) {
  const size_t n = s.size();
  size_t i = SkipSpace(s, SkipSpace(s, 0) + 1);  // past '{'
  if (i < n && s[i] == '}') {
    i = SkipSpace(s, i + 1);
    if (i < n) return SyntaxErrorAt(i);
    return Ok();
  }
  while (true) {
    if (i >= n) return EndOfInput();
    if (s[i] != '"') return SyntaxErrorAt(i);
    const size_t key_end = LooseStringEnd(s, i);
    if (key_end == kNoEnd) return EndOfInput();
    // The key goes through the real parser, which decodes its escapes and refuses control
    // characters and bad UTF-8. A failure is reported at the key's opening quote.
    auto key = Parse(s.substr(i, key_end - i));
    if (!key || !key->is_string()) return SyntaxErrorAt(i);
    i = SkipSpace(s, key_end);
    if (i >= n) return EndOfInput();
    if (s[i] != ':') return SyntaxErrorAt(i);
    i = SkipSpace(s, i + 1);
    if (i >= n) return EndOfInput();
    TV_ASSIGN_OR_RETURN(const size_t end, LooseValueEnd(s, i));
    out.push_back({key->get_ref<const std::string&>(), s.substr(i, end - i)});
    i = SkipSpace(s, end);
    if (i >= n) return EndOfInput();
    if (s[i] == ',') {
      // After a comma the loop expects a key again, so a trailing comma as in {"a":1,} fails at
      // the closing brace.
      i = SkipSpace(s, i + 1);
      continue;
    }
    if (s[i] != '}') return SyntaxErrorAt(i);
    // Only whitespace may follow the closing brace; a second value after the object is an error.
    i = SkipSpace(s, i + 1);
    if (i < n) return SyntaxErrorAt(i);
    return Ok();
  }
}

const LooseMember* FindLooseMember(const std::vector<LooseMember>& members, std::string_view key) {
  const LooseMember* found = nullptr;
  for (const LooseMember& m : members) {
    // No early exit: the last exact duplicate wins, as it does in a parsed object.
    if (m.key == key) found = &m;
  }
  if (found != nullptr) return found;
  for (const LooseMember& m : members) {
    // Picks what FindMember would pick on the parsed object: the smallest matching key in byte
    // order, and the last of equal keys. Looking for "id" among "Id", "ID", "Id" gives "ID", since
    // 'D' sorts before 'd'.
    if (EqualFoldAscii(m.key, key) && (found == nullptr || m.key <= found->key)) found = &m;
  }
  return found;
}

Raw UncheckedRaw(std::string_view text) { return RawAccess::Make(Compact(text)); }

Status ReadRaw(const nlohmann::json& j, Raw& out, const Path& p) {
  // The source text is preferred because it keeps what the parsed value has lost, such as 1.0
  // against 1e0, member order and duplicates. Without a source the value is encoded anew.
  if (std::string_view span = PathAccess::Span(p); !span.empty()) {
    out = RawAccess::Make(Compact(span));
    return Ok();
  }
  TV_RETURN_IF_ERROR(FreeValueWithinDepth(j, p));
  Writer w(-1);
  w.Value(j, p);
  TV_ASSIGN_OR_RETURN(std::string text, std::move(w).Finish());
  out = RawAccess::Make(std::move(text));
  return Ok();
}

// An exact match beats one that differs in case. The fallback is a linear search in the map's key
// order, so among several such keys the smallest one wins. `found` receives the key as the object
// spells it and is left alone when there is no match.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key, std::string_view* found) {
  const auto& members = object.get_ref<const nlohmann::json::object_t&>();
  auto it = members.find(key);
  if (it == members.end()) {
    it = std::find_if(members.begin(), members.end(),
                      [&](const auto& member) { return EqualFoldAscii(member.first, key); });
    if (it == members.end()) return nullptr;
  }
  if (found != nullptr) *found = it->first;
  return &it->second;
}

// Runs before each value and decides what separates it from the one before. A value after a key
// needs nothing, as BeginKey has already placed the comma and the line break. first_ holds one
// flag per open container: in [1,2] the first element clears it, so the second gets a comma.
void Writer::Prefix() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;  // top level
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  Newline();
}

void Writer::Newline() {
  if (indent_ < 0) return;
  out_ += '\n';
  // One step for each open container: with indent_ 2 and two open containers, four spaces. At
  // indent 0 lines still break, and a negative value keeps everything on one line.
  out_.append(first_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::Fail(const Path& p, std::string_view what) {
  // The first error is kept, as later ones may only follow from it. Writing may go on after it,
  // but Finish then discards the text.
  if (err_) return;
  if (p.is_root()) {
    err_ = Errorf("json: cannot encode value: {}", what);
  } else {
    err_ = Errorf("json: cannot encode field \"{}\": {}", p.String(), what);
  }
}

void Writer::BeginObject() {
  Prefix();
  out_ += '{';
  first_.push_back(true);
}

void Writer::EndObject() {
  bool empty = first_.back();
  // Popped before the line break, so that the closing brace lines up with the line that opened it.
  // An empty object stays {} without a break.
  first_.pop_back();
  if (!empty) Newline();
  out_ += '}';
}

void Writer::BeginArray() {
  Prefix();
  out_ += '[';
  first_.push_back(true);
}

void Writer::EndArray() {
  bool empty = first_.back();
  first_.pop_back();
  if (!empty) Newline();
  out_ += ']';
}

void Writer::BeginKey() {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  Newline();
}

void Writer::EndKey() {
  out_ += ':';
  if (indent_ >= 0) out_ += ' ';
  after_key_ = true;
}

void Writer::Key(std::string_view key, const Path& p) {
  BeginKey();
  if (!AppendQuoted(out_, key)) Fail(p, "invalid UTF-8 in key");
  EndKey();
}

void Writer::Null() {
  Prefix();
  out_ += "null";
}

void Writer::Bool(bool v) {
  Prefix();
  out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  Prefix();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::Uint(uint64_t v) {
  Prefix();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::Double(double v, const Path& p) {
  Prefix();
  if (std::isnan(v)) {
    Fail(p, "unsupported value NaN");
  } else if (std::isinf(v)) {
    Fail(p, v > 0 ? "unsupported value +Inf" : "unsupported value -Inf");
  } else {
    // Shortest text that reads back as the same double.
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }
}

void Writer::String(std::string_view v, const Path& p) {
  Prefix();
  if (!AppendQuoted(out_, v)) Fail(p, "invalid UTF-8 in string");
}

// A Raw without text is written as null, so that a key never stands without a value.
void Writer::RawValue(const Raw& v) {
  if (v.empty()) {
    Null();
    return;
  }
  const std::string& s = v.text();
  if (indent_ < 0) {
    Prefix();
    // Compact output takes the stored text as it is.
    out_ += s;
    return;
  }
  // Re-indent along with the rest, token by token; the text is valid compact JSON.
  size_t i = 0;
  while (i < s.size()) {
    switch (s[i]) {
      case '{':
        BeginObject();
        ++i;
        break;
      case '[':
        BeginArray();
        ++i;
        break;
      case '}':
        EndObject();
        ++i;
        break;
      case ']':
        EndArray();
        ++i;
        break;
      case ',':
        // Source commas are dropped because Prefix and BeginKey write their own; copying them
        // would double each one.
        ++i;
        break;
      case '"': {
        size_t end = StringEnd(s, i);
        // The text is compact, so a colon directly after a string marks it as a key. The literal
        // is copied with its escapes as they stand, and the colon is skipped because EndKey writes
        // one.
        if (end < s.size() && s[end] == ':') {
          BeginKey();
          out_.append(s, i, end - i);
          EndKey();
          ++end;
        } else {
          Prefix();
          out_.append(s, i, end - i);
        }
        i = end;
        break;
      }
      default: {
        // At least one byte is taken each round, so the loop ends even if the text holds a byte
        // that ScalarEnd stops on at once.
        size_t end = std::max(ScalarEnd(s, i), i + 1);
        Prefix();
        out_.append(s, i, end - i);
        i = end;
      }
    }
  }
}

// Recurses once for each level of nesting, so very deep values must be refused beforehand where
// the call stack matters. Nested elements are written with the same path, so an error names the
// field that holds the value and not the place inside it.
void Writer::Value(const nlohmann::json& v, const Path& p) {
  if (err_) return;
  switch (v.type()) {
    case value_t::null:
      Null();
      break;
    case value_t::boolean:
      Bool(v.get<bool>());
      break;
    case value_t::number_integer:
      Int(v.get<int64_t>());
      break;
    case value_t::number_unsigned:
      Uint(v.get<uint64_t>());
      break;
    case value_t::number_float:
      Double(v.get<double>(), p);
      break;
    case value_t::string:
      String(v.get_ref<const std::string&>(), p);
      break;
    case value_t::array:
      BeginArray();
      for (const nlohmann::json& elem : v) Value(elem, p);
      EndArray();
      break;
    case value_t::object:
      BeginObject();
      for (const auto& [key, elem] : v.get_ref<const nlohmann::json::object_t&>()) {
        Key(key, p);
        Value(elem, p);
      }
      EndObject();
      break;
    case value_t::binary:
      Fail(p, "unsupported binary value");
      break;
    case value_t::discarded:
      Fail(p, "unsupported discarded value");
      break;
  }
}

Result<std::string> Writer::Finish() && {
  // Qualified because the member Fail hides the namespace function here. The text is moved out, so
  // a Writer can be finished only once.
  if (err_) return ::tv::Fail(*err_);
  return std::move(out_);
}

}  // namespace internal
}  // namespace tv::json

namespace tv {

// The detail tells a badly written time apart from a value that is not a string; the refused text
// itself is not quoted.
Status FromJson(const nlohmann::json& value, Time& out, const json::Path& path) {
  if (!value.is_string()) return Fail(json::DecodeError(value, path, "Time"));
  auto t = ParseRFC3339(value.get_ref<const std::string&>());
  if (!t) return Fail(json::DecodeError(value, path, "Time", "invalid RFC 3339 time"));
  out = *t;
  return Ok();
}

void ToJson(nlohmann::json& out, const Time& value) { out = FormatRFC3339(value); }

}  // namespace tv
