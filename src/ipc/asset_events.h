// The asset-transfer registry: which managed transfers are asset uploads or
// downloads, and the translation of their first terminal event into the
// matching asset event ("asset.upload_complete", "asset.upload_failed",
// "asset.download_complete", "asset.download_failed").

#ifndef TOLVENAR_IPC_ASSET_EVENTS_H_
#define TOLVENAR_IPC_ASSET_EVENTS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ipc/executors.h"
#include "ipc/messages.h"

namespace tv::ipc {

// Safe to use from any number of threads.
class AssetTransferRegistry {
 public:
  // Registers `transfer_id`. `direction` "upload" makes upload events,
  // anything else download events (with `dest_dir`). Each registration owns
  // its own entry: destroying it without Keep() removes that entry and no
  // other, so a refused start that reused a running transfer's id leaves
  // the running transfer's entry as it was. While an id has several
  // entries, the oldest one translates its events.
  AssetRegistration Register(const std::string& transfer_id, const std::string& asset_id, const std::string& content_id,
                             const std::string& direction, const std::string& dest_dir);

  // A "transfer.complete" or "transfer.failed" of a registered transfer
  // becomes its asset event, and the entry is removed; every other event is
  // returned unchanged.
  Event Translate(Event ev);

 private:
  struct Entry {
    std::string asset_id;
    std::string content_id;
    std::string direction;
    std::string dest_dir;
  };
  // An entry's key: the transfer id and the registration's serial, so that
  // the entries of one id sort oldest first.
  using Key = std::pair<std::string, uint64_t>;

  std::mutex mu_;
  std::map<Key, Entry> entries_;
  uint64_t next_serial_ = 0;
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_ASSET_EVENTS_H_
