/*
 * Turns the end of a registered transfer into the matching asset event. Register stores the
 * asset's details under the transfer id and a serial, and Translate takes them out when a terminal
 * event arrives. Both, and the cleanup a registration carries, share one map under one mutex.
 */
#include "ipc/asset_events.h"

#include <utility>
#include <variant>

namespace tv::ipc {

Event AssetTransferRegistry::Translate(Event ev) {
  // The payload type is tested along with the name because std::get throws on a mismatch; such an
  // event passes through unchanged.
  const bool failed = ev.type == "transfer.failed" && std::holds_alternative<TransferFailedPayload>(ev.payload);
  const bool complete = ev.type == "transfer.complete" && std::holds_alternative<TransferCompletePayload>(ev.payload);
  if (!failed && !complete) return ev;
  const std::string& id = failed ? std::get<TransferFailedPayload>(ev.payload).transfer_id
                                 : std::get<TransferCompletePayload>(ev.payload).transfer_id;
  Entry meta;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Serials start at 1, so {id, 0} sorts before every entry of this id and the search lands on
    // the oldest: with serials 3 and 5 it finds 3.
    auto it = entries_.lower_bound(Key{id, 0});
    if (it == entries_.end() || it->first.first != id) return ev;
    // Taken and erased under one lock, so two threads can't translate with the same entry.
    meta = std::move(it->second);
    entries_.erase(it);
  }
  const bool upload = meta.direction == "upload";
  if (failed) {
    auto& p = std::get<TransferFailedPayload>(ev.payload);
    if (upload) {
      return {"asset.upload_failed",
              AssetUploadFailedPayload{p.transfer_id, meta.asset_id, meta.content_id, p.code, p.message}};
    }
    return {"asset.download_failed",
            AssetDownloadFailedPayload{p.transfer_id, meta.asset_id, meta.content_id, p.code, p.message}};
  }
  auto& p = std::get<TransferCompletePayload>(ev.payload);
  if (upload) {
    return {"asset.upload_complete",
            AssetUploadCompletePayload{p.transfer_id, meta.asset_id, meta.content_id, p.duration_ms, p.bytes_total}};
  }
  return {"asset.download_complete", AssetDownloadCompletePayload{p.transfer_id, meta.asset_id, meta.content_id,
                                                                  meta.dest_dir, p.duration_ms, p.bytes_total}};
}

AssetRegistration AssetTransferRegistry::Register(const std::string& transfer_id, const std::string& asset_id,
                                                  const std::string& content_id, const std::string& direction,
                                                  const std::string& dest_dir) {
  Key key;
  {
    std::lock_guard<std::mutex> g(mu_);
    key = Key{transfer_id, ++next_serial_};
    entries_.emplace(key, Entry{asset_id, content_id, direction, dest_dir});
  }
  // The callback holds a pointer to this registry, which must therefore outlive it. Erasing by the
  // full key does nothing if Translate already removed the entry.
  return AssetRegistration([this, key = std::move(key)] {
    std::lock_guard<std::mutex> g(mu_);
    entries_.erase(key);
  });
}

}  // namespace tv::ipc
