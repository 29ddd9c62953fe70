// Small listing bounds for the span of a test.

#ifndef TOLVENAR_TESTS_SUPPORT_LISTING_LIMITS_H_
#define TOLVENAR_TESTS_SUPPORT_LISTING_LIMITS_H_

#include "core/paging.h"

namespace tv::testing {

// Sets the bounds every listing walk takes; the old ones come back when it
// goes out of scope.
class ScopedListingLimits {
 public:
  explicit ScopedListingLimits(PageLimits limits) { SetListingLimits(limits); }
  ~ScopedListingLimits() { SetListingLimits(before_); }
  ScopedListingLimits(const ScopedListingLimits&) = delete;
  ScopedListingLimits& operator=(const ScopedListingLimits&) = delete;

 private:
  const PageLimits before_ = ListingLimits();
};

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_LISTING_LIMITS_H_
