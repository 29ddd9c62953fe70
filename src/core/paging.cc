/*
 * Holds the read of a paged listing within bounds. Process-wide atomics keep the default bounds,
 * and a walk copies its limits when it is built. The caller declares a count first if the listing
 * has one, then reports each page before keeping it, and then each next cursor.
 */
#include "core/paging.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "core/blake3.h"
#include "core/text.h"

namespace tv {
namespace {

std::atomic<int64_t> listing_pages{kMaxListingPages};
std::atomic<int64_t> listing_entries{kMaxListingEntries};
std::atomic<int64_t> listing_declared{kMaxDeclaredEntries};

}  // namespace

PageLimits ListingLimits() {
  return {listing_pages.load(std::memory_order_relaxed), listing_entries.load(std::memory_order_relaxed),
          listing_declared.load(std::memory_order_relaxed)};
}

void SetListingLimits(PageLimits limits) {
  listing_pages.store(std::max<int64_t>(limits.pages, 1), std::memory_order_relaxed);
  listing_entries.store(std::max<int64_t>(limits.entries, 1), std::memory_order_relaxed);
  listing_declared.store(std::max<int64_t>(limits.declared, 1), std::memory_order_relaxed);
}

PageLimits PageBoundOnly() {
  PageLimits limits = ListingLimits();
  limits.entries = std::numeric_limits<int64_t>::max();
  return limits;
}

PageWalk::PageWalk(std::string listing, PageLimits limits) : limits_(limits) {
  if (!listing.empty()) prefix_ = std::move(listing) + ": ";
}

Status PageWalk::Declare(int64_t count) {
  if (count > limits_.declared) {
    return Fail(Errorf("{}the listing declares {} entries, more than the {} one walk can hold", prefix_, count,
                       limits_.declared));
  }
  declared_ = true;
  return Ok();
}

Status PageWalk::Page(size_t entries, bool more) {
  ++pages_;
  // Subtracting what is already counted, rather than adding the new page, cannot overflow even
  // when the bound is the int64_t maximum. With a bound of 1000 and 900 counted, a page of 100
  // passes and one of 101 fails, uncounted.
  if (!declared_ && entries > static_cast<size_t>(limits_.entries - entries_)) {
    return Fail(Errorf("{}the listing was stopped past {} entries", prefix_, limits_.entries));
  }
  // A declared walk is not bounded here: its count stops at the largest.
  const auto room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - entries_);
  entries_ += static_cast<int64_t>(std::min<uint64_t>(entries, room));
  // Reaching the bound is no failure on the last page: with a bound of 3, the third page fails
  // only if more follow.
  if (more && pages_ >= limits_.pages) {
    return Fail(
        Errorf("{}the listing was stopped after {} pages; the server still said more follow", prefix_, limits_.pages));
  }
  return Ok();
}

Status PageWalk::Follow(std::string_view cursor) {
  // insert() reports false for a digest already in the set, which is how a repeat shows.
  if (!cursors_.insert(Blake3(cursor)).second) {
    return Fail(Errorf("{}the server repeated the page cursor {}", prefix_, Quote(cursor)));
  }
  return Ok();
}

}  // namespace tv
