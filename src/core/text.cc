/*
 * Decodes, classifies, escapes, trims, folds and splits UTF-8 text. The code-point functions share
 * one strict decoder that turns a malformed sequence into a single invalid byte, so their loops
 * always advance and no input is rejected. Quoting builds on the decoder and the printable test,
 * and the two display helpers build on quoting. The ASCII helpers, splitting and joining work on
 * bytes alone.
 */
#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tv {
namespace {

// Lies above U+10FFFF, so no decoded value can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Rune {
  char32_t value;  // kInvalid when the bytes are not valid UTF-8
  size_t width;    // 1 for an invalid byte
};

// Decodes the UTF-8 sequence at s[i]. Overlong forms, surrogates and values
// above U+10FFFF are invalid; an invalid sequence consumes one byte.
Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  // Bounds for the second byte only; the lead bytes E0, ED, F0 and F4 narrow them. E0 80 80 would
  // be an overlong form, ED A0 80 a surrogate, and F4 90 80 80 a value past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  // Must come before b(1), which would otherwise read past the end of a truncated sequence.
  if (s.size() - i < n) return {kInvalid, 1};
  if (b(1) < lo || b(1) > hi) return {kInvalid, 1};
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
  // For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
  char32_t r = c0 & (0x7F >> n);
  r = (r << 6) | (b(1) & 0x3F);
  for (size_t k = 2; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {kInvalid, 1};
    r = (r << 6) | (b(k) & 0x3F);
  }
  return {r, n};
}

// Decodes the UTF-8 sequence that ends just before s[end]; {kInvalid, 1} when
// the last byte does not end a valid sequence.
Rune DecodeLastRune(std::string_view s, size_t end) {
  // Needs end to be at least 1. From there it steps back over at most three continuation bytes to
  // find a lead byte.
  size_t start = end - 1;
  size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = DecodeRune(s, start);
  // The width check catches stray continuation bytes: for 41 80 the scan stops at 41, which
  // decodes with width 1 and ends before the 80.
  if (r.value == kInvalid || start + r.width != end) return {kInvalid, 1};
  return r;
}

struct Range {
  char32_t lo, hi;
};

// Code points above U+007F that are not printable: control and format
// characters, separators other than the ASCII space, private use, and
// unassigned planes 4 to 13. Sorted and disjoint.
constexpr Range kNonPrint[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},    {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops short of U+200B, the zero width space, which is therefore not trimmed.
      return r >= 0x2000 && r <= 0x200A;
  }
}

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, high ones first and padded with zeros: 0xA with 2 digits gives
// "0a".
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

}  // namespace

// Each invalid byte counts as one: 61 FF C3 A9 gives 3.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    Rune r = DecodeRune(s, i);
    i += r.value == kInvalid ? 1 : r.width;
  }
  return n;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  // Finds the first range that starts past r, so only the one before it can contain r. The search
  // relies on the table staying sorted and disjoint. U+00AD lands on its own range and is refused,
  // while U+00AE lies past that range's end and is printable.
  auto it = std::upper_bound(std::begin(kNonPrint), std::end(kNonPrint), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  return it == std::begin(kNonPrint) || r > std::prev(it)->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII other than the two escaped characters goes over as a run.
    size_t plain = i;
    while (plain < s.size() && IsPlainQuotable(s[plain])) ++plain;
    out.append(s.substr(i, plain - i));
    i = plain;
    if (i == s.size()) break;
    Rune r = DecodeRune(s, i);
    if (r.value == kInvalid) {
      out += "\\x";
      // Writes the raw byte, so FF becomes \xff. This cannot be confused with the \x form of an
      // ASCII control below, whose value is under 0x80.
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrintRune(c)) {
      out.append(s.substr(i, r.width));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x80) {
            out += "\\x";
            AppendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            AppendHex(out, c, 4);
          } else {
            out += "\\U";
            AppendHex(out, c, 8);
          }
      }
    }
    i += r.width;
  }
  out += '"';
  return out;
}

std::string Shown(std::string_view s) {
  std::string quoted = Quote(s);
  // Every escape is longer than what it stands for.
  if (quoted.size() == s.size() + 2) return std::string(s);
  return quoted;
}

// Unlike Quote, leaves quotation marks and backslashes as they are, so a newline and a literal
// backslash followed by n come out the same.
std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t plain = i;
    while (plain < s.size() && static_cast<unsigned char>(s[plain]) >= 0x20 && s[plain] != 0x7F &&
           static_cast<unsigned char>(s[plain]) < 0x80) {
      ++plain;
    }
    out.append(s.substr(i, plain - i));
    i = plain;
    if (i == s.size()) break;
    Rune r = DecodeRune(s, i);
    const size_t width = r.value == kInvalid ? 1 : r.width;
    if (r.value != kInvalid && IsPrintRune(r.value)) {
      out.append(s.substr(i, width));
    } else {
      std::string quoted = Quote(s.substr(i, width));
      // Drops the quotes that Quote puts around the escape.
      out.append(quoted, 1, quoted.size() - 2);
    }
    i += width;
  }
  return out;
}

// The result is a view into the storage of s and must not outlive it. An invalid byte stops the
// trimming on either side.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Rune r = DecodeRune(s, begin);
    if (r.value == kInvalid || !IsSpaceRune(r.value)) break;
    begin += r.width;
  }
  size_t end = s.size();
  // Stopping at begin keeps DecodeLastRune from being called with an end of 0, and makes text of
  // spaces alone come out empty.
  while (end > begin) {
    Rune r = DecodeLastRune(s, end);
    if (r.value == kInvalid || !IsSpaceRune(r.value)) break;
    end -= r.width;
  }
  return s.substr(begin, end - begin);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// A run of code points that fold alike: first, first + step, ... up to last
// fold to themselves plus delta.
struct FoldRun {
  char32_t first, last;
  int32_t delta;
  uint8_t step;  // 1, or 2 where upper and lower case alternate
};

constexpr FoldRun kFoldRuns[] = {
#include "core/case_fold_table.inc"
};

// The simple case folding of `c`: itself where it has none.
char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // The search needs the runs sorted by their first code point and not overlapping.
  auto it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                             [](char32_t v, const FoldRun& run) { return v < run.first; });
  if (it == std::begin(kFoldRuns)) return c;
  const FoldRun& run = *std::prev(it);
  // With step 2, the code points in between are not part of the run: for a run starting at 0x100
  // with delta 1, 0x100 folds to 0x101, while 0x101 has an odd offset and stays.
  if (c > run.last || (c - run.first) % run.step != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + run.delta);
}

}  // namespace

// Two strings get the same key exactly when their code points fold alike one by one. An invalid
// byte FF becomes 0x1100FF, so it matches only another FF.
std::u32string CaseKey(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    // An invalid byte stands for itself, apart from every code point.
    out.push_back(r.value == kInvalid ? 0x110000 + static_cast<unsigned char>(s[i]) : SimpleFold(r.value));
    i += r.width;
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator would be found at every start without moving it, and the loop below would
  // never end.
  if (sep.empty()) {
    parts.emplace_back(s);
    return parts;
  }
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + sep.size()) {
    parts.emplace_back(s.substr(start, pos - start));
  }
  // Whatever follows the last separator is a part even when empty: "a,,b" gives "a", "" and "b",
  // "a," gives "a" and "", and empty input gives one empty part.
  parts.emplace_back(s.substr(start));
  return parts;
}

// Undoes Split when given the same separator.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace tv
