/*
 * Turns the byte counts and rate of a transfer into progress text on standard output.
 * reportProgress finds the width, lets progressReport build the whole report as one string, then
 * writes and flushes it. No state is kept between reports: a terminal line is redrawn purely
 * through the control characters in the string. Floating-point values are held within range before
 * they become integers, since casting an out-of-range double is undefined.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "core/env.h"
#include "download/download.h"

namespace tv::cli {
namespace {

constexpr int kBarCells = 20;
// Erases from the cursor to the end of the line.
constexpr std::string_view kEraseToLineEnd = "\x1b[K";

// The whole nanoseconds of `seconds`, truncated and held within int64.
int64_t WholeNanos(double seconds) {
  // NaN compares false with both bounds below and would reach the cast, so it is caught first.
  if (std::isnan(seconds)) return 0;
  const double ns = seconds * 1e9;
  // As a double the int64 maximum rounds up to 2^63, which no longer fits; hence >= and not >.
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  if (ns <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ns);
}

// `rate` truncated to whole bytes, held within int64.
int64_t WholeBytes(double rate) {
  if (std::isnan(rate) || rate <= 0) return 0;
  if (rate >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(rate);
}

// `text` cut after `chars` UTF-8 characters (every character of a report
// takes one column).
std::string CutToChars(std::string text, int chars) {
  int seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    // The cut falls on the first byte of a character, never inside one. With chars = 2, the third
    // character finds seen at 2 and the text is resized to end just before it.
    if (seen++ == chars) {
      text.resize(i);
      break;
    }
  }
  return text;
}

}  // namespace

int terminalWidth(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  const std::string columns = EnvOrDefault("COLUMNS", "");
  int n = 0;
  auto [end, ec] = std::from_chars(columns.data(), columns.data() + columns.size(), n);
  // The whole value must be a number: "80" gives 80, while "80x", "-5" and a number too large for
  // int give 0.
  if (columns.empty() || ec != std::errc() || end != columns.data() + columns.size() || n <= 0) return 0;
  return n;
}

std::string formatDuration(double seconds) {
  const int64_t ns = WholeNanos(seconds);
  const int64_t secs = ns / 1'000'000'000;
  if (secs < 60) return fmt::format("{}s", secs);
  return fmt::format("{}m{}s", secs / 60, secs % 60);
}

bool isTerminal() {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

std::string progressReport(int64_t done, int64_t total, bool terminal, double rate, int width) {
  if (!terminal) {
    const double pct = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0.0;
    return fmt::format("progress: {}/{} bytes ({:.1f}%)\n", done, total, pct);
  }
  const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
  // With 37 of 100 bytes done, 20 * 0.37 is 7.4, so 7 cells are filled. The limits below keep the
  // bar at 0 to 20 cells even when done is negative or above total.
  double cells = std::floor(kBarCells * fraction);
  int filled = cells >= kBarCells ? kBarCells : (cells > 0 ? static_cast<int>(cells) : 0);
  std::string bar;
  for (int i = 0; i < kBarCells; ++i) bar += i < filled ? "\u2588" : "\u2591";
  std::string eta;
  if (rate > 0 && total > done) {
    eta = "  ETA " + formatDuration(static_cast<double>(total - done) / rate);
  }
  std::string line = fmt::format("[{}] {:3.0f}%  {} / {}  {}/s{}", bar, 100.0 * fraction, download::HumanSize(done),
                                 download::HumanSize(total), download::HumanSize(WholeBytes(rate)), eta);
  // Cut before the carriage return and the erase sequence are added, so neither counts towards the
  // width nor gets lost.
  if (width > 0) line = CutToChars(std::move(line), width - 1);
  return "\r" + line + std::string(kEraseToLineEnd);
}

void reportProgress(int64_t done, int64_t total, bool terminal, double rate) {
  const std::string text = progressReport(done, total, terminal, rate, terminal ? terminalWidth(STDOUT_FILENO) : 0);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The terminal report has no line end, so a line-buffered stream would hold it back without
  // this.
  std::fflush(stdout);
}

}  // namespace tv::cli
