// The object-store region of the default configuration chain, for clients
// whose session names none.

#ifndef TOLVENAR_STORAGE_REGION_H_
#define TOLVENAR_STORAGE_REGION_H_

#include <string>
#include <string_view>

namespace tv::storage {

// The region the common object-store clients would use without one given,
// first match wins: the environment's AWS_REGION, then AWS_DEFAULT_REGION;
// then the "region" key of the profile AWS_PROFILE (else "default") in the
// shared config file AWS_CONFIG_FILE (else ~/.aws/config). The profile's
// section is "[default]" (or "[profile default]") for the default profile and
// "[profile NAME]" for another. Empty when none names a region; a missing or
// unreadable file counts as naming none.
std::string DefaultChainRegion();

namespace internal {
// The "region" of `profile` in the text of a shared config file; "" when
// the profile or its region is absent. Exposed for tests.
std::string ConfigFileRegion(std::string_view text, std::string_view profile);
}  // namespace internal

}  // namespace tv::storage

#endif  // TOLVENAR_STORAGE_REGION_H_
