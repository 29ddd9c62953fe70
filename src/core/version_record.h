// What identifies the version of the object that a downloaded file's bytes
// come from, kept between runs, and the locks that let one run at a time
// write a file, whichever way it was started: the foreground downloader
// (the download command, the agent's deliveries), the daemon's managed
// downloads and the collection sync all take them.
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
// A managed transfer of the daemon writes a file chunk by chunk, in any
// order, so its record names no version (a file with holes must never look
// continuable to the foreground downloader); it names the transfer and the
// file's index in it instead (a mark), and from the moment the transfer
// holds the file. When the transfer lets the file go (it pauses, fails or
// ends), the mark gets the state the transfer left the file in. So a later
// run of the transfer tells whether anything wrote the file meanwhile: the
// mark is no longer its own when another download of this program held the
// file since (each one rewrites or empties the record before it writes), and
// the file's size or modification time differ from the state the mark keeps
// when something else did. A mark without a state is one whose process
// ended while it held the file.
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
// A mark: the line "tolvenar transfer version 1", the file's index in
// decimal, the line "held" or the file's line as in a record ("file <size>
// <mtime s>.<ns>"), then the transfer's id up to the end of the file; the
// foreground downloader reads it as no record.

#ifndef TOLVENAR_CORE_VERSION_RECORD_H_
#define TOLVENAR_CORE_VERSION_RECORD_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/error.h"
#include "core/files.h"

namespace tv {

class VersionRecords;

// One version of one object.
struct ObjectVersion {
  std::string bucket;
  std::string key;
  std::string etag;  // as the store sent it, quotes included; never empty in a record
  int64_t size = 0;

  friend bool operator==(const ObjectVersion&, const ObjectVersion&) = default;
};

// The refusal of VersionRecords::Hold: another run holds one of the file's
// locks. "another download is writing <shown>", then "; <again>" where the
// caller says what its user may do about it.
class FileHeldError : public ErrorNode {
 public:
  FileHeldError(std::string shown, std::string again) : shown_(std::move(shown)), again_(std::move(again)) {}
  std::string Message() const override {
    return "another download is writing " + shown_ + (again_.empty() ? "" : "; " + again_);
  }

 private:
  std::string shown_;
  std::string again_;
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

  // Whether the file's record could be used: its lock is held and it can be
  // read and written.
  bool usable() const { return fd_ >= 0; }

  // Whether the file, now in state `now`, holds nothing but what the file of
  // index `file_index` of the managed transfer `transfer_id` left in it:
  // true where nothing tells otherwise (the record cannot be used, or no
  // record of the file was there before this hold: no download of this
  // program held the file since the records were kept), or where the record
  // is that file's mark and either keeps no state (its process ended while
  // it held the file) or keeps the size and modification time the file
  // still has; false for any other record (another download held the file
  // since) and for a mark whose state the file no longer has.
  bool LeftBy(std::string_view transfer_id, int64_t file_index, const FileState& now) const;

  // Makes the record the mark of the file of index `file_index` of the
  // managed transfer `transfer_id`: held by it (no `left`), or left by it in
  // state `left`. Best effort, as Save.
  void Mark(std::string_view transfer_id, int64_t file_index, const std::optional<FileState>& left);

 private:
  friend class VersionRecords;

  bool found_ = false;  // the record's file was there before this hold
  int fd_ = -1;
  int earlier_ = -1;                 // the record an earlier release kept of the file, read-only, or -1
  VersionRecords* owner_ = nullptr;  // whose bytes of "held" this record locks
  std::vector<int64_t> bytes_;       // those bytes
};

// The records of one user, as one run (or the runs of one request, which
// judge their files against one another themselves: FoldGuard) holds them.
// The bytes of "held" that its records lock are locked through one open
// file description, so they exclude the holds of every other set, in this
// process too, but not one another: two names of one request that differ
// in letter case only are held at once, and its FoldGuard tells whether the
// destination takes them for one file. A record's own lock (the flock of its
// file, taken through a description of its own) still excludes a second
// hold of the same path in the same set. Thread-safe; it must outlive the
// records it holds.
class VersionRecords {
 public:
  // Records in `dir`; none are kept when it is empty or cannot be used as
  // the user's private directory.
  explicit VersionRecords(std::filesystem::path dir);
  ~VersionRecords();
  VersionRecords(const VersionRecords&) = delete;
  VersionRecords& operator=(const VersionRecords&) = delete;

  // The record of the file `base` in the open directory `parent`, locked
  // with every lock (see the file comment) without waiting. Fails with a
  // FileHeldError (`shown`, `again`) when another run holds any; a
  // lock that cannot be taken for another reason (the records cannot be
  // used, the directory's path cannot be told) is left out.
  Result<FileRecord> Hold(int parent, std::string_view base, std::string_view shown, std::string_view again = {});

 private:
  friend class FileRecord;

  // Locks the byte of "held" that `digest` picks for `record` without
  // waiting (once for all the set's records that pick it): false when
  // another set holds it; true when it is taken, or cannot be taken for
  // another reason.
  bool LockByte(FileRecord& record, const crypto::Sha256Digest& digest);
  // Lets the bytes go that `record` locked and no other record of the set
  // still does.
  void Release(FileRecord& record);

  const std::filesystem::path path_;
  std::mutex mu_;  // guards the fields below
  int dir_ = -1;   // opened on first use; -1 once it cannot be used
  int held_ = -1;  // "held", opened with dir_; -1 when it cannot be used
  bool tried_ = false;
  std::map<int64_t, int> locked_;  // bytes of "held" locked, and how many records lock each
};

}  // namespace tv

#endif  // TOLVENAR_CORE_VERSION_RECORD_H_
