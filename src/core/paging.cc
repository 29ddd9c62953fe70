#include "core/paging.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/blake3.h"
#include "core/text.h"

namespace tv {
namespace {

std::atomic<int64_t> listing_pages{kMaxListingPages};
std::atomic<int64_t> listing_entries{kMaxListingEntries};

}  // namespace

PageLimits ListingLimits() {
  return {listing_pages.load(std::memory_order_relaxed), listing_entries.load(std::memory_order_relaxed)};
}

void SetListingLimits(PageLimits limits) {
  listing_pages.store(std::max<int64_t>(limits.pages, 1), std::memory_order_relaxed);
  listing_entries.store(std::max<int64_t>(limits.entries, 1), std::memory_order_relaxed);
}

PageWalk::PageWalk(std::string listing, PageLimits limits) : limits_(limits) {
  if (!listing.empty()) prefix_ = std::move(listing) + ": ";
}

Status PageWalk::Page(size_t entries, bool more) {
  ++pages_;
  if (entries > static_cast<size_t>(limits_.entries - entries_)) {
    return Fail(Errorf("{}the listing was stopped past {} entries", prefix_, limits_.entries));
  }
  entries_ += static_cast<int64_t>(entries);
  if (more && pages_ >= limits_.pages) {
    return Fail(
        Errorf("{}the listing was stopped after {} pages; the server still said more follow", prefix_, limits_.pages));
  }
  return Ok();
}

Status PageWalk::Follow(std::string_view cursor) {
  if (!cursors_.insert(Blake3(cursor)).second) {
    return Fail(Errorf("{}the server repeated the page cursor {}", prefix_, Quote(cursor)));
  }
  return Ok();
}

}  // namespace tv
