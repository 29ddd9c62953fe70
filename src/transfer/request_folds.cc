#include "transfer/request_folds.h"

namespace tv::transfer {

RequestFolds::Running::Running(RequestFolds& folds) : folds_(folds) {
  std::lock_guard<std::mutex> lock(folds_.mu_);
  ++folds_.runs_;
}

RequestFolds::Running::~Running() {
  std::lock_guard<std::mutex> lock(folds_.mu_);
  if (--folds_.runs_ > 0) return;
  // Nothing of the group is held now: its records give their descriptors
  // back too, so a daemon that keeps many transfers keeps no files open for
  // them.
  folds_.guards_ = Guards{};
  folds_.records_.reset();
}

VersionRecords& RequestFolds::Records(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!records_) records_ = std::make_unique<VersionRecords>(dir);
  return *records_;
}

std::shared_ptr<RequestFolds> RequestFoldsByGroup::For(const std::string& group) {
  std::shared_ptr<RequestFolds>& folds = groups_[group];
  if (!folds) folds = std::make_shared<RequestFolds>();
  return folds;
}

}  // namespace tv::transfer
