// Fixed values of the TWM1 record format that the issuer and every reader
// share: a record verifies only when both sides use the same labels.

#ifndef TOLVENAR_WATERMARK_TWM_CONSTANTS_H_
#define TOLVENAR_WATERMARK_TWM_CONSTANTS_H_

#include <cstdint>
#include <string_view>

namespace tv::watermark {

// The HKDF info that derives the content mask (9 ASCII bytes).
inline constexpr std::string_view kKeyDerivationLabel = "twm1-ckey";
// The end of the metadata frame's associated data (4 ASCII bytes).
inline constexpr std::string_view kMetadataLabel = "meta";
// The associated-data scheme that starts every frame's associated data.
inline constexpr std::string_view kAadScheme = "twm1";

static_assert(kKeyDerivationLabel.size() == 9);
static_assert(kMetadataLabel.size() == 4);

inline constexpr uint32_t kMaxHeaderLen = 1 << 20;
inline constexpr size_t kPreambleLen = 10;
inline constexpr size_t kStubLen = 32;
// The largest metadata plaintext (content.meta_size).
inline constexpr int64_t kMaxMetaSize = 4194304;
// The largest crypto.chunk_size: a frame of chunk size plus the tag fits in
// 32 bits.
inline constexpr int64_t kMaxChunkSize = 4294967279;

}  // namespace tv::watermark

#endif  // TOLVENAR_WATERMARK_TWM_CONSTANTS_H_
