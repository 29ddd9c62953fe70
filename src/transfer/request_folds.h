// The record of the files that the downloads of one request hold at their
// destinations, shared by the workers of those transfers.
//
// A request that starts several transfers (a collection download: one per
// asset, into one directory) is one unit: no two of its files may end as one
// file at a destination that folds names, whichever transfer writes them and
// in whatever order they run. The workers of a group therefore judge, create
// and note their files in one FoldGuard per destination root, one at a time
// (RequestFolds::With). What the guards hold is rebuilt from the store
// whenever a run of the group finds them empty: the first run of the group
// in this daemon, and the first after every run of it had ended (so a group
// keeps no memory, and no open file, while none of its transfers runs).
//
//   RequestFolds::Running running(folds);   // for the length of a run
//   folds.With([&](RequestFolds::Guards& g) { ... check, create, note ... });

#ifndef TOLVENAR_TRANSFER_REQUEST_FOLDS_H_
#define TOLVENAR_TRANSFER_REQUEST_FOLDS_H_

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/fold_guard.h"
#include "core/version_record.h"

namespace tv::transfer {

class RequestFolds {
 public:
  // What the group's runs hold: one guard per destination root (the
  // directory its paths are relative to, as its path is spelled).
  struct Guards {
    bool seeded = false;  // the files the store knows of are noted
    std::map<std::string, FoldGuard> by_root;
  };

  // Marks a run of the group as under way for its lifetime; when the last
  // such run ends, the guards are dropped.
  class Running {
   public:
    explicit Running(RequestFolds& folds);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    RequestFolds& folds_;
  };

  // Runs `fn(guards)` alone among the runs of the group and answers what it
  // answers. The caller's check of a file, its creation and its note go in
  // one call, so that two transfers can never both create a file that the
  // destination takes for one: that is why the lock is held across their
  // I/O (the guard's lookups and the file's open, no transfer of bytes), and
  // why `fn` must do nothing else. `fn` must not call With again.
  template <class F>
  decltype(auto) With(F&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return fn(guards_);
  }

  // The download records by which the group's runs hold their files, in
  // `dir` (that of the first call; later calls answer the same records),
  // for a caller that is a Running of the group: they are dropped with the
  // guards.
  // One set for the group: the locks of its files exclude every other
  // download, but not one another, since the guards judge the group's files
  // against one another (core/version_record.h).
  VersionRecords& Records(const std::filesystem::path& dir);

 private:
  std::mutex mu_;  // guards the fields below
  int runs_ = 0;   // runs of the group under way
  Guards guards_;
  std::unique_ptr<VersionRecords> records_;  // made at the first Records
};

// The RequestFolds of each group, one for all the transfers of a group, kept
// as long as the manager keeps their workers (empty while no run of the
// group is under way). Not thread-safe: the manager holds it under its own
// lock.
class RequestFoldsByGroup {
 public:
  // The record of `group` (not empty), made at its first use.
  std::shared_ptr<RequestFolds> For(const std::string& group);

 private:
  std::map<std::string, std::shared_ptr<RequestFolds>> groups_;
};

}  // namespace tv::transfer

#endif  // TOLVENAR_TRANSFER_REQUEST_FOLDS_H_
