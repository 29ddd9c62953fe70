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
// the SHA-256 of the device and inode of the file's directory and the file's
// name in it, so that every path that reaches one directory finds one record.
//
// A record counts only while the file holds the bytes it describes: it keeps
// the file's device, inode, size and modification time (with nanoseconds) as
// they were when the record was last true, and a file where any of them
// differs has no record. What changes only the file's status (its mode, its
// owner, a new link to it, all of which move its change time) leaves the
// record standing: none of them touches a byte. A write does change the
// modification time: the downloader leaves every file it writes with a
// modification time that no later write gives it (download/download.h).
//
// A run holds two exclusive locks for as long as it may write a file, each
// taken without waiting: a flock on the file's record, and a lock on one byte
// of the file "held" beside the records (an open file description's lock,
// F_OFD_SETLK), the byte chosen by a hash of the file's path as the kernel
// names its directory with the file's name, under its case key (CaseKey of
// core/text: Unicode's simple case folding, which folds every pair of
// letters that exFAT and NTFS take for one). The second is what makes two
// runs exclusive where a destination folds names and gives each spelling of
// one file an inode number of its own (exFAT through FUSE): "Out/big.bin"
// and "OUT/BIG.bin" lock one byte, and so do "Bảng.bin" and "BẢNG.bin". Two runs that write, at the same moment,
// names that differ only in letter case on a destination that keeps them
// apart are so taken for one another too: the later is refused until the
// earlier has written its file. Records are rewritten in place under the
// locks and not synced: one that a crash leaves torn or empty does not read,
// which counts as no record, and no record never lets a file be kept or
// continued.
//
// Record format (text): the line "tolvenar download version 3", the
// object's size in decimal, its ETag, its bucket, each on a line of its own,
// the line "file <device> <inode> <size> <mtime s>.<ns>" (decimal, nine
// digits of nanoseconds), then the object key up to the end of the file.
// A record of version 2, which an earlier release wrote, has the file's
// change time after its modification time on that line; it is read as well,
// its change time left aside: the modification time it holds was left by
// the same writes, so it tells the bytes apart as well as a record of
// version 3 does.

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
  // and the file's state is `now`.
  std::optional<ObjectVersion> Load(std::string_view bucket, std::string_view key, const FileState& now) const;

  // Records that the file, now in `state`, holds bytes of `version` (whose
  // ETag must not be empty and which, like its bucket, holds no line end;
  // else the record is dropped). Best effort: a record that cannot be
  // written is one the next run does not find.
  void Save(const ObjectVersion& version, const FileState& state);

  // Drops the record (the lock stays held).
  void Remove();

 private:
  friend class VersionRecords;
  explicit FileRecord(int fd) : fd_(fd) {}

  int fd_ = -1;
  int held_ = -1;  // the open "held" file whose byte this record locks, or -1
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
