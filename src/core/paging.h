// The bounds of a listing read page after page to its end.
//
// A paged listing ends when the server says so: each page tells whether
// another follows and where. A server that keeps saying so (a fresh cursor
// on every page, each page kept) would hold the walk and its memory for
// ever. Every walk of a listing to its end counts its pages in a PageWalk,
// which fails it once it passes bounds that no well-formed listing
// reaches: the page bound, a cursor given twice, and the listing's own
// declared count where it has one. A listing that declares its count (a
// collection's manifest) is refused up front when that count passes what
// one walk may hold, before any entry is kept; a listing whose pages an
// answer's byte bound keeps small (the store's upload listing) is also
// bounded in the entries it keeps; a listing of the platform that declares
// nothing is bounded by its pages alone, since no count of entries is one
// that a real collection cannot reach.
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

// Entries kept by a walk whose answers are bounded in bytes and that
// declares no count (the store's upload listing, 1,000 a page): as many as
// the chunks of the largest transfer, a few hundred MiB at most.
inline constexpr int64_t kMaxListingEntries = 1000000;

// The count a listing may declare, stated up front: a collection's manifest
// of up to five million files, five times the largest research collections
// of about a million files. The manifest is asked for in pages of 500, so a
// manifest of this many entries ends within kMaxListingPages pages. A sync
// plan keeps each entry's record and its path keys, a KiB or two an entry:
// several GiB at this bound.
inline constexpr int64_t kMaxDeclaredEntries = 5000000;

struct PageLimits {
  int64_t pages = kMaxListingPages;
  int64_t entries = kMaxListingEntries;    // a walk that declares no count, when it is bounded in entries
  int64_t declared = kMaxDeclaredEntries;  // the count a walk may declare
};

// The bounds that a walk takes unless given its own: kMaxListingPages,
// kMaxListingEntries and kMaxDeclaredEntries unless set otherwise (tests set
// small ones). Read when a walk starts; safe to call from any thread. Values
// below 1 count as 1.
PageLimits ListingLimits();
void SetListingLimits(PageLimits limits);

// ListingLimits() for a walk of the platform that declares no count (the
// assets of a collection): its pages bound it, its entries not at all.
PageLimits PageBoundOnly();

// Counts the pages of one walk. Not safe for concurrent use.
class PageWalk {
 public:
  // `listing` names the listing in failures ("collection assets"); empty,
  // the failures have no such prefix, for a caller that names it itself.
  explicit PageWalk(std::string listing, PageLimits limits = ListingLimits());

  // Takes the count of entries the listing declares, before any entry is
  // kept. Fails when it passes the declared bound ("<listing>: the listing
  // declares <count> entries, more than the <n> one walk can hold"); the
  // caller adds what to do. From then on the entry bound is no longer
  // checked: the caller holds the pages to the declared count.
  Status Declare(int64_t count);

  // Takes a page of `entries` entries, before they are kept, that says
  // whether `more` follow. Fails once the walk's entries pass the entry
  // bound, unless the walk declared its count ("<listing>: the listing was
  // stopped past <n> entries"), or when more follow a page that reached the
  // page bound ("<listing>: the listing was stopped after <n> pages; the
  // server still said more follow").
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
  bool declared_ = false;
  std::set<std::array<uint8_t, 32>> cursors_;
};

}  // namespace tv

#endif  // TOLVENAR_CORE_PAGING_H_
