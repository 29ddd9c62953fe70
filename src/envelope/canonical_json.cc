/*
 * Turns JSON text into JsonValue trees and writes trees back in one fixed form: no white space,
 * members sorted by UTF-16 code units, integers only. Decoding keeps its open containers on an
 * explicit stack, while encoding recurses; both stop at kMaxJsonDepth. The decoder is the more
 * lenient side: it keeps a number as its source text and replaces malformed UTF-8 with U+FFFD,
 * whereas the encoder refuses fractions, exponents, integers out of range and malformed text. A
 * document can therefore decode and still fail in CanonicalJSON.
 */
#include "envelope/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "core/text.h"

namespace tv::envelope {
namespace {

// Up to this magnitude a double holds each integer exactly; 2^53 + 1 would already round to 2^53.
constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1
constexpr char32_t kReplacement = 0xFFFD;

// Decodes the UTF-8 sequence at s[pos]: its code point and length, or a
// length of 0 when the bytes there are not valid UTF-8.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t pos) {
  // The caller must pass pos < s.size(), since the first byte is read before any length check. For
  // E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so these lead
  // bytes fall through to the failure along with stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() - pos < len) return {0, 0};
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone does not rule out everything: E0 80 80 gives 0, below its min of 0x800, ED
  // A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Does not check cp: callers must not pass a surrogate or a value above 0x10FFFF. U+20AC comes out
// as E2 82 AC.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The UTF-16 code units of a valid UTF-8 text, one at a time.
class Utf16Units {
 public:
  explicit Utf16Units(std::string_view s) : s_(s) {}
  // The next unit, or -1 at the end.
  int32_t Next() {
    // A low surrogate is at least 0xDC00, so 0 can stand for "none pending".
    if (low_ != 0) return std::exchange(low_, 0);
    if (pos_ >= s_.size()) return -1;
    auto [cp, len] = DecodeRune(s_, pos_);
    if (len == 0) {  // not reached for valid input; order such bytes by value
      cp = static_cast<unsigned char>(s_[pos_]);
      len = 1;
    }
    pos_ += len;
    if (cp < 0x10000) return static_cast<int32_t>(cp);
    // U+1F600 leaves 0xF600 here: its top bits 0x3D give the unit D83D now, and its low ten bits
    // 0x200 give DE00 on the next call.
    cp -= 0x10000;
    low_ = static_cast<int32_t>(0xDC00 + (cp & 0x3FF));
    return static_cast<int32_t>(0xD800 + (cp >> 10));
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  int32_t low_ = 0;
};

// ---- Decoding

class Decoder {
 public:
  // Keeps only a view, so the text must outlive Run(); the strings placed in the result are
  // copies.
  explicit Decoder(std::string_view in) : in_(in) {}

  // For {"a":[1]} the first round pushes the object and reads its key, the second pushes the list,
  // and the third reads 1. The inner loop then puts 1 into the list, pops the list at "]", puts it
  // under "a", pops the object at "}" and, with the stack empty, goes to Finish().
  Result<JsonValue> Run() {
    // Each round reads one value where one is expected: it opens a container
    // (and goes round again for its first element or member) or yields a
    // complete value, which is then placed into its container, closing every
    // container that it completes.
    for (;;) {
      JsonValue value;
      bool have = false;
      SkipSpace();
      if (AtEnd()) return Fail(EndError());
      const char c = in_[pos_];
      if (c == '[' || c == '{') {
        // The size is tested before the push, so exactly kMaxJsonDepth containers may be open at
        // once.
        if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) return Fail(Syntax("nesting too deep"));
        ++pos_;
        stack_.push_back(Frame{c == '[' ? JsonValue(JsonValue::List{}) : JsonValue(JsonValue::Object{}), {}});
        SkipSpace();
        if (AtEnd()) return Fail(EndError());
        // Only directly after the opening bracket may a container close without a value, which is
        // why the empty case is handled apart.
        if (in_[pos_] == (c == '[' ? ']' : '}')) {
          ++pos_;
          value = Pop();
          have = true;
        } else if (c == '{') {
          TV_RETURN_IF_ERROR(ReadKey());
        }
      } else if (c == ']' || c == '}') {
        // A closer where a value must stand, as after the comma in "[1,]" or after a key's colon.
        // An object's trailing comma fails in ReadKey() instead.
        return Fail(Errorf("unexpected JSON delimiter {}", Quote(std::string(1, c))));
      } else {
        TV_ASSIGN_OR_RETURN(value, Scalar());
        have = true;
      }
      // Place complete values and close the containers they finish.
      while (have) {
        if (stack_.empty()) return Finish(std::move(value));
        // Pop() ends the life of this reference, so each pass fetches it again from the stack.
        Frame& top = stack_.back();
        if (top.value.is_list()) {
          top.value.as_list().push_back(std::move(value));
        } else {
          // emplace would silently keep an older member of the same key, but ReadKey() has already
          // refused duplicates.
          top.value.as_object().emplace(std::move(top.key), std::move(value));
          top.key.clear();
        }
        // The loop goes on only if a closer below turns the finished container into the next value
        // to place; after a comma the outer loop reads the next one.
        have = false;
        SkipSpace();
        if (AtEnd()) return Fail(EndError());
        const char c = in_[pos_];
        const bool list = top.value.is_list();
        if (c == ',') {
          ++pos_;
          if (list) {
            SkipSpace();
            if (AtEnd()) return Fail(EndError());
          } else {
            TV_RETURN_IF_ERROR(ReadKey());
          }
        } else if (c == (list ? ']' : '}')) {
          ++pos_;
          value = Pop();
          have = true;
        } else {
          return Fail(Syntax(fmt::format("invalid character {} after {}", Quote(std::string(1, c)),
                                         list ? "array element" : "object member")));
        }
      }
    }
  }

 private:
  struct Frame {
    JsonValue value;  // the list or object being filled
    std::string key;  // the key of the member whose value comes next
  };

  bool AtEnd() const { return pos_ >= in_.size(); }

  void SkipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The stack must not be empty. The finished container is moved out before its frame goes, ready
  // to be placed in its parent.
  JsonValue Pop() {
    JsonValue v = std::move(stack_.back().value);
    stack_.pop_back();
    return v;
  }

  Error Syntax(std::string_view what) const { return Errorf("invalid JSON: {} at offset {}", what, pos_); }

  // The error for input that ends where more is needed.
  Error EndError() const {
    // The innermost open container names the error: input ending after {"a":[1 reports an
    // unterminated array, not an object.
    if (stack_.empty()) return Error("invalid JSON: unexpected end of input");
    return Error(stack_.back().value.is_list() ? "unterminated JSON array" : "unterminated JSON object");
  }

  // Reads `"key":` of the innermost object, leaving the position before its value.
  Status ReadKey() {
    // Must be called with an object on top of the stack; it serves both the first member and those
    // after a comma.
    SkipSpace();
    if (AtEnd()) return Fail(EndError());
    if (in_[pos_] != '"') return Fail("JSON object key is not a string");
    TV_ASSIGN_OR_RETURN(std::string key, String());
    Frame& top = stack_.back();
    if (top.value.as_object().contains(key)) return Fail(Errorf("duplicate JSON key {}", Quote(key)));
    SkipSpace();
    if (AtEnd()) return Fail(EndError());
    if (in_[pos_] != ':') return Fail(Syntax("expected ':' after object key"));
    ++pos_;
    top.key = std::move(key);
    return Ok();
  }

  Result<JsonValue> Scalar() {
    const char c = in_[pos_];
    if (c == '"') {
      TV_ASSIGN_OR_RETURN(std::string s, String());
      return JsonValue(std::move(s));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return NumberValue();
    for (std::string_view lit : {"true", "false", "null"}) {
      // Only the prefix is matched: "nullx" yields null here, and the "x" is refused by the check
      // on what follows a value.
      if (in_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        if (lit == "null") return JsonValue();
        return JsonValue(lit == "true");
      }
    }
    return Fail(Syntax(fmt::format("invalid character {} looking for a value", Quote(std::string(1, c)))));
  }

  // Checks the grammar but not the range, and keeps the spelling: "1e5" and "-0" stay as written
  // until they are encoded.
  Result<JsonValue> NumberValue() {
    const size_t start = pos_;
    const auto digit = [&] { return !AtEnd() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    if (in_[pos_] == '-') ++pos_;
    if (!digit()) return Fail(Syntax("invalid number"));
    // A leading zero ends the integer part, so in "[01]" the number is "0" and the "1" is then
    // refused as an invalid character after an array element.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!AtEnd() && in_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Fail(Syntax("invalid number"));
      while (digit()) ++pos_;
    }
    if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digit()) return Fail(Syntax("invalid number"));
      while (digit()) ++pos_;
    }
    return JsonValue::Number(std::string(in_.substr(start, pos_ - start)));
  }

  Result<uint32_t> Hex4() {
    // pos_ never exceeds the input's size, so this subtraction cannot wrap.
    if (in_.size() - pos_ < 4) return Fail(Syntax("invalid escape"));
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      // The position moves past each digit even when the escape turns out bad, so a caller that
      // wants to read it again must restore pos_ itself.
      const char c = in_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return Fail(Syntax("invalid escape"));
      }
    }
    return v;
  }

  // Reads a string token starting at its opening quote.
  Result<std::string> String() {
    ++pos_;
    std::string out;
    for (;;) {
      // Plain ASCII is gathered as a run and appended in one go; a quote, a backslash, a control
      // character or a non-ASCII byte ends the run.
      const size_t run = pos_;
      while (pos_ < in_.size()) {
        const unsigned char c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(in_.substr(run, pos_ - run));
      if (AtEnd()) return Fail(EndError());
      const unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Fail(Syntax("control character in string"));
      if (c >= 0x80) {
        auto [cp, len] = DecodeRune(in_, pos_);
        if (len == 0) {  // a byte that starts no valid sequence stands for U+FFFD
          AppendUTF8(out, kReplacement);
          // Just one byte is dropped, so what follows is still decoded: E2 41 gives U+FFFD and
          // then "A".
          ++pos_;
        } else {
          out.append(in_.substr(pos_, len));
          pos_ += len;
        }
        continue;
      }
      // A backslash escape.
      ++pos_;
      if (AtEnd()) return Fail(EndError());
      const char e = in_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          TV_ASSIGN_OR_RETURN(uint32_t u, Hex4());
          char32_t cp = u;
          if (u >= 0xD800 && u <= 0xDFFF) {
            // A surrogate names a character only as the first half of a
            // pair; alone it stands for U+FFFD, and an escape after it
            // that does not complete the pair is read on its own.
            cp = kReplacement;
            if (u <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
              const size_t after = pos_;
              pos_ += 2;
              auto low = Hex4();
              if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                cp = 0x10000 + ((u - 0xD800) << 10) + (*low - 0xDC00);
              } else {
                pos_ = after;
              }
            }
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          return Fail(Syntax("invalid escape"));
      }
    }
  }

  // Only white space may follow the top-level value. The error depends on whether the next
  // character could start another value: "1 2" has a trailing value, "1 ]" an invalid character.
  Result<JsonValue> Finish(JsonValue value) {
    SkipSpace();
    if (AtEnd()) return value;
    const char c = in_[pos_];
    if (c == '"' || c == '[' || c == '{' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
      return Fail("trailing JSON value");
    }
    return Fail(Syntax(fmt::format("invalid character {} after top-level value", Quote(std::string(1, c)))));
  }

  std::string_view in_;
  size_t pos_ = 0;
  // The open containers, outermost first. A container is attached to its parent only once it is
  // complete, so until then its frame is its sole holder.
  std::vector<Frame> stack_;
};

// ---- Encoding

Status AppendCanonical(std::string& out, const JsonValue& v, int depth) {
  // `depth` is the number of containers around v. A failure can leave a partial text in `out`,
  // which CanonicalJSON() discards.
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      out += "null";
      return Ok();
    case JsonValue::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return Ok();
    case JsonValue::Kind::kNumber: {
      const std::string& text = v.number_text();
      // The spelling decides, not the value: "1.0" and "1e3" are refused although both are whole
      // numbers.
      if (text.find_first_of(".eE") != std::string::npos) {
        return Fail("floating point values are not supported in TENV headers");
      }
      int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // JsonValue::Number() takes text unchecked, so the parse must succeed and consume all of it;
      // a value beyond int64_t shows up in ec.
      if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n > kMaxSafeInteger ||
          n < -kMaxSafeInteger) {
        return Fail("TENV JSON integer exceeds the safe range");
      }
      char buf[24];
      // Printing the parsed value rather than the text gives each integer one spelling: "-0"
      // becomes "0". The longest result, a sign and 16 digits, fits the buffer easily.
      auto res = std::to_chars(buf, buf + sizeof(buf), n);
      out.append(buf, res.ptr);
      return Ok();
    }
    case JsonValue::Kind::kString:
      return AppendJSONString(out, v.as_string());
    case JsonValue::Kind::kList: {
      // Depth starts at 0, so this admits the same nesting as the decoder, and it also bounds the
      // recursion for trees built in code.
      if (depth >= kMaxJsonDepth) return Fail("TENV JSON value is nested too deeply");
      out.push_back('[');
      bool first = true;
      for (const JsonValue& e : v.as_list()) {
        if (!first) out.push_back(',');
        first = false;
        TV_RETURN_IF_ERROR(AppendCanonical(out, e, depth + 1));
      }
      out.push_back(']');
      return Ok();
    }
    case JsonValue::Kind::kObject: {
      if (depth >= kMaxJsonDepth) return Fail("TENV JSON value is nested too deeply");
      std::vector<const JsonValue::Object::value_type*> members;
      members.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) {
        // Checked before the sort, because CompareUTF16() gives true UTF-16 order only for valid
        // UTF-8.
        if (!ValidUTF8(m.first)) return Fail("TENV JSON object key is not valid Unicode");
        members.push_back(&m);
      }
      // This differs from byte order: U+1F600 starts with the unit D83D and so sorts before
      // U+FF21, though its UTF-8 starts with F0, above EF.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return CompareUTF16(a->first, b->first) < 0; });
      out.push_back('{');
      bool first = true;
      for (const auto* m : members) {
        if (!first) out.push_back(',');
        first = false;
        TV_RETURN_IF_ERROR(AppendJSONString(out, m->first));
        out.push_back(':');
        TV_RETURN_IF_ERROR(AppendCanonical(out, m->second, depth + 1));
      }
      out.push_back('}');
      return Ok();
    }
  }
  return Fail("unsupported TENV JSON value");
}

}  // namespace

// ---- JsonValue

JsonValue JsonValue::Number(std::string text) {
  JsonValue v;
  v.v_ = NumberText{std::move(text)};
  return v;
}

// Accepts the full int64_t range; a value beyond the safe range fails only when it is encoded.
JsonValue JsonValue::Integer(int64_t n) { return Number(std::to_string(n)); }

JsonValue::~JsonValue() {
  // Children are moved onto a work list before anything is destroyed, so
  // every destructor that runs sees at most childless values below it.
  std::vector<JsonValue> pending;
  auto take = [&pending](JsonValue& v) {
    if (auto* list = std::get_if<List>(&v.v_)) {
      for (JsonValue& e : *list) {
        // Only containers need the list; scalars have nothing below them and die in the clear()
        // that follows.
        if (e.is_list() || e.is_object()) pending.push_back(std::move(e));
      }
      list->clear();
    } else if (auto* object = std::get_if<Object>(&v.v_)) {
      for (auto& [key, e] : *object) {
        if (e.is_list() || e.is_object()) pending.push_back(std::move(e));
      }
      object->clear();
    }
  };
  // For [[[]]] this moves the middle list to `pending`; the loop then takes the inner list out of
  // it before the middle one is destroyed. Destructor calls thus stay shallow however deep the
  // tree is.
  take(*this);
  while (!pending.empty()) {
    JsonValue v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

// Null means either that this is not an object or that the key is absent; a member holding JSON
// null gives a non-null pointer. The pointer refers into this object and must not outlive the
// member.
const JsonValue* JsonValue::Find(std::string_view key) const {
  const auto* object = std::get_if<Object>(&v_);
  if (object == nullptr) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &it->second;
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

// ---- Free functions

Result<JsonValue> DecodeJSON(std::string_view text) { return Decoder(text).Run(); }

Result<std::string> CanonicalJSON(const JsonValue& value) {
  std::string out;
  TV_RETURN_IF_ERROR(AppendCanonical(out, value, 0));
  return out;
}

Status AppendJSONString(std::string& out, std::string_view s) {
  // The whole string is checked before anything is appended, so a failure leaves `out` as it was.
  if (!ValidUTF8(s)) return Fail("TENV JSON string is not valid Unicode");
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return Ok();
}

// Compares unit by unit without building UTF-16 copies. For "a" and "ab" the second round has -1
// against "b", so the prefix comes first.
int CompareUTF16(std::string_view a, std::string_view b) {
  Utf16Units ua(a), ub(b);
  for (;;) {
    const int32_t x = ua.Next();
    const int32_t y = ub.Next();
    if (x != y) return x < y ? -1 : 1;  // the end (-1) sorts before every unit
    if (x < 0) return 0;
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    // ASCII bytes skip the decoder; the result would be the same without this shortcut.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t len = DecodeRune(s, pos).second;
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

}  // namespace tv::envelope
