// Telling, for one run that writes files below one destination directory,
// whether a file about to be written is one the run already wrote under
// another name: where the destination folds names (letter case on FAT,
// exFAT and NTFS, final sigma on some of them, a directory of ext4 with
// casefolding), two names of one download can lead to one file, and the
// later would overwrite the earlier.
//
// Two paths are one file when they reach one file on the disk, whatever
// spellings the run wrote them under. Each file the run notes is kept by
// what the disk then shows:
//   - its device and inode number. A path that reaches a file of a noted
//     number is that file while the noted path still reaches the same
//     number (a number of a removed file may be handed out again). This
//     tells links, directory links that stay in the destination, and every
//     name a driver that keeps one inode per file (NTFS, ext4's casefolding,
//     the kernel's FAT and exFAT drivers) folds;
//   - its spelling: every element of its path as the directory lists it. A
//     FUSE driver may give each spelling of one file an inode number of its
//     own (exfat-fuse does), so there only the spelling tells.
// An element's listed spelling is found so:
//   - a name that a lookup does not find can be no other name's file;
//   - a name the directory lists exactly as it stands is its own entry;
//   - a name that a lookup finds but the listing does not hold is another
//     entry's spelling until proven otherwise. The listed names that could
//     fold to it (equal by CaseKey, a hint only) are tried first, then every
//     listed name: one is its entry when a lookup of it reaches the same
//     device and inode, or else when a probe finds it (the name created
//     alone in a fresh scratch directory beside it, ".tv-fold-" and a random
//     UUID, and the listed name looked up there). Where the probe cannot be
//     made (a full or read-only file system, any failure), the element is
//     taken for the first listed name that could fold to it, else for the
//     first entry of that directory that leads to a noted file: a check that
//     cannot tell refuses rather than overwrite.
// Entries of the exact form of the probe's scratch directories (".tv-fold-"
// and a canonical UUID) are left out of the listings; every other name is
// judged.
//
// Cost: a directory's listing is read once per run when a name is first
// looked for in it, and again only when a name is found there that neither
// the listing nor the run's own files hold under a spelling that could fold
// to it. A file costs a lookup per element of its path and one more for its
// inode; a name found under another spelling costs the lookups of the names
// that could fold to it and, where the driver gives spellings their own
// inode numbers, one probe. Nothing is read from a file, so no cached bytes
// of an earlier spelling can mislead it.
//
//   FoldGuard folds;
//   if (auto other = folds.Check(dir_fd, "Dir/x.txt")) refuse(*other);
//   ... write the file ...
//   folds.Note(dir_fd, "Dir/x.txt");
//
// Not thread-safe: one run uses it from one thread at a time.

#ifndef TOLVENAR_CORE_FOLD_GUARD_H_
#define TOLVENAR_CORE_FOLD_GUARD_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tv {

class FoldGuard {
 public:
  // The path of a file noted before that the file `path` (relative to the
  // open directory `root`, "/"-separated, every element a plain name) is on
  // this destination under another name; none when it is no such file (it
  // does not exist yet, or only as itself). Where `path` was noted too, its
  // own note vouches for nothing: any other path noted as the same file is
  // answered (the first noted), whichever of them was noted first. Creates
  // nothing but the probe's scratch directory, which it removes again; where
  // that cannot be made, a path that could be a noted file is taken for it.
  std::optional<std::string> Check(int root, std::string_view path);

  // Notes that the run holds the file `path` below `root` now (written, or
  // found complete), by the spelling the directories list it under and by
  // its device and inode. Every path noted as one file is kept with it; a
  // path noted again adds nothing.
  void Note(int root, std::string_view path);

 private:
  // What the run knows of one directory.
  struct Dir {
    bool read = false;
    std::set<std::string, std::less<>> listed;  // as the directory listed them when last read
    // Entries the run noted since that listing was read, as written.
    std::set<std::string, std::less<>> written;
    std::unordered_multimap<std::u32string, std::string> by_key;  // listed and written names by CaseKey
    // Names found under another spelling, with that spelling, so that each
    // is looked for once (a directory of the run's paths that an earlier
    // one made under another spelling is met at every file below it).
    std::map<std::string, std::string, std::less<>> spelled;
    std::set<std::string, std::less<>> noted;  // entries that lead to a noted file
  };

  struct Spelled {
    std::string spelling;  // the path as the directories hold it, as far as it exists
    enum class End { kMissing, kFound, kStopped } end = End::kMissing;  // kStopped: at a link or a non-directory
    struct stat file {};                                                // the last element's, when found
  };
  // `noting`: for a file the run holds now, found without reading a listing
  // again.
  Spelled spell(int root, std::string_view path, bool noting);
  // The name under which the directory `dir` (spelled `at`) lists its
  // existing element `name`, of status `st`.
  std::string stored(int dir, const std::string& at, const std::string& name, const struct stat& st, bool noting);
  // Reads the listing of `dir` (spelled `at`) again; an entry the run wrote
  // that it lists under another spelling is kept under both.
  void reread(int dir, const std::string& at, Dir& d);
  // Notes `path` under `spelling` (once).
  void noteSpelling(const std::string& spelling, std::string_view path);

  std::map<std::string, Dir, std::less<>> dirs_;  // by the directory's spelling
  // noted files: spelling -> their paths, in the order noted
  std::map<std::string, std::vector<std::string>, std::less<>> by_spelling_;
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> by_file_;  // noted files by (device, inode)
  // path -> spelling, of the last Check that found the whole path.
  std::map<std::string, std::string, std::less<>> checked_;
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
