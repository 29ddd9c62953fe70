/*
 * Turns log records into text lines and hands them to a sink, in a key=value form or a shorter
 * command form. A logger skips levels that are not enabled, builds the line without a lock and
 * takes its mutex only for the sink write. A batch gathers lines in its own buffer and writes them
 * under that same mutex, so its block is not mixed with lines from other threads using the logger.
 * The process default sits in a slot with a separate mutex.
 */
#include "core/log.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "core/text.h"

namespace tv::log {
namespace {

// The code point of the UTF-8 sequence at s[i] and its length, or -1 for
// bytes that are not valid UTF-8 (overlong forms and surrogates included).
std::pair<char32_t, int> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Length 0 stands for ASCII as well as a stray continuation byte, so callers must handle bytes
  // below 0x80 first, as NeedsQuoting does.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return {0, -1};
  // The shift leaves just the payload bits of the lead byte. For E2 82 AC, 0x7F >> 3 is 0x0F,
  // giving 2, then 0x82, then 0x20AC.
  char32_t r = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, -1};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point allowed for each length, indexed by len: C0 80 decodes to 0, below 0x80,
  // and is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, -1};
  return {r, len};
}

// An empty string is quoted so that it still shows as a value. Spaces, '=' and '"' would blur
// where a key or value ends.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s, i);
    if (len < 0 || !IsPrintRune(r)) return true;
    i += len;
  }
  return false;
}

// A real number the shortest way that reads back the same: plain for
// decimal exponents from -4 to 5, else in exponent form ("1e+06", "1.5e-07").
std::string FormatReal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form comes first because its exponent decides the layout: 1234.5 gives
  // "1.2345e+03", exponent 3, so the plain form is used.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  int exp = 0;
  std::string_view e = text.substr(text.find('e') + 1);
  // std::from_chars does not accept a leading plus sign.
  if (e[0] == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(text);
  // This overwrites buf, which text and e still view, so neither may be read after it.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

struct LocalTime {
  struct tm tm;
  int millis;
};

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t).time_since_epoch().count();
  // Rounds down before 1970 too, keeping millis within 0 to 999: for ms = -1, sec is -1 and millis
  // 999; for ms = -1000, sec is -1 and millis 0.
  int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  LocalTime out{};
  out.millis = static_cast<int>(ms - sec * 1000);
  time_t tt = static_cast<time_t>(sec);
  localtime_r(&tt, &out.tm);
  return out;
}

void AppendQuotedIfNeeded(std::string& line, std::string_view s) {
  if (NeedsQuoting(s)) {
    line += Quote(s);
  } else {
    line += s;
  }
}

void AppendKeyValue(std::string& line, std::string_view key, std::string_view value) {
  line += ' ';
  AppendQuotedIfNeeded(line, key);
  line += '=';
  AppendQuotedIfNeeded(line, value);
}

// Appends `v` in decimal, padded with zeros to `width` digits, as "{:0Nd}"
// would: the time stamp of every line, without parsing a format each time.
void AppendPadded(std::string& line, long v, int width) {
  // The zeros belong after the sign, which counts towards the width: -5 at width 4 gives "-005".
  if (v < 0) {
    fmt::format_to(std::back_inserter(line), "{:0{}d}", v, width);
    return;
  }
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  for (auto n = end - digits; n < width; ++n) line += '0';
  line.append(digits, static_cast<size_t>(end - digits));
}

// "YYYY-MM-DD", `date_sep` between the parts, `mid`, then "hh:mm:ss".
void AppendDateTime(std::string& line, const struct tm& tm, char date_sep, char mid) {
  AppendPadded(line, tm.tm_year + 1900L, 4);
  line += date_sep;
  AppendPadded(line, tm.tm_mon + 1, 2);
  line += date_sep;
  AppendPadded(line, tm.tm_mday, 2);
  line += mid;
  AppendPadded(line, tm.tm_hour, 2);
  line += ':';
  AppendPadded(line, tm.tm_min, 2);
  line += ':';
  AppendPadded(line, tm.tm_sec, 2);
}

// Neither opens nor closes the FILE, so the stream must stay open as long as the sink is used.
// Flushing on every write means a batch costs one flush for many lines.
class FileSinkImpl : public Sink {
 public:
  explicit FileSinkImpl(FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }

 private:
  FILE* f_;
};

}  // namespace

// Names the nearest named level at or below the value and adds the distance, as in "INFO+1".
// Values below kDebug have no lower name and get a negative offset, such as "DEBUG-1".
std::string LevelString(Level level) {
  int v = static_cast<int>(level);
  auto named = [](const char* base, int off) {
    return off == 0 ? std::string(base) : fmt::format("{}{:+d}", base, off);
  };
  if (v < static_cast<int>(Level::kInfo)) return named("DEBUG", v - static_cast<int>(Level::kDebug));
  if (v < static_cast<int>(Level::kWarn)) return named("INFO", v - static_cast<int>(Level::kInfo));
  if (v < static_cast<int>(Level::kError)) return named("WARN", v - static_cast<int>(Level::kWarn));
  return named("ERROR", v - static_cast<int>(Level::kError));
}

// Reads what LevelString prints, in either letter case, and also offsets it would not choose
// itself, such as "error-1".
Result<Level> ParseLevel(std::string_view text) {
  auto fail = [&](std::string_view why) { return Fail(fmt::format("level string {}: {}", Quote(text), why)); };
  std::string_view name = text;
  int offset = 0;
  if (size_t i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    std::string_view num = text.substr(i + 1);
    // std::from_chars alone would accept the minus in "info+-3" and stop quietly at the x in
    // "info+3x", so every character must be a digit.
    bool digits = !num.empty() && num.find_first_not_of("0123456789") == std::string_view::npos;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), offset);
    // Bounded so that the level itself cannot overflow.
    if (!digits || ec != std::errc() || offset > 1'000'000) return fail("invalid offset");
    if (text[i] == '-') offset = -offset;
  }
  Level base;
  if (EqualFoldASCII(name, "debug")) {
    base = Level::kDebug;
  } else if (EqualFoldASCII(name, "info")) {
    base = Level::kInfo;
  } else if (EqualFoldASCII(name, "warn")) {
    base = Level::kWarn;
  } else if (EqualFoldASCII(name, "error")) {
    base = Level::kError;
  } else {
    return fail("unknown name");
  }
  return static_cast<Level>(static_cast<int>(base) + offset);
}

std::string CapValue(std::string_view value) {
  if (value.size() <= kMaxValueBytes) return std::string(value);
  // Back over the continuation bytes of a character that the cap would cut.
  size_t keep = kMaxValueBytes;
  // value[keep] is the first byte dropped; while it is a continuation byte, the cut lies inside a
  // character. Three steps suffice for valid UTF-8 and bound the loss on other bytes. The note
  // added below makes the result longer than the cap.
  for (int k = 0; k < 3 && keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80; ++k) --keep;
  std::string out(value.substr(0, keep));
  fmt::format_to(std::back_inserter(out), "...(truncated from {} bytes)", value.size());
  return out;
}

Attr::Attr(std::string key, double value) : key_(std::move(key)), value_(FormatReal(value)) {}

std::string QuoteIfNeeded(std::string_view s) {
  std::string out;
  AppendQuotedIfNeeded(out, s);
  return out;
}

std::shared_ptr<Sink> FileSink(FILE* f) { return std::make_shared<FileSinkImpl>(f); }

Logger::Logger(Format format, std::shared_ptr<Sink> sink, Level level, WallClock clock)
    : format_(format), sink_(std::move(sink)), level_(level), clock_(std::move(clock)) {
  // An empty clock means system time, so the logging calls can invoke clock_ without checking it.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// Appends to `out` without clearing it, which lets a batch stack records, and takes no lock.
void Logger::AppendRecord(std::string& out, std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                          std::initializer_list<Attr> attrs) const {
  LocalTime lt = ToLocal(t);
  const struct tm& tm = lt.tm;
  if (format_ == Format::kText) {
    // tm_gmtoff is in seconds east of UTC. The sign is split off so that hours and minutes are
    // both positive: -12600 becomes 210 minutes and prints "-03:30".
    long off = tm.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += "time=";
    AppendDateTime(out, tm, '-', 'T');
    out += '.';
    AppendPadded(out, lt.millis, 3);
    out += sign;
    AppendPadded(out, off / 60, 2);
    out += ':';
    AppendPadded(out, off % 60, 2);
    out += " level=";
    out += LevelString(level);
    out += " msg=";
    AppendQuotedIfNeeded(out, msg);
  } else {
    AppendDateTime(out, tm, '/', ' ');
    out += ' ';
    out += LevelString(level);
    out += ' ';
    out += msg;
  }
  for (const Attr& a : attrs) AppendKeyValue(out, a.key(), a.value());
  out += '\n';
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line;
  // The clock runs outside the lock, so it must allow concurrent calls, and lines from different
  // threads may reach the sink slightly out of time order.
  AppendRecord(line, clock_(), level, msg, attrs);
  std::lock_guard<std::mutex> lock(mu_);
  sink_->Write(line);
}

void Logger::Batch::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!logger_->Enabled(level)) return;
  if (lines_.capacity() < kBatchBytes) lines_.reserve(kBatchBytes);
  logger_->AppendRecord(lines_, logger_->clock_(), level, msg, attrs);
  // Tested after the append, so the buffer can pass kBatchBytes by part of a record, but no record
  // is split between writes.
  if (lines_.size() >= kBatchBytes) flush();
}

// The mutex guards the sink, not lines_, so one batch must not be used from several threads at
// once. Clearing keeps the capacity for the next round.
void Logger::Batch::flush() {
  if (lines_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(logger_->mu_);
    logger_->sink_->Write(lines_);
  }
  lines_.clear();
}

// Writes whatever is still buffered, so the logger must outlive the batch.
Logger::Batch::~Batch() { flush(); }

std::shared_ptr<Logger> NewTextLogger(FILE* out, Level level) { return NewTextLogger(FileSink(out), level); }

std::shared_ptr<Logger> NewTextLogger(std::shared_ptr<Sink> sink, Level level, WallClock clock) {
  return std::make_shared<Logger>(Format::kText, std::move(sink), level, std::move(clock));
}

std::shared_ptr<Logger> NewCommandLogger(std::shared_ptr<Sink> sink, Level level, WallClock clock) {
  return std::make_shared<Logger>(Format::kCommand, std::move(sink), level, std::move(clock));
}

namespace {

struct DefaultSlot {
  std::mutex mu;
  std::shared_ptr<Logger> logger = NewCommandLogger(FileSink(stderr), Level::kInfo);
};

DefaultSlot& Slot() {
  static DefaultSlot* slot = new DefaultSlot();  // never destroyed: usable during exit
  return *slot;
}

}  // namespace

// Returns a shared copy, so a caller's logger stays alive even if SetDefault replaces it
// meanwhile.
std::shared_ptr<Logger> Default() {
  DefaultSlot& s = Slot();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.logger;
}

// Affects later calls to Default only; code holding the earlier logger keeps writing to it.
void SetDefault(std::shared_ptr<Logger> logger) {
  DefaultSlot& s = Slot();
  std::lock_guard<std::mutex> lock(s.mu);
  s.logger = std::move(logger);
}

}  // namespace tv::log
