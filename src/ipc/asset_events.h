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

#include "ipc/executors.h"
#include "ipc/messages.h"

namespace tv::ipc {

// Safe to use from any number of threads.
class AssetTransferRegistry {
 public:
  // Registers `transfer_id`, replacing an earlier entry for the id.
  // `direction` "upload" makes upload events, anything else download events
  // (with `dest_dir`). Destroying the registration without Keep() removes
  // the entry again, when it is still its own.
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
    uint64_t serial;
  };

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  uint64_t next_serial_ = 0;
};

}  // namespace tv::ipc

#endif  // TOLVENAR_IPC_ASSET_EVENTS_H_
