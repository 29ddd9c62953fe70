// The JSON that the sealed-format commands print for a person.

#ifndef TOLVENAR_ENVELOPE_INDENTED_JSON_H_
#define TOLVENAR_ENVELOPE_INDENTED_JSON_H_

#include <string>

#include "core/error.h"
#include "envelope/canonical_json.h"

namespace tv::envelope {

// `value` indented by two spaces per level with no prefix, object keys in
// ascending byte order at every level, numbers exactly as their text,
// "<", ">" and "&" in strings as \u003c, \u003e and \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, other control characters as \n, \r, \t or
// \u00xx; empty lists and objects as "[]" and "{}". No final line break.
// Fails on text that is not valid UTF-8 ("JSON string is not valid UTF-8")
// and on nesting deeper than kMaxJsonDepth.
Result<std::string> IndentedJSON(const JsonValue& value);

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_INDENTED_JSON_H_
