/*
 * Judges and rewrites "/"-separated names by pure text work, without touching a file system. A
 * single splitter feeds the refusal test, the Windows storage test and the collision key, so these
 * agree on where a component begins and ends, while Clean runs its own loop because it must drop
 * and fold components. The two Windows-dependent functions return early for any other system name,
 * and they share one trimming rule for trailing dots and spaces.
 */
#include "safepath/safepath.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace tv::safepath {
namespace {

// ReservedDeviceName compares an upper-cased copy against these and first rejects bases over four
// bytes, so an entry must be upper case and at most four bytes long to match.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

constexpr std::string_view kWindowsForbidden = ":*?\"<>|";

bool IsWindows(std::string_view os) { return os == "windows"; }

// Calls fn for every piece of `path` between the "/" separators (an empty
// path is one empty piece); stops when fn returns false.
template <class Fn>
void ForEachComponent(std::string_view path, Fn&& fn) {
  // The piece is handed over before the end test, so a trailing separator still yields an empty
  // last piece: "a/" gives "a" and then "".
  for (;;) {
    size_t slash = path.find('/');
    if (!fn(path.substr(0, slash))) return;
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

std::string_view TrimTrailingDotsAndSpaces(std::string_view s) {
  size_t end = s.find_last_not_of(". ");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

}  // namespace

bool Unsafe(std::string_view path) {
  // Must come before the front() call below, which is undefined on an empty view.
  if (path.empty()) return true;
  if (path.find('\\') != std::string_view::npos) return true;
  if (path.find('\0') != std::string_view::npos) return true;
  if (path.front() == '/') return true;
  bool bad = false;
  // Each call overwrites the verdict, so the walk has to stop at the first bad component;
  // otherwise "../a" would end with the verdict of "a".
  ForEachComponent(path, [&](std::string_view c) {
    bad = c.empty() || c == "." || c == "..";
    return !bad;
  });
  return bad;
}

bool ReservedDeviceName(std::string_view component) {
  // The extension is cut before the spaces are trimmed, so "nul .tar.gz" becomes "nul " and then
  // "nul", which matches.
  std::string_view base = component.substr(0, component.find('.'));
  size_t end = base.find_last_not_of(' ');
  base = end == std::string_view::npos ? std::string_view() : base.substr(0, end + 1);
  // Every reserved name is four bytes or shorter and pure ASCII. No character
  // outside ASCII upper-cases to one of their letters or digits, so ASCII
  // upper-casing decides membership exactly as full Unicode upper-casing does.
  if (base.size() > 4) return false;
  std::string upper(base);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  for (std::string_view name : kReservedNames) {
    if (upper == name) return true;
  }
  return false;
}

std::string UnrepresentableOn(std::string_view os, std::string_view path) {
  if (!IsWindows(os)) return "";
  std::string reason;
  ForEachComponent(path, [&](std::string_view c) {
    // Tested first, so "CON " is reported for its trailing space and not as a device name.
    if (TrimTrailingDotsAndSpaces(c).size() != c.size()) {
      reason = fmt::format("Windows strips the trailing dot or space from path component {}", Quote(c));
    } else if (size_t at = c.find_first_of(kWindowsForbidden); at != std::string_view::npos) {
      reason = fmt::format("Windows cannot store {} in path component {}", Quote(c.substr(at, 1)), Quote(c));
    } else if (ReservedDeviceName(c)) {
      reason = fmt::format("path component {} is a Windows device name, not a file", Quote(c));
    }
    return reason.empty();
  });
  return reason;
}

std::string CollisionKeyOn(std::string_view os, std::string_view path) {
  if (!IsWindows(os)) return std::string(path);
  std::string key;
  key.reserve(path.size());
  bool first = true;
  ForEachComponent(path, [&](std::string_view c) {
    // A flag marks the first component because the key may still be empty after it: ".../a" trims
    // to "" and "a", giving "/a".
    if (!first) key.push_back('/');
    first = false;
    key.append(TrimTrailingDotsAndSpaces(c));
    return true;
  });
  return ToLowerASCII(key);
}

std::string Clean(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // Runs once more when pos equals the size, which covers an empty path and a trailing "/"; the
  // step past the last piece then ends the loop.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    // Only a real name is folded away; a kept ".." stays, so "../.." is unchanged.
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part != ".." || !absolute) {
      parts.push_back(part);
    }
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

}  // namespace tv::safepath
