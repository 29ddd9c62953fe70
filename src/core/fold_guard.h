// Telling, for one run that writes files below one destination directory,
// whether a file about to be written is one the run already wrote under
// another name: where the destination folds names (letter case on FAT,
// exFAT and NTFS, final sigma on some of them, a directory of ext4 with
// casefolding), two names of one download can lead to one file, and the
// later would overwrite the earlier.
//
// Names are judged by what the directories hold, not by a fixed key (the
// file systems differ in what they fold) and not by inode numbers (a FUSE
// driver may give each spelling of one file a number of its own):
//   - a name that a lookup does not find can be no other name's file;
//   - a name the directory lists exactly as it stands is its own entry;
//   - a name that a lookup finds but the listing does not hold is another
//     entry's spelling; which one is told by a probe: the name is created
//     alone in a fresh scratch directory beside it (".tv-fold-" and a random
//     UUID), and the listed names are looked up there until one is found.
// Each element of a path (directories too) is so mapped to the spelling the
// directory holds it under, and two paths of the run are one file when their
// spellings are equal. Names that a destination keeps as links of one file
// (a file of more than one link) are one file by their device and inode.
//
// Cost: a listing of a directory is read once per run when a name is first
// found in it, and again only when a name is found there that the listing
// read before did not hold; on a file system that does not fold, a path
// costs one lookup per element. The probe runs only where a name is found
// under another spelling. Nothing is read from a file, so no cached bytes of
// an earlier spelling can mislead it.
//
//   FoldGuard folds;
//   if (auto other = folds.Check(dir_fd, "Dir/x.txt")) refuse(*other);
//   ... write the file ...
//   folds.Note(dir_fd, "Dir/x.txt");
//
// Not thread-safe: one run uses it from one thread at a time.

#ifndef TOLVENAR_CORE_FOLD_GUARD_H_
#define TOLVENAR_CORE_FOLD_GUARD_H_

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace tv {

class FoldGuard {
 public:
  // The path of a file noted before that the file `path` (relative to the
  // open directory `root`, "/"-separated, every element a plain name) is on
  // this destination under another name; none when it is no such file (it
  // does not exist yet, or only as itself). Creates nothing but the probe's
  // scratch directory, which it removes again.
  std::optional<std::string> Check(int root, std::string_view path);

  // Notes that the run holds the file `path` below `root` now (written, or
  // found complete). A path noted before keeps its first note.
  void Note(int root, std::string_view path);

 private:
  struct Spelled {
    std::string spelling;                         // the path as the directories hold it
    std::optional<std::pair<dev_t, ino_t>> file;  // of a file of more than one link
  };
  struct Listing {
    bool read = false;
    std::set<std::string, std::less<>> names;
    // Names found under another spelling, with that spelling, so that each
    // is probed once (a directory of the run's paths that an earlier one
    // made under another spelling is met at every file below it).
    std::map<std::string, std::string, std::less<>> spelled;
  };

  Spelled spell(int root, std::string_view path);
  // The name under which the directory `dir` (spelled `at`) holds the
  // existing element `name`.
  std::string stored(int dir, const std::string& at, const std::string& name);

  std::map<std::string, Listing, std::less<>> listings_;         // by the directory's spelling
  std::map<std::string, std::string, std::less<>> by_spelling_;  // noted files: spelling -> path
  std::map<std::pair<dev_t, ino_t>, std::string> by_file_;       // noted files: (device, inode) -> path
  std::map<std::string, std::string, std::less<>> checked_;      // path -> spelling, of the last Check
};

// The refusal of a file that the destination takes for an earlier file of
// the run: "filenames %q and %q are one file at the destination; downloading
// both would overwrite one" (the earlier file, then the later).
class FoldedNameError : public ErrorNode {
 public:
  FoldedNameError(std::string earlier, std::string later) : earlier_(std::move(earlier)), later_(std::move(later)) {}
  std::string Message() const override;
  const std::string& earlier() const { return earlier_; }
  const std::string& later() const { return later_; }

 private:
  std::string earlier_;
  std::string later_;
};

// A FoldedNameError.
Error OneFileError(std::string_view earlier, std::string_view later);

}  // namespace tv

#endif  // TOLVENAR_CORE_FOLD_GUARD_H_
