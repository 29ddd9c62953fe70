// What identifies the version of the object that a downloaded file's bytes
// come from, kept between runs, and the locks that let one run at a time
// write a file.
//
// The records live in the user's own directory (DefaultRecordsDir), never in
// a destination: whatever a destination holds (a ".tolvenar" that is a link
// or a file, the program's state directory itself) cannot hinder or redirect
// them. The directory is made with mode 0700 where missing and used only
// while the user owns it and neither group nor others may write to it
// (CheckPrivateDir); every record in it is opened without following a link.
// Each local file has one record, named by the 64 lower-case hex digits of
// the SHA-256 of its path: the path of the file's directory as the kernel
// names it (every link on the way resolved) and the file's name in it. A
// path is what a removable disk keeps when it is plugged in again: a disk
// that comes back as another block device, or one whose driver numbers its
// files in the order it meets them after a mount (exFAT, FAT), gives its
// files other device and inode numbers, and the same path.
//
// A record counts only while the file holds the bytes it describes: it keeps
// the file's size and modification time (with nanoseconds) as they were when
// the record was last true, read back from the file system after they were
// set (so at the file system's own granularity, as a later mount reads them
// again), and a file where either differs has no record. What changes only
// the file's status (its mode, its owner, a new link to it, all of which
// move its change time) leaves the record standing: none of them touches a
// byte. A write does change the modification time: the downloader leaves
// every file it writes with a modification time that no later write gives
// it (download/download.h).
//
// A run holds three exclusive locks for as long as it may write a file, each
// taken without waiting: a flock on the file's record, and locks on two
// bytes of the file "held" beside the records (an open file description's
// lock, F_OFD_SETLK). One byte is chosen by a hash of the device and inode
// of the file's directory with the file's name: every path that reaches one
// directory of a mount (a bind mount of it, say) takes it. The other is
// chosen by a hash of the file's path under its case key (CaseKey of
// core/text: Unicode's simple case folding, which folds every pair of
// letters that exFAT and NTFS take for one), which makes two runs exclusive
// where a destination folds names and gives each spelling of one file an
// inode number of its own (exFAT through FUSE): "Out/big.bin" and
// "OUT/BIG.bin" lock one byte, and so do "Bảng.bin" and "BẢNG.bin". Two runs
// that write, at the same moment, names that differ only in letter case on a
// destination that keeps them apart are so taken for one another too: the
// later is refused until the earlier has written its file. Records are
// rewritten in place under the locks and not synced: one that a crash leaves
// torn or empty does not read, which counts as no record, and no record
// never lets a file be kept or continued.
//
// Record format (text): the line "tolvenar download version 4", the
// object's size in decimal, its ETag, its bucket, each on a line of its own,
// the line "file <size> <mtime s>.<ns>" (decimal, nine digits of
// nanoseconds), then the object key up to the end of the file. Earlier
// releases named a record by the SHA-256 of "<device>:<inode>/<name>" of the
// file's directory and wrote version 3, whose file line is "file <device>
// <inode> <size> <mtime s>.<ns>", or version 2, with the file's change time
// after that. Where a file has no record of its own, the one an earlier
// release kept under that name is read (its change time left aside) and
// counts only while the file's device and inode are the ones it holds too,
// as it did for that release; the next record of the file is written under
// the file's path.

#ifndef TOLVENAR_DOWNLOAD_VERSION_RECORD_H_
#define TOLVENAR_DOWNLOAD_VERSION_RECORD_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/files.h"

namespace tv::download {

// One version of one object.
struct ObjectVersion {
  std::string bucket;
  std::string key;
  std::string etag;  // as the store sent it, quotes included; never empty in a record
  int64_t size = 0;

  friend bool operator==(const ObjectVersion&, const ObjectVersion&) = default;
};

// "<state>/tolvenar/download", where <state> is XDG_STATE_HOME when it holds
// an absolute path, else HOME/.local/state; empty when HOME is empty too.
std::filesystem::path DefaultRecordsDir();

// The record of one local file, locked for as long as it lives. One that
// holds no lock (the records could not be used) never names a version and
// keeps nothing.
class FileRecord {
 public:
  FileRecord() = default;
  FileRecord(FileRecord&& other) noexcept;
  FileRecord& operator=(FileRecord&& other) noexcept;
  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;
  ~FileRecord();

  // The version the record names, when it names one of `bucket` and `key`
  // and the file's state is `now`. Where the file has no record of this
  // release, that of an earlier release is read (see the file comment) and,
  // when it names the version, written again as this release's.
  std::optional<ObjectVersion> Load(std::string_view bucket, std::string_view key, const FileState& now);

  // Records that the file, now in `state`, holds bytes of `version` (whose
  // ETag must not be empty and which, like its bucket, holds no line end;
  // else the record is dropped). Best effort: a record that cannot be
  // written is one the next run does not find.
  void Save(const ObjectVersion& version, const FileState& state);

  // Drops the record (the lock stays held).
  void Remove();

 private:
  friend class VersionRecords;

  int fd_ = -1;
  int held_ = -1;     // the open "held" file whose bytes this record locks, or -1
  int earlier_ = -1;  // the record an earlier release kept of the file, read-only, or -1
};

// The records of one user.
class VersionRecords {
 public:
  // Records in `dir`; none are kept when it is empty or cannot be used as
  // the user's private directory.
  explicit VersionRecords(std::filesystem::path dir);
  ~VersionRecords();
  VersionRecords(const VersionRecords&) = delete;
  VersionRecords& operator=(const VersionRecords&) = delete;

  // The record of the file `base` in the open directory `parent`, locked
  // with both locks (see the file comment) without waiting. Fails with
  // "another download holds %s" (`shown`) when another run holds either; a
  // lock that cannot be taken for another reason (the records cannot be
  // used, the directory's path cannot be told) is left out.
  Result<FileRecord> Hold(int parent, std::string_view base, std::string_view shown);

 private:
  std::filesystem::path path_;
  int dir_ = -1;  // opened on first use; -1 once it cannot be used
  bool tried_ = false;
};

}  // namespace tv::download

#endif  // TOLVENAR_DOWNLOAD_VERSION_RECORD_H_
