// Byte encodings: Base64, hexadecimal, URL escaping, and random UUIDs.

#ifndef TOLVENAR_CORE_ENCODING_H_
#define TOLVENAR_CORE_ENCODING_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tv {

// Standard Base64 (RFC 4648 alphabet with '+' and '/') with '=' padding.
std::string Base64Encode(std::string_view data);
// Decodes standard padded Base64. Refused: a byte outside the alphabet
// (line breaks included), missing or misplaced padding, a length that is not
// a multiple of four, anything after the padding. Unused bits of the last
// character need not be zero; a caller that needs the one canonical spelling
// compares Base64Encode(decoded) with the text. The error reads "illegal
// base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// URL-safe Base64 (RFC 4648 section 5: '-' and '_') without padding.
std::string Base64URLEncode(std::string_view data);
// Decodes URL-safe Base64 without padding; '=' and bytes outside the alphabet
// are refused, as is a text whose length leaves one character over.
Result<std::string> Base64URLDecode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view data);
// Decodes hexadecimal in either case; an odd length or a non-hex byte is an
// error ("invalid hex byte U+0067 'g'", "odd length hex string").
Result<std::string> HexDecode(std::string_view text);

// A random (version 4, RFC 4122 variant) UUID in canonical lower-case form,
// "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx", from the operating system's secure
// random source (drawn in blocks per thread; a forked child never repeats
// its parent's ids). The process aborts if that source is unavailable rather
// than hand out a guessable id.
std::string NewUUID();
// NewUUID appended to `out`, for a caller that makes many.
void AppendNewUUID(std::string& out);

// True when `text` is a UUID in canonical form: 36 characters, groups of 8,
// 4, 4, 4 and 12 lower-case hexadecimal digits separated by '-'. Any version
// and variant pass; upper case, braces, prefixes and white space do not.
bool IsUUID(std::string_view text);

// Escapes `segment` for use as one path segment: ASCII letters, digits and
// - _ . ~ $ & + = : @ stay; every other byte (including '/', '?', '#', ';',
// ',' and ' ') becomes %XX with upper-case hex digits.
std::string PathEscape(std::string_view segment);

// Form encoding for a query key or value: ASCII letters, digits and - _ . ~
// stay, ' ' becomes '+', every other byte becomes %XX.
std::string QueryEscape(std::string_view s);

// The inverse of PathEscape: every %XX is decoded ('+' stays '+'). A '%' not
// followed by two hex digits is an error: `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);

// The inverse of QueryEscape: %XX is decoded and '+' becomes ' '.
Result<std::string> QueryUnescape(std::string_view s);

// "k1=v1&k2=v2": the pairs sorted by key (byte order; pairs with equal keys
// keep their order), keys and values form-encoded. No pairs give "".
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace tv

#endif  // TOLVENAR_CORE_ENCODING_H_
