// Writing an extracted archive into a private directory: the member-path
// rule of both sealed formats and a directory handle below which files are
// created without ever following a symbolic link.

#ifndef TOLVENAR_ENVELOPE_EXTRACT_TREE_H_
#define TOLVENAR_ENVELOPE_EXTRACT_TREE_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tv::envelope {

// The clean relative form of a tar member name, or "unsafe TENV tar member
// path %q" with the name as given. Refused: an empty name, a NUL or a
// backslash, a leading "/", a drive prefix ("C:"), a name that cleans to
// "." or leaves the directory ("..", "../x"), and a component that
// PortableTarComponent refuses. Cleaning collapses repeated "/", drops "."
// components and a trailing "/", and lets ".." remove the component before
// it ("a//b/./c" is "a/b/c").
Result<std::string> SafeTarPath(std::string_view name);

// False for a component that is empty, holds ":" or a character below
// U+0020, ends with "." or a space, or whose stem (before its first ".",
// in upper case) is a reserved device name: CON, PRN, AUX, NUL, CLOCK$,
// COM1..COM9, LPT1..LPT9.
bool PortableTarComponent(std::string_view component);

// A file created by ExtractionDir; closed when it goes away.
class OutputFile {
 public:
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `data` at the end of what was written so far.
  Status Write(std::string_view data);
  // Closes the file; a failure of close(2) is reported. Idempotent.
  Status Close();

 private:
  friend class ExtractionDir;
  OutputFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  std::string name_;
  int fd_ = -1;
};

// An open handle of a directory that an extraction fills. Paths given to it
// are clean relative paths (SafeTarPath); every component is opened
// relative to the one before with O_NOFOLLOW, so nothing is created or
// written outside the directory, also when a symbolic link appears inside
// it. Errors name the relative path ("mkdir a/b: File exists").
class ExtractionDir {
 public:
  // Opens the directory `dir` itself; with `follow_links` it may be reached
  // through a symbolic link (a directory the user named), without it a link
  // there is refused (a directory the extraction made). "open <dir>:
  // <reason>" on failure.
  static Result<ExtractionDir> Open(const std::filesystem::path& dir, bool follow_links);
  ExtractionDir(ExtractionDir&& other) noexcept;
  ExtractionDir& operator=(ExtractionDir&&) = delete;
  ExtractionDir(const ExtractionDir&) = delete;
  ~ExtractionDir();

  // Creates the directory `rel` and its missing parents with mode 0700.
  // Directories that exist already are fine; any other kind of entry in the
  // way fails.
  Status MakeDirs(std::string_view rel);

  // Creates the file `rel` exclusively (an existing entry is an error) for
  // writing with mode 0600. Its parent directory must exist.
  Result<OutputFile> CreateFile(std::string_view rel);

 private:
  explicit ExtractionDir(int fd) : fd_(fd) {}
  // Opens the directory `rel` (every component without following links);
  // with `create`, missing components are made with mode 0700.
  Result<int> OpenDir(std::string_view rel, bool create);
  int fd_ = -1;
};

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_EXTRACT_TREE_H_
