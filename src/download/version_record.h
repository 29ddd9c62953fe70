// What identifies the version of the object that a downloaded file's bytes
// come from, kept between runs.
//
// Each output directory holds the records of the files written into it in
// its private directory ".tolvenar/download" (mode 0700), one file per
// session file named by the 64 lower-case hex digits of the SHA-256 of the
// file's name in the session. No file of a session can take the place of a
// record: the downloader refuses session names in that directory (see
// InPrivateDir). A record is replaced by writing "<name>.new" beside it and
// renaming it over; it is not synced, because a record that a crash leaves
// torn or empty does not read and counts as no record at all, which never
// lets a file be kept or continued.
//
// Record format (text): the line "tolvenar download version 1", the
// object's size in decimal, its ETag, its bucket, each on a line of its own,
// then the object key up to the end of the file.

#ifndef TOLVENAR_DOWNLOAD_VERSION_RECORD_H_
#define TOLVENAR_DOWNLOAD_VERSION_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tv::download {

// One version of one object.
struct ObjectVersion {
  std::string bucket;
  std::string key;
  std::string etag;  // as the store sent it, quotes included; never empty in a record
  int64_t size = 0;

  friend bool operator==(const ObjectVersion&, const ObjectVersion&) = default;
};

// The private directory, relative to the output directory.
inline constexpr std::string_view kPrivateDir = ".tolvenar/download";

// True when the session name `name` is the private directory, lies in it, or
// is the first element of its path (a file there would take the directory's
// place).
bool InPrivateDir(std::string_view name);

// The records of one output directory. Not safe for concurrent use; two runs
// into one directory at once are not coordinated.
class VersionRecords {
 public:
  // `out_dir` is the output directory's open handle, which must outlive the
  // records; `shown` its path for messages. Nothing is created until a
  // record is saved.
  VersionRecords(int out_dir, std::string shown);
  ~VersionRecords();
  VersionRecords(const VersionRecords&) = delete;
  VersionRecords& operator=(const VersionRecords&) = delete;

  // The record of the session file `name`; none when there is none or it
  // does not read as one.
  std::optional<ObjectVersion> Load(std::string_view name);

  // Records `version` for `name` (its etag must not be empty). Failure:
  // "keep version of %s: %w" (name).
  Status Save(std::string_view name, const ObjectVersion& version);

  // Removes the record of `name`, if any. Failure: "drop version of %s: %w".
  Status Remove(std::string_view name);

 private:
  // The private directory's handle, made (with its parent) when `create`;
  // -1 with errno ENOENT when it is missing and not to be made.
  Result<int> Dir(bool create);

  int out_dir_;
  std::string shown_;
  int dir_ = -1;
};

}  // namespace tv::download

#endif  // TOLVENAR_DOWNLOAD_VERSION_RECORD_H_
