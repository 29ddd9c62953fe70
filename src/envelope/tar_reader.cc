/*
 * Walks a tar archive block by block over a byte stream and hands out one member at a time. Next
 * first skips what the caller left unread, then gathers extension headers until a real member
 * arrives and folds them into its TarHeader. It sets remaining_, which Read counts down, and
 * padding_; SkipRest uses both to bring the stream to the next header block. Both public calls
 * draw on the same stream, so nothing else may read from it in between.
 */
#include "envelope/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

namespace tv::envelope {
namespace {

constexpr size_t kBlock = 512;
// Largest pax extended header or GNU long name accepted.
constexpr int64_t kMaxSpecial = 1 << 20;

Error InvalidHeader() { return Error("tar: invalid header"); }
Error UnexpectedEnd() { return Error("tar: unexpected end of archive"); }

// The text of a NUL-padded field: up to its first NUL.
std::string CString(const char* p, size_t n) {
  const void* nul = std::memchr(p, 0, n);
  return std::string(p, nul == nullptr ? n : static_cast<const char*>(nul) - p);
}

// A numeric field: octal text between spaces and NULs, or, with the high bit
// of the first byte set, a big-endian two's-complement number (GNU base-256).
std::optional<int64_t> Numeric(const char* p, size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  if (b[0] & 0x80) {
    // The first byte holds the sign (bit 6) and carries into the value.
    const bool negative = b[0] & 0x40;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      // A negative number is gathered inverted and turned back at the end: a field of all 0xFF
      // bytes gives v = 0 and the result -1.
      unsigned char c = negative ? static_cast<unsigned char>(~b[i]) : b[i];
      if (i == 0) c &= 0x7F;
      if (v >> 56 != 0) return std::nullopt;
      v = v << 8 | c;
    }
    if (v >> 63 != 0) return std::nullopt;
    return negative ? -static_cast<int64_t>(v) - 1 : static_cast<int64_t>(v);
  }
  std::string_view s(p, n);
  const auto pad = [](char c) { return c == ' ' || c == '\0'; };
  while (!s.empty() && pad(s.front())) s.remove_prefix(1);
  while (!s.empty() && pad(s.back())) s.remove_suffix(1);
  uint64_t v = 0;
  for (char c : s) {
    // Below 2^60 the shift by 3 stays under 2^63. A field of padding alone skips the loop and
    // reads as 0.
    if (c < '0' || c > '7' || v >> 60 != 0) return std::nullopt;
    v = v << 3 | static_cast<uint64_t>(c - '0');
  }
  if (v >> 63 != 0) return std::nullopt;
  return static_cast<int64_t>(v);
}

bool ChecksumMatches(const char* block) {
  auto stored = Numeric(block + 148, 8);
  if (!stored) return false;
  // The checksum field counts as eight spaces. Both sums are kept because some tar programs add
  // the bytes as signed; the sums differ only when a byte is 0x80 or above.
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool field = i >= 148 && i < 156;
    unsigned_sum += field ? ' ' : static_cast<unsigned char>(block[i]);
    signed_sum += field ? ' ' : static_cast<signed char>(block[i]);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

bool Zero(const char* block) {
  return std::all_of(block, block + kBlock, [](char c) { return c == 0; });
}

// Records "<length> <key>=<value>\n" of a pax extended header, added to `out`.
Status ParsePax(std::string_view data, std::map<std::string, std::string>& out) {
  while (!data.empty()) {
    const size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return Fail(InvalidHeader());
    uint64_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9') return Fail(InvalidHeader());
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    // The length counts the whole record, its own digits, the space and the line break included:
    // "12 path=a.b\n" gives len 12, sp 2 and a rec of 9 bytes. A len of at least sp + 2 keeps
    // rec.back() below valid.
    if (len <= sp + 1 || len > data.size()) return Fail(InvalidHeader());
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    data.remove_prefix(len);
    if (rec.back() != '\n') return Fail(InvalidHeader());
    rec.remove_suffix(1);
    const size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return Fail(InvalidHeader());
    std::string key(rec.substr(0, eq));
    std::string value(rec.substr(eq + 1));
    if ((key == "path" || key == "linkpath") && value.find('\0') != std::string::npos) {
      return Fail(InvalidHeader());
    }
    out[std::move(key)] = std::move(value);
  }
  return Ok();
}

bool HeaderOnly(char type) {
  return type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
}

}  // namespace

Status TarReader::ReadBlock(char* block, bool* end) {
  auto st = ReadExactly(in_, std::span<char>(block, kBlock));
  if (st) return Ok();
  // Only a stream that ends before the block's first byte is a possible end; a block cut short
  // falls to the error below. `*end` is left alone otherwise, so callers set it to false first.
  if (st.error() == ErrEOF() && end != nullptr) {
    *end = true;
    return Ok();
  }
  if (st.error() == ErrEOF() || st.error() == ErrUnexpectedEOF()) return Fail(UnexpectedEnd());
  return Fail(st.error());
}

Status TarReader::SkipRest() {
  // A 700-byte member with 100 bytes read leaves 600 of data and 324 of padding, so 924 are
  // skipped.
  const int64_t n = remaining_ + padding_;
  remaining_ = padding_ = 0;
  if (n == 0) return Ok();
  auto st = Skip(in_, static_cast<uint64_t>(n));
  if (!st) return Fail(st.error() == ErrUnexpectedEOF() ? UnexpectedEnd() : st.error());
  return Ok();
}

Result<std::string> TarReader::ReadSpecial(int64_t size) {
  if (size > kMaxSpecial) return Fail("tar: extended header too large");
  std::string data(static_cast<size_t>(size), '\0');
  auto st = ReadExactly(in_, data);
  if (!st) {
    return Fail(st.error() == ErrEOF() || st.error() == ErrUnexpectedEOF() ? UnexpectedEnd() : st.error());
  }
  const int64_t pad = (kBlock - size % kBlock) % kBlock;
  if (auto sk = Skip(in_, static_cast<uint64_t>(pad)); !sk) {
    return Fail(sk.error() == ErrUnexpectedEOF() ? UnexpectedEnd() : sk.error());
  }
  return data;
}

Result<std::optional<TarHeader>> TarReader::Next() {
  if (done_) return std::nullopt;
  TV_RETURN_IF_ERROR(SkipRest());
  std::map<std::string, std::string> pax;
  std::optional<std::string> long_name, long_link;
  char block[kBlock];
  for (;;) {
    bool end = false;
    TV_RETURN_IF_ERROR(ReadBlock(block, &end));
    if (end) {
      // An extension header must be followed by its member, so one left pending here means that
      // the archive was cut off.
      if (!pax.empty() || long_name || long_link) return Fail(UnexpectedEnd());
      done_ = true;
      return std::nullopt;
    }
    // Tested before the checksum, which an all-zero block fails: its stored value is 0, while the
    // sum is 256 from the field's eight spaces.
    if (Zero(block)) {
      bool end2 = false;
      TV_RETURN_IF_ERROR(ReadBlock(block, &end2));
      if (!end2 && !Zero(block)) return Fail(InvalidHeader());
      if (!pax.empty() || long_name || long_link) return Fail(UnexpectedEnd());
      done_ = true;
      return std::nullopt;
    }
    if (!ChecksumMatches(block)) return Fail(InvalidHeader());
    const auto size = Numeric(block + 124, 12);
    if (!size || *size < 0) return Fail(InvalidHeader());
    const char type = block[156];
    if (type == 'x' || type == 'X') {
      TV_ASSIGN_OR_RETURN(std::string data, ReadSpecial(*size));
      TV_RETURN_IF_ERROR(ParsePax(data, pax));
      continue;
    }
    if (type == 'L' || type == 'K') {
      TV_ASSIGN_OR_RETURN(std::string data, ReadSpecial(*size));
      (type == 'L' ? long_name : long_link) = CString(data.data(), data.size());
      continue;
    }

    TarHeader h;
    h.type = type;
    h.size = *size;
    h.name = CString(block, 100);
    h.linkname = CString(block + 157, 100);
    const std::string_view magic(block + 257, 6), version(block + 263, 2);
    // GNU headers carry another magic and use the prefix bytes for other fields, so the prefix is
    // read only for this exact magic and version.
    if (magic == std::string_view("ustar\0", 6) && version == "00") {
      const std::string prefix = CString(block + 345, 155);
      if (!prefix.empty()) h.name = prefix + "/" + h.name;
    }
    // Rising precedence: header field, then GNU long name, then the pax record, which the loop
    // below assigns last.
    if (long_name) h.name = *long_name;
    if (long_link) h.linkname = *long_link;
    for (const auto& [key, value] : pax) {
      if (key.starts_with("GNU.sparse.")) return Fail("tar: sparse files are not supported");
      if (key == "path") {
        h.name = value;
      } else if (key == "linkpath") {
        h.linkname = value;
      } else if (key == "size") {
        int64_t n = 0;
        // Eighteen digits stay below 10^18, which fits int64_t.
        if (value.empty() || value.size() > 18) return Fail(InvalidHeader());
        for (char c : value) {
          if (c < '0' || c > '9') return Fail(InvalidHeader());
          n = n * 10 + (c - '0');
        }
        h.size = n;
      }
    }
    // A link or directory may state a size, but no data is taken to follow it; h.size still shows
    // the stated number.
    const int64_t data = HeaderOnly(type) ? 0 : h.size;
    remaining_ = data;
    padding_ = (kBlock - data % kBlock) % kBlock;
    return h;
  }
}

Result<size_t> TarReader::Read(std::span<char> buf) {
  if (remaining_ == 0 || buf.empty()) return 0;
  const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
  TV_ASSIGN_OR_RETURN(size_t n, in_.Read(buf.first(want)));
  // The stream ended with data still owed; returning 0 would look like the end of the member.
  if (n == 0) return Fail(UnexpectedEnd());
  remaining_ -= static_cast<int64_t>(n);
  return n;
}

}  // namespace tv::envelope
