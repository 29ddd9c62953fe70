// Small text helpers shared by every layer: quoting for messages, white-space
// trimming, ASCII case handling, splitting and joining.

#ifndef TOLVENAR_CORE_TEXT_H_
#define TOLVENAR_CORE_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace tv {

// `s` in double quotes, safe to print in a message or a log line: `"` and `\`
// are escaped with a backslash; \a \b \f \n \r \t \v stand for their control
// characters; other control bytes and every byte that is not part of valid
// UTF-8 become \xNN; valid printable characters are kept as they are; valid
// but non-printable characters (format characters, spaces other than ' ',
// private-use and non-characters) become \uNNNN or \UNNNNNNNN. Hex digits are
// lower case. Unassigned code points inside assigned planes count as
// printable.
std::string Quote(std::string_view s);

// `s` as it stands when Quote() would escape none of its bytes, else
// Quote(s): for a name from elsewhere in a line meant for a terminal, which
// so never carries a control character there, while a plain name stays as
// it is.
std::string Shown(std::string_view s);

// `s` with every byte or character that Quote() would escape written as
// Quote() writes it, except '"' and '\\', which stay as they are; no quotes
// are added. For whole messages meant for a terminal.
std::string EscapeControls(std::string_view s);

// True when the code point would be kept as it is by Quote().
bool IsPrintRune(char32_t r);

// Printable ASCII other than '"' and '\\': a byte that Quote() and a JSON
// string both keep as it is.
inline bool IsPlainQuotable(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// `s` without leading and trailing white space: ASCII space, \t \n \v \f \r,
// and the Unicode space characters (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). The result views `s`.
std::string_view TrimSpace(std::string_view s);

// The number of characters (code points) in `s`; each byte that is not
// part of valid UTF-8 counts as one.
size_t RuneCount(std::string_view s);

// `s` with A-Z mapped to a-z; every other byte is unchanged.
std::string ToLowerASCII(std::string_view s);

// True when `a` and `b` are equal after mapping A-Z to a-z.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// A key under which names that differ only in letter case are equal: each
// character is mapped by the simple case folding of Unicode 14.0.0
// (CaseFolding.txt, status C and S, every plane): final sigma becomes
// sigma, long s 's', the Kelvin sign U+212A 'k'; the Turkic dotless 'ı' and
// dotted 'İ' fold to themselves, and nothing folds to more than one
// character ('ß' is not "ss"). This folds every pair of characters that the
// up-case tables of exFAT and NTFS take for one, and some that they keep
// apart (characters outside the Basic Multilingual Plane, the Kelvin sign
// and 'k', Cherokee). Every byte that is not part of valid UTF-8 stands for
// itself, apart from every character. A hint for names that a file system
// may take for one, not what any of them folds.
std::u32string CaseKey(std::string_view s);

// The pieces of `s` between the occurrences of `sep`: Split("a,,b", ",") is
// {"a", "", "b"}; Split("", ",") is {""}; an empty `sep` gives {s}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The parts with `sep` between each two.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace tv

#endif  // TOLVENAR_CORE_TEXT_H_
