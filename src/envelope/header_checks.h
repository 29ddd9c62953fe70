// Validators that the header and manifest checks of both sealed formats are
// built from, and the strict forms of Base64 and UUIDs that they accept.
//
// HeaderChecks words its messages with its format's name ("TENV" or
// "TWM1"); `name` arguments are the dotted path that the messages print
// ("header", "issuer", "content.asset_count", ...). Everything here is a pure
// function of its arguments.

#ifndef TOLVENAR_ENVELOPE_HEADER_CHECKS_H_
#define TOLVENAR_ENVELOPE_HEADER_CHECKS_H_

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "envelope/canonical_json.h"

namespace tv::envelope {

// The largest integer a header may hold: 2^53 - 1.
inline constexpr int64_t kMaxHeaderInteger = 9007199254740991;

using FieldNames = std::initializer_list<std::string_view>;

class HeaderChecks {
 public:
  explicit constexpr HeaderChecks(std::string_view format) : format_(format) {}

  // `object` must hold exactly the listed keys (none missing, none extra),
  // else "<F> %s fields do not match the v1 schema" with `name`.
  Status ExactFields(const JsonValue& object, std::string_view name, FieldNames fields) const;

  // The member `name` of `parent`, which must be an object ("<F> %s must be
  // an object"; a missing member is not an object) with exactly `fields`.
  Result<const JsonValue*> Object(const JsonValue& parent, std::string_view name, FieldNames fields) const;

  // A number without ".", "e" or "E" ("<F> %s must be a non-negative
  // integer"; also for a missing member, nullptr) whose value lies in
  // 0..2^53-1 ("<F> %s must be a safe non-negative integer").
  Result<int64_t> NonnegativeInteger(const JsonValue* value, std::string_view name) const;

  // The integer or text member `field` of the object under `section` of a
  // header that passed its validation (where these cannot fail; they give
  // 0 and "" otherwise).
  int64_t HeaderInteger(const JsonValue& header, std::string_view section, std::string_view field) const;
  std::string HeaderString(const JsonValue& header, std::string_view section, std::string_view field) const;

 private:
  std::string_view format_;
};

inline constexpr HeaderChecks kTenvChecks("TENV");

// The member `field` of the object `section` of `header`, or nullptr.
const JsonValue* SectionMember(const JsonValue& header, std::string_view section, std::string_view field);

// True when `v` is the string `want`; false for nullptr.
bool IsStringValue(const JsonValue* v, std::string_view want);

// The unsigned 32-bit little-endian integer at `p` (the sealed formats'
// length fields).
uint32_t LoadLE32(const char* p);

// Standard padded Base64 in its one canonical spelling (zero padding bits,
// no line breaks): the decoded bytes, or "invalid canonical base64". The
// empty text gives zero bytes.
Result<std::string> StrictBase64(std::string_view text);

using Uuid = std::array<uint8_t, 16>;

// The 16 bytes of a UUID written as 36 characters: hexadecimal digits of
// either case in groups of 8, 4, 4, 4 and 12 separated by '-'. Any version
// and variant; nothing else is accepted.
std::optional<Uuid> ParseUUID(std::string_view text);

// The canonical lower-case hyphenated text of a UUID.
std::string FormatUUID(const Uuid& uuid);

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_HEADER_CHECKS_H_
