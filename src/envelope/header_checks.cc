/*
 * Checks the parts of a decoded header and reads single values out of them. Object finds a member
 * and has ExactFields compare its keys; HeaderInteger goes through NonnegativeInteger, so it reads
 * numbers by the same rule. Validators report a failure as an error worded with format_, whereas
 * the lookups fall back to nullptr, 0 or an empty string. The remaining functions convert
 * little-endian integers, Base64 and UUIDs and need no header.
 */
#include "envelope/header_checks.h"

#include <charconv>

#include "core/encoding.h"

namespace tv::envelope {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Status HeaderChecks::ExactFields(const JsonValue& object, std::string_view name, FieldNames fields) const {
  // Equal counts plus every listed name found leave no room for an extra key, provided that fields
  // names no key twice. Keys a, c against a, b have the right count but fail on b.
  bool match = object.is_object() && object.as_object().size() == fields.size();
  for (std::string_view f : fields) {
    if (!match) break;
    match = object.Find(f) != nullptr;
  }
  if (!match) return Fail(Errorf("{} {} fields do not match the v1 schema", format_, name));
  return Ok();
}

Result<const JsonValue*> HeaderChecks::Object(const JsonValue& parent, std::string_view name, FieldNames fields) const {
  const JsonValue* child = parent.Find(name);
  if (child == nullptr || !child->is_object()) return Fail(Errorf("{} {} must be an object", format_, name));
  TV_RETURN_IF_ERROR(ExactFields(*child, name, fields));
  // The pointer leads into parent, so it must not outlive that value.
  return child;
}

Result<int64_t> HeaderChecks::NonnegativeInteger(const JsonValue* value, std::string_view name) const {
  if (value == nullptr || !value->is_number() || value->number_text().find_first_of(".eE") != std::string::npos) {
    return Fail(Errorf("{} {} must be a non-negative integer", format_, name));
  }
  const std::string& text = value->number_text();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use, so end shows leftovers as in "12x", and
  // ec reports values beyond int64_t. "-1" parses and fails on n < 0; "-0" is accepted as 0.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0 || n > kMaxHeaderInteger) {
    return Fail(Errorf("{} {} must be a safe non-negative integer", format_, name));
  }
  return n;
}

int64_t HeaderChecks::HeaderInteger(const JsonValue& header, std::string_view section, std::string_view field) const {
  const JsonValue* object = header.Find(section);
  const JsonValue* member = object == nullptr ? nullptr : object->Find(field);
  auto n = NonnegativeInteger(member, fmt::format("{}.{}", section, field));
  return n ? *n : 0;
}

std::string HeaderChecks::HeaderString(const JsonValue& header, std::string_view section,
                                       std::string_view field) const {
  const JsonValue* object = header.Find(section);
  const JsonValue* member = object == nullptr ? nullptr : object->Find(field);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

const JsonValue* SectionMember(const JsonValue& header, std::string_view section, std::string_view field) {
  const JsonValue* object = header.Find(section);
  return object == nullptr ? nullptr : object->Find(field);
}

bool IsStringValue(const JsonValue* v, std::string_view want) {
  return v != nullptr && v->is_string() && v->as_string() == want;
}

uint32_t LoadLE32(const char* p) {
  uint32_t v = 0;
  // Goes from the highest byte down: 01 02 00 00 gives 2 after three steps, then 2 * 256 + 1 =
  // 513. Four bytes must be readable at p.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

Result<std::string> StrictBase64(std::string_view text) {
  auto decoded = Base64Decode(text);
  // Encoding again exposes second spellings: "QR==" stands for the same byte as "QQ==" but has a
  // padding bit set, so it cannot equal its re-encoding.
  if (!decoded || Base64Encode(*decoded) != text) return Fail("invalid canonical base64");
  return std::move(*decoded);
}

std::optional<Uuid> ParseUUID(std::string_view text) {
  // The fixed length keeps text[i + 1] in range below: the last pair starts at 34.
  if (text.size() != 36) return std::nullopt;
  Uuid out{};
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string FormatUUID(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 0xF]);
  }
  return out;
}

}  // namespace tv::envelope
