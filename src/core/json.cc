#include "core/json.h"

#include <cmath>
#include <iterator>

namespace tv::json {
namespace {

using value_t = nlohmann::json::value_t;

// 2^53: below it every integer is exactly a double, and a double there is exactly the number
// that was written (above, 2^53 + 1 would already read as 2^53).
constexpr double kExactDoubleLimit = 9007199254740992.0;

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
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  unsigned char c = p[0];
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
      if (len == 0) return false;
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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

// An integral double that converts exactly, or a "not an integer"/"out of range" error.
Status ExactInteger(const nlohmann::json& j, const Path& p, std::string_view type, double& out) {
  double d = j.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d) return Fail(DecodeError(j, p, type, "not an integer"));
  if (std::fabs(d) >= kExactDoubleLimit) return Fail(DecodeError(j, p, type, "out of range"));
  out = d;
  return Ok();
}

}  // namespace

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

Error DecodeError(const nlohmann::json& value, const Path& path, std::string_view type,
                  std::string_view detail) {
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

Result<Raw> Raw::Parse(std::string_view text) {
  TV_ASSIGN_OR_RETURN(nlohmann::json value, json::Parse(text));
  return FromValue(value);
}

Result<Raw> Raw::FromValue(const nlohmann::json& value) {
  internal::Writer w(-1);
  Path root;
  w.Value(value, root);
  TV_ASSIGN_OR_RETURN(std::string text, std::move(w).Finish());
  return Raw(std::move(text));
}

Result<nlohmann::json> Parse(std::string_view text) {
  if (!WithinDepth(text)) return Fail("json: exceeded max depth");
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own text quotes the input it read; only the offset is kept.
    if (e.byte > text.size()) return Fail("json: unexpected end of JSON input");
    return Fail(Errorf("json: syntax error at byte {}", e.byte));
  } catch (const nlohmann::json::exception&) {
    return Fail("json: number out of range");
  }
}

Result<std::string> Dump(const nlohmann::json& value, int indent) {
  internal::Writer w(indent);
  Path root;
  w.Value(value, root);
  return std::move(w).Finish();
}

namespace internal {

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

Status ReadSigned(const nlohmann::json& j, int64_t& out, int64_t min, int64_t max, int bits,
                  const Path& p) {
  std::string type = fmt::format("int{}", bits);
  int64_t v = 0;
  switch (j.type()) {
    case value_t::number_integer:
      v = j.get<int64_t>();
      break;
    case value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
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

Status ReadRaw(const nlohmann::json& j, Raw& out, const Path& p) {
  Writer w(-1);
  w.Value(j, p);
  TV_ASSIGN_OR_RETURN(std::string text, std::move(w).Finish());
  out = RawAccess::Make(std::move(text));
  return Ok();
}

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key) {
  const auto& members = object.get_ref<const nlohmann::json::object_t&>();
  if (auto it = members.find(key); it != members.end()) return &it->second;
  for (const auto& [name, value] : members) {
    if (EqualFoldAscii(name, key)) return &value;
  }
  return nullptr;
}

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
  out_.append(first_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::Fail(const Path& p, std::string_view what) {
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

void Writer::Key(std::string_view key, const Path& p) {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  Newline();
  if (!AppendQuoted(out_, key)) Fail(p, "invalid UTF-8 in key");
  out_ += ':';
  if (indent_ >= 0) out_ += ' ';
  after_key_ = true;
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

void Writer::RawValue(const Raw& v, const Path& p) {
  if (v.empty()) {
    Null();
  } else if (indent_ < 0) {
    Prefix();
    out_ += v.text();
  } else {
    // Re-indent along with the rest; the text is valid JSON by construction.
    Value(nlohmann::json::parse(v.text(), nullptr, /*allow_exceptions=*/false), p);
  }
}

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
  if (err_) return ::tv::Fail(*err_);
  return std::move(out_);
}

}  // namespace internal
}  // namespace tv::json
