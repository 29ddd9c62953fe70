/*
 * Converts bytes to and from Base64, hex and URL escapes, and makes and checks UUIDs. The public
 * functions are mostly thin choices over shared workers that take the alphabet, padding or space
 * rule as arguments. Decoders return a Result whose error describes the bad input, while encoders
 * accept any bytes. The only state is the per-thread RandomPool behind the UUIDs, and without a
 * source of randomness they abort the process.
 */
#include "core/encoding.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/rand.h>

#include "core/text.h"

namespace tv {
namespace {

// A digit's position is its 6-bit value. The two alphabets differ only in the last two places, 62
// and 63.
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

using DecodeTable = std::array<int8_t, 256>;

// Inverts an alphabet at compile time: the digit's byte gives its value 0 to 63, every other byte
// gives -1, '=' included.
constexpr DecodeTable MakeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kURLTable = MakeTable(kURLAlphabet);

std::string EncodeBase64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 6 / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char matters: a negative char would sign-extend and overwrite the
  // neighbouring bytes in `v`.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, read out as four 6-bit digits from the top: "Man" is 0x4D616E,
    // digits 19, 22, 5, 46, so "TWFu".
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 0x3F];
  }
  const size_t rest = data.size() - i;
  // One byte left gives two digits, two bytes give three, with the missing bits zero. "M" becomes
  // "TQ", plus "==" when padding.
  if (rest > 0) {
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    if (rest == 2) out += alphabet[(v >> 6) & 0x3F];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

Error Base64Error(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

// Reads groups of four digits; only the last may be shorter. Whitespace and line breaks are not
// skipped but fail like any other foreign byte.
Result<std::string> DecodeBase64(std::string_view text, const DecodeTable& table, bool pad) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t start = i;
    uint32_t acc = 0;
    int j = 0;
    // Only the padded form stops at '='. In the unpadded form it reaches the table and fails as an
    // illegal byte.
    for (; j < 4 && i < n && !(pad && text[i] == '='); ++j, ++i) {
      const int v = table[static_cast<unsigned char>(text[i])];
      if (v < 0) return Fail(Base64Error(i));
      acc = acc << 6 | static_cast<uint32_t>(v);
    }
    if (j == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      continue;
    }
    // A short last group: the end of the text, or padding.
    if (i == n) {
      // A single digit carries 6 bits, too few for a byte, and the padded form may not end without
      // its '='. "TQ" thus fails at byte 0 when padded but decodes to "M" when not.
      if (j == 1 || pad) return Fail(Base64Error(start));
    } else {
      if (j < 2) return Fail(Base64Error(i));
      // Two digits need "==", three need "=". "TQ=" is too short and fails at its end, byte 3.
      const size_t pads = static_cast<size_t>(4 - j);
      if (n - i < pads) return Fail(Base64Error(n));
      if (text.substr(i, pads) != std::string_view("==", pads)) return Fail(Base64Error(i));
      i += pads;
      // Padding has to end the text: "TQ==TQ==" fails at byte 4.
      if (i < n) return Fail(Base64Error(i));
    }
    // Moves a short group to where a full one would sit: by 12 bits for two digits, 6 for three.
    // Leftover low bits are ignored, so "TR==" decodes to "M" just as "TQ==" does.
    acc <<= 6 * (4 - j);
    out += static_cast<char>(acc >> 16);
    if (j == 3) out += static_cast<char>(acc >> 8);
  }
  return out;
}

// Accepts both cases and returns -1 for anything else, which callers must test before shifting the
// value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// '/', '?', '%' and ';' are among the bytes not kept, so a segment cannot split or end the path:
// "a/b" becomes "a%2Fb".
bool KeepInPathSegment(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

// Works on bytes, not characters, so the two UTF-8 bytes C3 A9 become "%C3%A9". `keep` is asked
// first; the plus rule applies only to a space it refuses.
template <class Keep>
std::string Escape(std::string_view s, Keep keep, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two digits must follow the '%': "%41" gives 'A', while "%4" fails. The length test comes
      // first, so s[i + 1] and s[i + 2] exist when read.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      // Skips the two digits, and the result is not scanned again: "%2541" becomes "%41", not 'A'.
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Fills buf from getrandom(2), falling back to OpenSSL's generator; false
// when neither delivers.
bool SecureRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // May deliver fewer bytes than asked or be interrupted by a signal, hence the loop. Any other
    // error leaves it for the fallback, which refills `buf` from the start.
    const ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  return got == n || RAND_bytes(buf, static_cast<int>(n)) == 1;
}

// Secure random bytes handed out in small pieces: each thread keeps a block
// drawn from SecureRandom and refills it when used up, so most ids cost no
// system call. A byte is handed out once and then wiped. A forked child
// starts with an empty block, so it never repeats its parent's bytes.
class RandomPool {
 public:
  // Enough for 256 UUIDs of 16 bytes per draw.
  static constexpr size_t kBlock = 4096;

  // Fills out[0, n) (n <= kBlock); false when no secure source delivers.
  static bool Take(unsigned char* out, size_t n) {
    // The fork handler is registered once for the whole process. It runs in the child on the
    // thread that forked, the only one left there, so pool_ names the copy that must be emptied.
    static std::once_flag fork_hook;
    std::call_once(fork_hook, [] { pthread_atfork(nullptr, nullptr, [] { pool_.Discard(); }); });
    RandomPool& p = pool_;
    // A rest that is too small is not used up but overwritten: with 6 bytes left, a request for 16
    // draws a new block. used_ is reset only after the draw succeeded.
    if (kBlock - p.used_ < n) {
      if (!SecureRandom(p.block_, kBlock)) return false;
      p.used_ = 0;
    }
    std::memcpy(out, p.block_ + p.used_, n);
    std::memset(p.block_ + p.used_, 0, n);
    p.used_ += n;
    return true;
  }

 private:
  // Marks the block as used up, so the next Take has to draw afresh.
  void Discard() {
    std::memset(block_, 0, kBlock);
    used_ = kBlock;
  }

  // One pool per thread, so Take needs no lock around block_ and used_.
  static thread_local RandomPool pool_;
  unsigned char block_[kBlock];
  size_t used_ = kBlock;  // nothing drawn yet
};

thread_local RandomPool RandomPool::pool_;

}  // namespace

std::string Base64Encode(std::string_view data) { return EncodeBase64(data, kStdAlphabet, true); }

Result<std::string> Base64Decode(std::string_view text) { return DecodeBase64(text, kStdTable, true); }

std::string Base64URLEncode(std::string_view data) { return EncodeBase64(data, kURLAlphabet, false); }

// Padding is refused, not skipped: "TQ==" fails at byte 2.
Result<std::string> Base64URLDecode(std::string_view text) { return DecodeBase64(text, kURLTable, false); }

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  // All characters are checked before the length, so "abx" reports the 'x' and not the odd length.
  // It also lets the loop below use HexValue without testing for -1.
  for (char ch : text) {
    if (HexValue(ch) >= 0) continue;
    const auto c = static_cast<unsigned char>(ch);
    // Only printable ASCII is shown as itself, which keeps control characters and stray high bytes
    // out of the message.
    if (c >= 0x20 && c < 0x7F) return Fail(Errorf("invalid hex byte U+{:04X} '{}'", c, ch));
    return Fail(Errorf("invalid hex byte U+{:04X}", c));
  }
  if (text.size() % 2 != 0) return Fail(Error("odd length hex string"));
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    out += static_cast<char>(HexValue(text[i]) << 4 | HexValue(text[i + 1]));
  }
  return out;
}

std::string NewUUID() {
  std::string out;
  AppendNewUUID(out);
  return out;
}

void AppendNewUUID(std::string& out) {
  unsigned char b[16];
  // Callers get a plain string and no error to check, so a failed draw stops the process instead
  // of yielding a predictable id.
  if (!RandomPool::Take(b, sizeof b)) {
    std::fputs("fatal: no secure random source for a UUID\n", stderr);
    std::abort();
  }
  // Keeps the low four bits and sets the high ones: 0xAB becomes 0x4B. The variant below keeps six
  // bits, so 0xFF becomes 0xBF; 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[36];
  char* at = text;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where IsUUID
    // looks for them. With 32 digits that fills all 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
    *at++ = kLowerHex[b[i] >> 4];
    *at++ = kLowerHex[b[i] & 0xF];
  }
  out.append(text, sizeof text);
}

// Checks the shape only: lower-case digits and dashes, as AppendNewUUID writes them. Upper case is
// refused; version and variant are not looked at.
bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string PathEscape(std::string_view segment) { return Escape(segment, KeepInPathSegment, false); }

// A space becomes '+', and a real '+' becomes "%2B", so QueryUnescape can tell them apart.
std::string QueryEscape(std::string_view s) { return Escape(s, IsUnreserved, true); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<const std::pair<std::string, std::string>*> order;
  order.reserve(params.size());
  for (const auto& p : params) order.push_back(&p);
  // Sorts pointers, which spares copying the strings. Being stable, it keeps repeated keys in the
  // given order: b=2, a=1, b=1 gives "a=1&b=2&b=1".
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : order) {
    if (!out.empty()) out += '&';
    out += QueryEscape(p->first);
    out += '=';
    out += QueryEscape(p->second);
  }
  return out;
}

}  // namespace tv
