// The bounds of a listing read page after page to its end.
//
// A paged listing ends when the server says so: each page tells whether
// another follows and where. A server that keeps saying so (a fresh cursor
// on every page, each page kept) would hold the walk and its memory for
// ever. Every walk of a listing to its end counts its pages and entries in
// a PageWalk, which fails it once it passes bounds that no real listing
// reaches; the requests a walk makes and the entries it keeps are bounded
// with them.

#ifndef TOLVENAR_CORE_PAGING_H_
#define TOLVENAR_CORE_PAGING_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tv {

// Pages of one listing. Ten thousand pages are far more than a collection
// level, a manifest (500 entries a page) or the store's upload listing
// (1,000 a page) of a real user comes to, and at the few dozen pages a
// second that a platform answers they end a listing without end within
// minutes.
inline constexpr int64_t kMaxListingPages = 10000;

// Entries of one listing: as many as the chunks of the largest transfer. A
// walk keeps every entry, so this bounds its memory (a few hundred MiB at
// most).
inline constexpr int64_t kMaxListingEntries = 1000000;

struct PageLimits {
  int64_t pages = kMaxListingPages;
  int64_t entries = kMaxListingEntries;
};

// The bounds that a walk takes unless given its own: kMaxListingPages and
// kMaxListingEntries unless set otherwise (tests set small ones). Read when
// a walk starts; safe to call from any thread. Values below 1 count as 1.
PageLimits ListingLimits();
void SetListingLimits(PageLimits limits);

// Counts the pages of one walk. Not safe for concurrent use.
class PageWalk {
 public:
  // `listing` names the listing in failures ("collection assets"); empty,
  // the failures have no such prefix, for a caller that names it itself.
  explicit PageWalk(std::string listing, PageLimits limits = ListingLimits());

  // Takes a page of `entries` entries, before they are kept, that says
  // whether `more` follow. Fails once the walk's entries pass the entry
  // bound ("<listing>: the listing was stopped past <n> entries"), or when
  // more follow a page that reached the page bound ("<listing>: the listing
  // was stopped after <n> pages; the server still said more follow").
  Status Page(size_t entries, bool more);

  // Takes the cursor (or marker) of the next page. Fails when the walk has
  // asked for that page before: "<listing>: the server repeated the page
  // cursor <cursor, quoted>". Keeps a digest per cursor, not the cursor.
  Status Follow(std::string_view cursor);

  int64_t pages() const { return pages_; }
  int64_t entries() const { return entries_; }

 private:
  std::string prefix_;  // "<listing>: ", or empty
  PageLimits limits_;
  int64_t pages_ = 0;
  int64_t entries_ = 0;
  std::set<std::array<uint8_t, 32>> cursors_;
};

}  // namespace tv

#endif  // TOLVENAR_CORE_PAGING_H_
