// The JSON that the sealed-format commands print for a person: indented by
// two spaces per level, object keys in ascending byte order at every level,
// numbers exactly as their text in the source document, and strings safe to
// paste into HTML or a script: <, >, & as \u003c, \u003e, \u0026 and the
// separators U+2028, U+2029 as \u2028, \u2029.

#ifndef TOLVENAR_ENVELOPE_DISPLAY_JSON_H_
#define TOLVENAR_ENVELOPE_DISPLAY_JSON_H_

#include <string>

#include "envelope/canonical_json.h"

namespace tv::envelope {

// The display form of `value` followed by a line break. Quotes, backslashes
// and \b \f \n \r \t get their short escapes, other control characters
// \u00xx. Bytes that are not valid UTF-8 are written as \ufffd (the headers
// this prints have been decoded strictly, so they hold none).
std::string DisplayJSON(const JsonValue& value);

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_DISPLAY_JSON_H_
