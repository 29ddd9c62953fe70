// Levelled structured logging.
//
// A record is a level, a fixed message (lower-case as a rule) and key/value
// attributes; it is written as one line. Two line formats exist:
//
//   text (the daemon's):
//     time=2026-12-15T20:00:00.123+01:00 level=INFO msg=listening socket=/run/x.sock
//   command (the default logger of the command-line commands and the agent):
//     2026/12/15 20:00:00 INFO listening socket=/run/x.sock
//
// Times are local. A value (and in the text format the message, and any key)
// is written in double quotes with backslash escapes when it is empty or holds
// a space, '=', '"', a control character, bytes that are not UTF-8 or another
// character that is not printable.
//
// Nothing is logged implicitly: what callers pass is what is written, so they
// must never pass a secret.

#ifndef TOLVENAR_CORE_LOG_H_
#define TOLVENAR_CORE_LOG_H_

#include <chrono>
#include <concepts>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tv::log {

// Severity, ordered. Values between the named ones are levels too (written
// as "INFO+2", "DEBUG-1").
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", with "+n"/"-n" for the levels between.
std::string LevelString(Level level);

// A level from one of the names debug, info, warn, error in any letter case,
// optionally followed by a signed whole number that moves it by that many
// steps ("warn", "INFO+2", "error-1"). The error text is
// `level string "<text>": unknown name` (or `...: invalid offset`).
Result<Level> ParseLevel(std::string_view text);

// The most bytes of one attribute's value that a record keeps. A longer
// value keeps its first bytes up to a character boundary within the cap,
// followed by "...(truncated from <n> bytes)": whatever a caller passes (a
// path, a name, an error that quotes a field), one record stays a few KiB.
// Room for two local paths of the longest kind, as a rename error names.
inline constexpr size_t kMaxValueBytes = 8192;

// `value` as an attribute keeps it (see kMaxValueBytes).
std::string CapValue(std::string_view value);

// One attribute. The value is kept as its text, capped at kMaxValueBytes:
// strings as they are, integers in decimal, bools as true/false, reals in
// shortest form ("1.5", "1e+06"), errors as their message.
class Attr {
 public:
  Attr(std::string key, std::string_view value) : key_(std::move(key)), value_(CapValue(value)) {}
  Attr(std::string key, const char* value) : key_(std::move(key)), value_(CapValue(value)) {}
  Attr(std::string key, const std::string& value) : key_(std::move(key)), value_(CapValue(value)) {}
  Attr(std::string key, bool value) : key_(std::move(key)), value_(value ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Attr(std::string key, T value)
      : key_(std::move(key)), value_(std::to_string(value)) {}
  Attr(std::string key, double value);
  Attr(std::string key, const ::tv::Error& err) : key_(std::move(key)), value_(CapValue(err.Message())) {}

  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }

 private:
  std::string key_;
  std::string value_;
};

// Where finished lines go. Write receives whole lines, line ends included:
// one per record, or the lines of a Logger::Batch together; the logger calls
// it under its lock.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// A sink writing to `f` (not owned), flushed after each line.
std::shared_ptr<Sink> FileSink(FILE* f);

// The clock of the time stamps.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

enum class Format { kText, kCommand };

// Thread-safe: records from several threads come out as whole lines.
class Logger {
 public:
  // A null `clock` means the system clock.
  Logger(Format format, std::shared_ptr<Sink> sink, Level level, WallClock clock = nullptr);

  // True when records at `level` are written (level >= the threshold).
  bool Enabled(Level level) const { return level >= level_; }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

  // Records gathered while a Batch lives go to the sink together: in one
  // Write when it ends, or whenever kBatchBytes of whole lines have gathered
  // before that. A burst of lines, such as the report of the thousands of
  // transfers found at start-up, then takes a few writes and flushes and
  // never more than one such buffer. Each line keeps its own time stamp and
  // the order of the calls; records of other callers are not held back.
  // A Batch belongs to one thread.
  class Batch {
   public:
    explicit Batch(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch();

    void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
    void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
    void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }

   private:
    void flush();

    std::shared_ptr<Logger> logger_;
    std::string lines_;
  };
  static constexpr size_t kBatchBytes = 64 * 1024;

 private:
  // Appends the record's line, line end included, to `out`.
  void AppendRecord(std::string& out, std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                    std::initializer_list<Attr> attrs) const;

  Format format_;
  std::shared_ptr<Sink> sink_;
  Level level_;
  WallClock clock_;
  std::mutex mu_;
};

// The daemon's text-format logger.
std::shared_ptr<Logger> NewTextLogger(FILE* out, Level level);
std::shared_ptr<Logger> NewTextLogger(std::shared_ptr<Sink> sink, Level level, WallClock clock = nullptr);
// A command-format logger.
std::shared_ptr<Logger> NewCommandLogger(std::shared_ptr<Sink> sink, Level level, WallClock clock = nullptr);

// The process-wide logger: until SetDefault, a command-format logger at info
// level on standard error. Safe to call from any thread.
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);

// `s` as a value in a line: as it is, or in %q form when it needs quoting
// (see the file comment).
std::string QuoteIfNeeded(std::string_view s);

}  // namespace tv::log

#endif  // TOLVENAR_CORE_LOG_H_
