// Sizes, the upload progress report and its time estimate, for the
// command-line transfers.
//
// Byte counts print as "1023 B", "1.0 KB", "1024.0 KB", "8.0 EB" (base 1024,
// the unit chosen on the integer quotient): download::HumanSize.

#ifndef TOLVENAR_CLI_PROGRESS_H_
#define TOLVENAR_CLI_PROGRESS_H_

#include <cstdint>
#include <string>

namespace tv::cli {

// "59s" below a minute, else "62m5s" (whole minutes and seconds, no hours);
// the seconds are truncated to whole nanoseconds first.
std::string formatDuration(double seconds);

// True when standard output is a character device (a terminal, or the null
// device); false otherwise and when it cannot be examined.
bool isTerminal();

// The width of the terminal on `fd` in columns: the terminal's own size when
// it reports one, else COLUMNS when it holds a number above zero, else 0
// (unknown).
int terminalWidth(int fd);

// One progress report. On a terminal, a bar redrawn in place:
//   "\r[████░░…] %3.0f%%  <done> / <total>  <rate>/s  ETA <d>\x1b[K"
// (20 cells; the estimate only while bytes remain and the rate is above 0;
// no line end). The carriage return goes back to the start of the line and
// the closing "erase to the end of the line" blanks whatever an earlier,
// longer report left there. With `width` above 0, the report is cut to
// width - 1 characters, so that it never fills the last column and wraps.
// Otherwise one line: "progress: <done>/<total> bytes (x.y%)\n".
std::string progressReport(int64_t done, int64_t total, bool terminal, double rate, int width = 0);

// Writes progressReport on standard output, as wide as terminalWidth of
// standard output, and flushes it.
void reportProgress(int64_t done, int64_t total, bool terminal, double rate);

}  // namespace tv::cli

#endif  // TOLVENAR_CLI_PROGRESS_H_
