// The download file step of a worker: the destination is sized first, each
// stored chunk is fetched as one ranged read and written at its offset as the
// bytes arrive, and once every chunk is on disk the file's checksum is taken
// by reading the file back from its start, so that it is of the bytes the
// file holds, whichever way they were written. Every range of a file comes
// from one version of the object: the ETag of the first answer is kept with
// the file and asked for (If-Match) by every later range, in this run and in
// later ones; an object that changed, or whose size is not the one the
// transfer holds, fails the file. A run that finds chunks stored without a
// version kept fetches them again (a store that names no version has each
// resumed file fetched whole). Where the file system allows and the
// system offers huge pages, the writes go straight to the device
// (DirectWriter), which spares the copy into the page cache and its
// write-back: most of a download's CPU time otherwise.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/confined.h"
#include "core/files.h"
#include "core/fold_guard.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version_record.h"
#include "storage/checksum.h"
#include "transfer/request_folds.h"
#include "transfer/worker.h"

namespace tv::transfer {
namespace {

// Bytes of a range written to the file at a time. Through the page cache:
// few enough that the buffer stays in the core's first-level cache for the
// kernel's copy (writes of 64 KiB and more measured slower: that copy then
// misses). Straight to the device, where the bytes are not copied: one huge
// page, which the device takes in one piece (measured against 1 MiB of
// ordinary pages: half the wall time, a fifth less CPU; 1 MiB of a huge page
// costs a tenth more of both).
constexpr size_t kWriteSize = 32 * 1024;
constexpr size_t kDirectWriteSize = PageBuffer::kHugePageSize;

int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool WillRetry(const Context& ctx, int attempt, const Error& err) {
  return attempt < kMaxAttempts - 1 && !IsFatalError(err) && !IsCredentialError(err) && !ctx.Done();
}

// Creates `dir` and its missing parents with mode 0755 (less the umask).
Status MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Make<PathError>("mkdir", dir.string(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) TV_RETURN_IF_ERROR(MakeDirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Error::Make<PathError>("mkdir", dir.string(), errno));
  }
  return Ok();
}

// Where a download's file goes: the destination directory, the only one
// opened by its path, and the path below it. A file stored with its root
// (db::TransferFile::dest_root) has that root as its destination and the
// rest of its path below it, which must then be clean (CleanRelative);
// nothing when it is not. A file without one (a "transfer.start" of the
// console, a row of a release that kept none) whose path is a directory
// joined with its name keeps the whole name below that directory; any other
// path has its own directory as the destination and its last element as the
// name.
struct Destination {
  std::string dir;
  std::string rel;
};

std::optional<Destination> DestinationOf(const std::string& path, const std::string& name, const std::string& root) {
  if (!root.empty()) {
    const std::string prefix = root.ends_with('/') ? root : root + '/';
    if (!path.starts_with(prefix) || !CleanRelative(std::string_view(path).substr(prefix.size()))) {
      return std::nullopt;
    }
    return Destination{root, path.substr(prefix.size())};
  }
  if (!name.empty() && CleanRelative(name) && path.size() > name.size() && path.ends_with(name) &&
      path[path.size() - name.size() - 1] == '/') {
    const std::string dir = path.substr(0, path.size() - name.size() - 1);
    return Destination{dir.empty() ? "/" : dir, name};
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return Destination{".", path};
  return Destination{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Where a file is judged against the others of its request: the directory
// whose guard judges it (opened by its path) and the file's path below it.
struct FoldPlace {
  std::string root;
  std::string rel;
};

// The deepest directory that the destination directory (DestinationOf) of
// every file of `files` without a root lies in, so that those files are
// judged by one guard below it: two spellings of one directory that the
// destination takes for one (a "transfer.start" whose names do not end its
// paths, "D/Sub/x.txt" and "D/SUB/x.txt") are then told for one, as they are
// below a root. Empty when there is no such file, or one whose directory is
// not absolute and clean (each file is then judged below its own directory).
std::string FoldRootOf(const std::vector<db::TransferFile>& files) {
  std::optional<std::vector<std::string>> common;
  for (const db::TransferFile& f : files) {
    if (!f.dest_root.empty()) continue;
    const std::optional<Destination> dest = DestinationOf(f.src_path, f.name, f.dest_root);
    if (!dest) continue;  // its open fails
    const std::filesystem::path dir(dest->dir);
    if (!dir.is_absolute() || dir.lexically_normal() != dir || (dest->dir.size() > 1 && dest->dir.ends_with('/'))) {
      return "";
    }
    std::vector<std::string> parts;
    for (const std::filesystem::path& p : dir.relative_path()) parts.push_back(p.string());
    if (!common) {
      common = std::move(parts);
      continue;
    }
    size_t n = 0;
    while (n < common->size() && n < parts.size() && (*common)[n] == parts[n]) ++n;
    common->resize(n);
  }
  if (!common) return "";
  std::string out;
  for (const std::string& p : *common) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Where the file at `dest` is judged: below `fold_root` (FoldRootOf; empty
// for a file with a root, which is judged below it) where it lies there,
// else below its own destination directory.
FoldPlace FoldPlaceOf(const Destination& dest, const std::string& fold_root) {
  if (fold_root.empty() || dest.dir == fold_root) return FoldPlace{dest.dir, dest.rel};
  const std::string prefix = fold_root == "/" ? fold_root : fold_root + "/";
  if (!dest.dir.starts_with(prefix)) return FoldPlace{dest.dir, dest.rel};
  std::string rel = dest.dir.substr(prefix.size()) + "/" + dest.rel;
  if (!CleanRelative(rel)) return FoldPlace{dest.dir, dest.rel};
  return FoldPlace{fold_root, std::move(rel)};
}

// A destination file a run holds: open, and its record held (the locks by
// which one download at a time writes it; core/version_record.h).
struct HeldFile {
  Fd fd;
  FileRecord record;
  bool whole = false;  // found whole (see OpenDestination): only noted
};

// Opens the file at `path` for reading and writing (created with mode 0644
// where missing), and holds its record: its destination directory
// (DestinationOf, `dest_root`) is created where missing and opened by its
// path, and every directory below it, and the file, beneath that handle
// (core/confined). A path that does not lie beneath its root, a path in the
// program's own directory of the destination and what the walk refuses fail
// with a "file_error" whose message names the file. A file that the
// destination takes for one noted in `folds` (the records of the request's
// files, one per root: FoldPlaceOf with `fold_root`) under another name
// fails with the FoldedNameError; a file whose record another download holds
// fails, before the file is created, with a LocalFileError "another download
// is writing <path>; resume this download once that one has ended"; every
// other file opened is noted in `folds` as soon as it is created.
// With `whole_size`, the run has nothing left to write to the file once it
// holds that many bytes: a file found so that nothing wrote since the file
// `file_index` of the transfer `transfer_id` left it (FileRecord::LeftBy),
// or, with `same_bytes`, that was found to hold the bytes the transfer took
// the checksum of (HoldsItsChecksum), overwrites nothing and is only noted,
// whichever file the destination takes it for (two names that a
// deduplicating tool made one file, say); a missing, other-sized or
// rewritten one is opened as any file to be written is.
Result<HeldFile> OpenDestination(const std::string& path, const std::string& name, const std::string& dest_root,
                                 const std::string& fold_root, std::map<std::string, FoldGuard>& folds,
                                 std::optional<int64_t> whole_size, bool same_bytes, VersionRecords& records,
                                 const std::string& transfer_id, int64_t file_index) {
  auto refused = [&](const std::string& why) {
    return Fail(Error::Make<CodedError>("file_error", "Could not write the local file " + path + ": " + why));
  };
  const std::optional<Destination> found = DestinationOf(path, name, dest_root);
  if (!found) return refused("it does not lie beneath its destination " + dest_root);
  const Destination& dest = *found;
  if (InProgramDir(dest.rel)) {
    return refused(
        Errorf("filename {} lies in the program's own directory {} of the destination", Quote(dest.rel), kProgramDir)
            .Message());
  }
  TV_RETURN_IF_ERROR(MakeDirs(dest.dir));
  TV_ASSIGN_OR_RETURN(ConfinedDir root, ConfinedDir::OpenPath(dest.dir));
  const FoldPlace place = FoldPlaceOf(dest, dest_root.empty() ? fold_root : std::string());
  FoldGuard& guard = folds[place.root];
  // Judged below the directory the transfer's destinations lie in (its own
  // where it has a root), opened beneath its own as every file is.
  std::optional<ConfinedDir> below;
  if (place.root != dest.dir) {
    TV_ASSIGN_OR_RETURN(ConfinedDir at, ConfinedDir::OpenPath(place.root));
    below = std::move(at);
  }
  auto note = [&] { below ? guard.Note(below->fd(), place.rel) : guard.Note(root.fd(), dest.rel); };
  auto hold = [&](const ConfinedDir& dir, const std::string& base) -> Result<FileRecord> {
    auto held = records.Hold(dir.fd(), base, path, "resume this download once that one has ended");
    // A LocalFileError: the transfer fails with its text (a "storage_error").
    if (!held && As<FileHeldError>(held.error()) != nullptr) {
      return Fail(Error::Make<LocalFileError>(held.error().Message()));
    }
    return held;
  };
  std::optional<FileRecord> record;
  if (whole_size) {
    if (auto leaf = OpenLeaf(root, dest.rel, /*create=*/false)) {
      auto fd = OpenFileIn(leaf->first, leaf->second, O_RDWR, 0, dest.rel);
      struct stat st;
      if (fd && ::fstat(fd->get(), &st) == 0 && st.st_size == *whole_size) {
        TV_ASSIGN_OR_RETURN(record, hold(leaf->first, leaf->second));
        if (record->LeftBy(transfer_id, file_index, FileState::Of(st)) || same_bytes) {
          note();
          return HeldFile{*std::move(fd), *std::move(record), true};
        }
      }
    }
  }
  if (below) {
    if (std::optional<std::string> other = guard.Check(below->fd(), place.rel)) {
      return Fail(OneFileError(*other, place.rel));
    }
  }
  auto leaf = OpenLeaf(root, dest.rel, /*create=*/true, below ? nullptr : &guard);
  if (!leaf && As<ConfinementError>(leaf.error()) != nullptr) return refused(leaf.error().Message());
  if (!leaf) return Fail(leaf.error());
  if (!record) {
    TV_ASSIGN_OR_RETURN(record, hold(leaf->first, leaf->second));
  }
  auto fd = OpenFileIn(leaf->first, leaf->second, O_RDWR | O_CREAT, 0644, dest.rel);
  if (!fd && As<ConfinementError>(fd.error()) != nullptr) return refused(fd.error().Message());
  if (!fd) return Fail(fd.error());
  note();
  return HeldFile{*std::move(fd), *std::move(record), false};
}

// Whether the file's destination holds the `size` bytes whose checksum
// the transfer kept when it had them all (none kept: false): a file that
// something changed since (a deduplicating tool's link to a file of the
// same bytes, say) may still hold them. Read before the file is judged,
// so that no lock of the request is held across its bytes.
bool HoldsItsChecksum(const db::TransferFile& file, const std::string& name, int64_t size) {
  if (file.checksum.empty()) return false;
  const std::optional<Destination> dest = DestinationOf(file.src_path, name, file.dest_root);
  if (!dest) return false;
  auto root = ConfinedDir::OpenPath(dest->dir);
  if (!root) return false;
  auto fd = OpenFileBeneath(*root, dest->rel, O_RDONLY, 0, /*create_dirs=*/false);
  struct stat st;
  if (!fd || ::fstat(fd->get(), &st) != 0 || st.st_size != size) return false;
  auto sum = storage::FileBlake3(fd->get(), size);
  return sum && *sum == file.checksum;
}

Error WriteFailed(const std::string& path, Error cause) {
  return Error::Make<LocalFileError>("Could not write the local file " + path, std::move(cause));
}

// True while `path` still names the open file `fd` itself (a link there,
// even to the file, is another name).
bool StillNamed(int fd, const std::string& path) {
  struct stat by_fd, by_path;
  if (::fstat(fd, &by_fd) != 0 || ::lstat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

// Group commit of one file's writes: Sync returns once every byte written
// to the file before the call is on disk. A caller that comes while another
// caller's fdatasync is under way waits for it and then, unless a sync that
// began after its call covers it, starts the next one for all that came
// meanwhile; so chunks that finish together share one fdatasync. A failed
// sync fails every later call too, since the kernel reports a write-back
// error only once.
class FileSync {
 public:
  explicit FileSync(int fd) : fd_(fd) {}

  // 0, or the errno of the failed fdatasync.
  int Sync() {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t ticket = ++requested_;
    while (err_ == 0 && synced_ < ticket) {
      if (!running_) {
        running_ = true;
        const uint64_t covers = requested_;  // their writes all came before this sync
        lock.unlock();
        const int err = ::fdatasync(fd_) == 0 ? 0 : errno;
        lock.lock();
        running_ = false;
        if (err != 0) {
          err_ = err;
        } else {
          synced_ = covers;
        }
        cv_.notify_all();
      } else {
        cv_.wait(lock);
      }
    }
    return err_;
  }

 private:
  const int fd_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  uint64_t requested_ = 0;  // calls so far
  uint64_t synced_ = 0;     // calls covered by a finished sync
  bool running_ = false;
  int err_ = 0;
};

// Notes in `guards` every file that a run of the group of `own` has opened
// (stored "active", which a run stores only once it has opened the file as
// its own: written in part or being written; or "complete"), the group being
// the transfers of own's request_group, or `own` alone: after a restart, or
// once every run of the group had ended, the files the request holds are
// known again before any other is opened. A file not opened yet (the one
// about to be judged among them), a refused one and one whose run ended
// before its open are stored "pending" and hold no place. A file of an
// earlier run that is judged again is noted too, but vouches for nothing
// (FoldGuard::Check), so the verdicts do not depend on the order in which
// the store lists the files.
Status SeedFolds(DB* store, const db::Transfer& own, RequestFolds::Guards& guards) {
  TV_ASSIGN_OR_RETURN(std::vector<db::TransferFile> files, own.request_group.empty()
                                                               ? store->GetTransferFiles(own.id)
                                                               : store->ListGroupFiles(own.request_group));
  const std::string pending(StatusName(FileStatus::kPending));
  for (size_t from = 0; from < files.size();) {
    size_t to = from;
    while (to < files.size() && files[to].transfer_id == files[from].transfer_id) ++to;
    const std::string fold_root = FoldRootOf(std::vector<db::TransferFile>(files.begin() + from, files.begin() + to));
    for (; from < to; ++from) {
      const db::TransferFile& f = files[from];
      if (f.status == pending) continue;
      const std::optional<Destination> dest = DestinationOf(f.src_path, f.name, f.dest_root);
      if (!dest) continue;
      const FoldPlace place = FoldPlaceOf(*dest, f.dest_root.empty() ? fold_root : std::string());
      auto root = ConfinedDir::OpenPath(place.root);
      if (root) guards.by_root[place.root].Note(root->fd(), place.rel);
    }
  }
  guards.seeded = true;
  return Ok();
}

}  // namespace

// What the chunk tasks of one file download share.
struct Worker::downloadState {
  // Direct writes pay only from huge pages: a device takes ordinary pages
  // one piece each, and measured slower than the page cache so (twice the
  // wall time), though with less CPU. `pinned` is the ETag an earlier run
  // kept with the file ("" when none did).
  downloadState(int fd, const std::string& path, std::string key, std::string pinned)
      : fd(fd), key(std::move(key)), sync(fd), pin(std::move(pinned)), pinStored(!pin.empty()) {
    if (PageBuffer::HugePagesOffered()) writer.emplace(fd, path);
  }

  // The version the ranges must come from: "" until an answer named one.
  std::string pinnedVersion() {
    std::lock_guard<std::mutex> lock(mu);
    return pin;
  }

  // Takes an answer of version `etag`: the first one pins the file to it;
  // an answer of another version means the object changed.
  Status holdTo(std::string_view etag) {
    std::lock_guard<std::mutex> lock(mu);
    if (pin.empty()) {
      pin = std::string(etag);
      return Ok();
    }
    if (etag != pin) return Fail(storage::ObjectChangedError(key));
    return Ok();
  }

  // The pinned version while the store does not hold it yet.
  std::optional<std::string> unstoredPin() {
    std::lock_guard<std::mutex> lock(mu);
    if (pinStored || pin.empty()) return std::nullopt;
    return pin;
  }
  void pinIsStored() {
    std::lock_guard<std::mutex> lock(mu);
    pinStored = true;
  }

  // A write under writeMu. Positional writes to disjoint ranges need no lock,
  // but the kernel serialises writes to one file anyway (direct ones too,
  // while they fill the file's holes), and waiting here sleeps where waiting
  // for the inode's lock spins (measured: a tenth of the CPU time of a
  // download through the page cache).
  Status Write(std::string_view data, int64_t offset) {
    std::lock_guard<std::mutex> lock(writeMu);
    return writer ? writer->Write(data, offset) : PWrite(fd, data, offset);
  }

  // The alignment of direct writes, or 0 when they go through the page cache.
  size_t directAlign() const { return writer ? writer->alignment() : 0; }

  // The bytes a chunk gathers between writes, and their alignment: file
  // offsets that are multiples of it sit at buffer addresses that are too.
  size_t writeSize() const { return directAlign() != 0 ? std::max(kDirectWriteSize, directAlign()) : kWriteSize; }
  size_t writeAlign() const { return directAlign() != 0 ? directAlign() : 1; }

  // A buffer for gathering `span` bytes: of writeSize() bytes, or of fewer
  // when fewer are asked for (a small file costs no huge page), and one a
  // chunk task gave back if that is large enough: the few buffers of the
  // tasks in flight serve every chunk of the file.
  Result<PageBuffer> takeBuffer(size_t span) {
    const size_t size = std::min(span, writeSize());
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!spare.empty() && spare.back().size() >= size) {
        PageBuffer b = std::move(spare.back());
        spare.pop_back();
        return b;
      }
    }
    return PageBuffer::Allocate(size);
  }
  void giveBack(PageBuffer b) {
    std::lock_guard<std::mutex> lock(mu);
    spare.push_back(std::move(b));
  }

  const int fd;
  const std::string key;
  std::optional<DirectWriter> writer;  // when direct writes may pay
  std::mutex writeMu;
  FileSync sync;
  std::mutex mu;                  // guards the fields below
  std::string pin;                // ETag of the version the file is held to; "" until known
  bool pinStored;                 // the store holds pin
  std::vector<PageBuffer> spare;  // write buffers not in use
};

Status Worker::downloadFile(const Context& s, uploadRun& run, const db::TransferFile& file) {
  const std::string& id = transfer_.id;
  const std::string name = file.name.empty() ? std::filesystem::path(file.src_path).filename().string() : file.name;
  const std::string key = transfer_.prefix + name;
  log::Default()->Info("download file started", {{"transfer_id", id},
                                                 {"file_index", file.file_index},
                                                 {"dst_path", file.src_path},
                                                 {"size_bytes", file.size_bytes},
                                                 {"bucket", transfer_.bucket},
                                                 {"key", key}});
  auto chunks = db_->ListChunksByFile(id, file.file_index);
  if (!chunks) return failStep(s, "db_error", chunks.error());

  // Two files of one request never end as one file: where the destination
  // takes two names for one (a file system that folds letter case or Unicode
  // forms, or a link), this file would overwrite the bytes of an earlier one,
  // of this transfer or of another of its request. It is left unwritten and
  // the run goes on with the files after it; the transfer fails at its end
  // (run()).
  if (!run.foldRoot) {
    auto files = db_->GetTransferFiles(id);
    if (!files) return failStep(s, "db_error", files.error());
    run.foldRoot = FoldRootOf(*files);
  }
  if (Status st = folds_->With([&](RequestFolds::Guards& g) { return g.seeded ? Ok() : SeedFolds(db_, transfer_, g); });
      !st) {
    return failStep(s, "db_error", st.error());
  }
  // A file whose every chunk is stored complete, of the version kept with
  // it, is not written again if it still holds them all.
  std::optional<int64_t> whole_size;
  if (!file.object_etag.empty() && file.size_bytes >= 0 &&
      std::all_of(chunks->begin(), chunks->end(),
                  [](const db::Chunk& c) { return c.status == StatusName(ChunkStatus::kComplete); })) {
    whole_size = file.size_bytes;
  }
  const bool same_bytes = whole_size && HoldsItsChecksum(file, name, *whole_size);
  VersionRecords& records = folds_->Records(options_.records_dir);
  auto opened = folds_->With([&](RequestFolds::Guards& g) {
    return OpenDestination(file.src_path, name, file.dest_root, *run.foldRoot, g.by_root, whole_size, same_bytes,
                           records, id, file.file_index);
  });
  if (!opened && As<FoldedNameError>(opened.error()) != nullptr) {
    log::Default()->Warn("download file is another file of the request at the destination",
                         {{"transfer_id", id}, {"file_index", file.file_index}, {"err", opened.error()}});
    if (!run.folded) run.folded = Error::Make<LocalFileError>(opened.error().Message());
    if (Status st = db_->UpdateFileStatus(id, file.file_index, StatusName(FileStatus::kPending)); !st) {
      return failStep(s, "db_error", st.error());
    }
    return Ok();
  }
  if (!opened && As<LocalFileError>(opened.error()) != nullptr) return failStep(s, "storage_error", opened.error());
  if (!opened) return failStep(s, "file_error", opened.error());
  HeldFile& dest = *opened;
  const Fd closer = std::move(dest.fd);
  // Stored "active" only now that the run holds the file as its own: the
  // status is what tells a later seed (SeedFolds) that a run opened it, so
  // a file is never judged against a record that holds it before it was
  // opened, and one whose run ended before its open holds no place.
  if (Status st = db_->UpdateFileStatus(id, file.file_index, StatusName(FileStatus::kActive)); !st) {
    return failStep(s, "db_error", st.error());
  }
  const int fd = closer.get();
  struct stat held;
  if (::fstat(fd, &held) != 0) return failStep(s, "file_error", Error::Make<PathError>("stat", file.src_path, errno));
  // What the file holds counts only where nothing wrote it since this file
  // of the transfer left it (another download, whichever way it was
  // started, or anything else). From now on the record says that the
  // transfer holds the file; whenever the step ends (the transfer pauses,
  // fails or ends), it keeps the state the file is left in, its
  // modification time marked so that no later write leaves it in place.
  const bool rewritten = !dest.whole && !dest.record.LeftBy(id, file.file_index, FileState::Of(held));
  dest.record.Mark(id, file.file_index, std::nullopt);
  struct LeaveMark {
    FileRecord& record;
    int fd;
    bool wrote;
    const std::string& id;
    int64_t index;
    ~LeaveMark() {
      std::optional<FileState> left;
      struct stat st;
      if (wrote) {
        left = SealModificationTime(fd);
      } else if (::fstat(fd, &st) == 0) {
        left = FileState::Of(st);
      }
      // A state that cannot be told is no state to continue from.
      if (left) {
        record.Mark(id, index, left);
      } else {
        record.Remove();
      }
    }
  } leave{dest.record, fd, !dest.whole, id, file.file_index};
  // A chunk stored as complete is only in the file while the file still
  // reaches its end: one removed or cut short since an earlier run has lost
  // those bytes, and sizing it would put zeros in their place. And it is of
  // the version the file is held to only when the file was held to one as
  // it was fetched: with no version kept (rows of a release that kept none,
  // a store that names no version, or named none before this run) nothing
  // tells which version the stored chunks came from, and the version this
  // run pins need not be theirs. Such chunks are stored as pending again
  // before the file is sized, so that no later run takes them either; the
  // whole file is then fetched under the version this run pins.
  // A file rewritten since holds none of them, whatever their version.
  const bool unpinned = file.object_etag.empty() || rewritten;
  if (rewritten && !file.object_etag.empty()) {
    if (Status st = db_->UpdateFileObjectETag(id, file.file_index, ""); !st) return failStep(s, "db_error", st.error());
  }
  int64_t lost = 0, untrusted = 0;
  for (db::Chunk& c : *chunks) {
    if (c.status != StatusName(ChunkStatus::kComplete) || c.byte_length <= 0) continue;
    if (c.byte_offset + c.byte_length > static_cast<int64_t>(held.st_size) && !rewritten) {
      ++lost;
    } else if (unpinned) {
      ++untrusted;
    } else {
      continue;
    }
    c.status = StatusName(ChunkStatus::kPending);
    c.etag.clear();
    if (Status st = db_->UpsertChunk(c); !st) return failStep(s, "db_error", st.error());
  }
  if (lost > 0) {
    log::Default()->Warn("local file lost downloaded chunks, fetching them again",
                         {{"transfer_id", id}, {"file_index", file.file_index}, {"chunks", lost}});
  }
  if (untrusted > 0 && rewritten) {
    log::Default()->Warn("local file was written by another since this transfer left it, fetching it again",
                         {{"transfer_id", id}, {"file_index", file.file_index}, {"chunks", untrusted}});
  } else if (untrusted > 0) {
    log::Default()->Warn("downloaded chunks were kept without the object's version, fetching them again",
                         {{"transfer_id", id}, {"file_index", file.file_index}, {"chunks", untrusted}});
  }
  if (file.size_bytes >= 0 && ::ftruncate(fd, file.size_bytes) != 0) {
    return failStep(s, "file_error", Error::Make<PathError>("truncate", file.src_path, errno));
  }

  downloadState state(fd, file.src_path, key, rewritten ? std::string() : file.object_etag);
  fileRun fr;
  fr.fd = fd;
  fr.path = file.src_path;
  fr.download = &state;
  fr.key = key;
  fr.fileIndex = file.file_index;
  fr.fileName = name;
  fr.sizeBytes = file.size_bytes;

  std::vector<pendingUpload> pending;
  int number = 0;
  for (const db::Chunk& c : *chunks) {
    ++number;
    if (c.status == StatusName(ChunkStatus::kComplete)) {
      run.bytesDone += c.byte_length;
    } else {
      pending.push_back(pendingUpload{c, number});
    }
  }

  Clock::time_point dispatch_start = Clock::now();
  dispatchResult result =
      dispatchChunks(s, pending, [&](const Context& c, const pendingUpload& p) -> Result<storage::Part> {
        TV_RETURN_IF_ERROR(downloadChunk(c, run, fr, p.chunk));
        return storage::Part{p.partNumber, ""};
      });
  if (auto end = endChunkPhase(s, run, fr, result, Direction::kDownload, dispatch_start)) return Fail(*end);

  // Every chunk is durable already; the sync also covers the file's size.
  if (::fsync(fd) != 0) {
    return failStep(s, "storage_error",
                    WriteFailed(file.src_path, Error::Make<PathError>("fsync", file.src_path, errno)));
  }
  if (options_.before_download_checksum) options_.before_download_checksum(file.src_path);

  // The checksum is of what the file holds, read back from its start: not of
  // the bytes as they arrived, which a faulty write could have changed. Where
  // the writes went straight to the device, so does the read.
  log::Default()->Debug("postamble: computing checksum",
                        {{"transfer_id", id}, {"file_index", file.file_index}, {"size_bytes", file.size_bytes}});
  Clock::time_point t = Clock::now();
  auto sum = storage::FileBlake3FromDevice(fd, file.src_path, file.size_bytes, state.directAlign());
  log::Default()->Debug("postamble: checksum done",
                        {{"transfer_id", id}, {"file_index", file.file_index}, {"elapsed_ms", MillisSince(t)}});
  if (!sum) {
    return failStep(s, "storage_error",
                    Error::Make<LocalFileError>("Could not read the local file " + file.src_path, sum.error()));
  }
  // The bytes are only where the user looks for them if the path still names
  // the file written (its directory may have been removed or replaced).
  if (!StillNamed(fd, file.src_path)) {
    return failStep(s, "storage_error",
                    Error::Make<LocalFileError>("The local file " + file.src_path +
                                                " was removed or replaced while it was downloaded"));
  }

  t = Clock::now();
  if (Status st = db_->UpdateFileChecksum(id, file.file_index, *sum); !st) return failStep(s, "db_error", st.error());
  if (Status st = db_->UpdateFileStatus(id, file.file_index, StatusName(FileStatus::kComplete)); !st) {
    return failStep(s, "db_error", st.error());
  }
  log::Default()->Debug("postamble: DB file status updated",
                        {{"transfer_id", id}, {"file_index", file.file_index}, {"elapsed_ms", MillisSince(t)}});
  log::Default()->Info("file download complete", {{"transfer_id", id},
                                                  {"file_index", file.file_index},
                                                  {"file_name", name},
                                                  {"checksum", *sum},
                                                  {"size_bytes", file.size_bytes}});
  emit(CompletedFile{id, file.file_index, name, *sum, file.size_bytes});
  return Ok();
}

Status Worker::downloadChunk(const Context& c, uploadRun& run, const fileRun& file, const db::Chunk& chunk) {
  log::Default()->Debug("downloading chunk", {{"transfer_id", transfer_.id},
                                              {"file_index", file.fileIndex},
                                              {"chunk", chunk.chunk_index},
                                              {"bytes", chunk.byte_length}});
  if (chunk.byte_length > 0) {
    // Each attempt writes the range from its start as the bytes stream in,
    // gathered into writes of up to writeSize() bytes: a retried range
    // rewrites its whole span. Position i of the buffer holds the byte at
    // window + i, window a multiple of writeAlign(), so that the writes can
    // go to the device.
    std::optional<Error> write_err;
    const int64_t align = static_cast<int64_t>(file.download->writeAlign());
    auto buffer = file.download->takeBuffer(static_cast<size_t>(chunk.byte_offset % align + chunk.byte_length));
    if (!buffer) return Fail(WriteFailed(file.path, buffer.error()));
    struct Returner {
      downloadState* state;
      PageBuffer& buffer;
      ~Returner() { state->giveBack(std::move(buffer)); }
    } returner{file.download, *buffer};
    // A buffer smaller than writeSize() holds the whole range.
    char* const gathered = buffer->data();
    const size_t capacity = std::min(buffer->size(), file.download->writeSize());
    int64_t window = 0;  // file offset of gathered[0]
    size_t from = 0;     // gathered[from, held) is still to write
    size_t held = 0;
    auto flush = [&]() -> Status {
      const std::string_view data(gathered + from, held - from);
      if (Status w = file.download->Write(data, window + static_cast<int64_t>(from)); !w) {
        write_err = w.error();
        return w;
      }
      if (held == capacity) {
        window += static_cast<int64_t>(capacity);
        held = 0;
      }
      from = held;
      return Ok();
    };
    // The answer must come from the version the file is held to, and name
    // the size the transfer holds.
    storage::RangeExpectation expect;
    expect.object_size = file.sizeBytes;
    expect.on_version = [&](std::string_view etag) { return file.download->holdTo(etag); };
    Status st = retryWithBackoff(
        c,
        [&](int attempt) -> Status {
          window = chunk.byte_offset / align * align;
          from = held = static_cast<size_t>(chunk.byte_offset - window);
          expect.etag = file.download->pinnedVersion();
          Status got = run.backend->DownloadPart(c, transfer_.bucket, file.key, chunk.byte_offset, chunk.byte_length,
                                                 expect, [&](std::string_view piece) -> Status {
                                                   while (!piece.empty()) {
                                                     const size_t n = std::min(capacity - held, piece.size());
                                                     std::memcpy(gathered + held, piece.data(), n);
                                                     held += n;
                                                     piece.remove_prefix(n);
                                                     if (held == capacity) TV_RETURN_IF_ERROR(flush());
                                                   }
                                                   return Ok();
                                                 });
          if (got && held > from) (void)flush();
          if (write_err) return Ok();  // a local write is not retried; reported below
          if (!got && WillRetry(c, attempt, got.error())) {
            announceChunkRetry(chunk, attempt, got.error(), got.error().Message(), "chunk download error, retrying");
          }
          return got;
        },
        options_.sleep);
    if (write_err) {
      return Fail(WriteFailed(file.path, Wrap(*write_err, fmt::format("write chunk {}", chunk.chunk_index))));
    }
    if (!st) {
      if (!IsCredentialError(st.error())) (void)db_->IncrementChunkAttempts(transfer_.id, chunk.chunk_index);
      return st;
    }
    // The chunk is marked complete only once its bytes are on disk, and the
    // version they came from is in the store: a later run must ask for it.
    if (int err = file.download->sync.Sync(); err != 0) {
      return Fail(WriteFailed(file.path, Wrap(Error::Make<PathError>("fdatasync", file.path, err),
                                              fmt::format("write chunk {}", chunk.chunk_index))));
    }
    if (std::optional<std::string> pin = file.download->unstoredPin()) {
      if (Status kept = db_->UpdateFileObjectETag(transfer_.id, file.fileIndex, *pin); !kept) {
        return Fail(Error::Make<CodedError>("db_error", userFacingMessage("db_error", kept.error()),
                                            std::make_shared<Error>(kept.error())));
      }
      file.download->pinIsStored();
    }
  }
  (void)db_->MarkChunkComplete(transfer_.id, chunk.chunk_index, "");
  countFinishedChunk(run, file, chunk);
  return Ok();
}

}  // namespace tv::transfer
