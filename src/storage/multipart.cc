/*
 * Plans a multipart upload against the object store's bounds and ends one that is open. The check
 * of a plan takes the object size first, then the part count from PartLayout, then the largest and
 * smallest part, and returns the first refusal. The ETag functions compute and compare what a
 * completed object carries. OpenUpload borrows its client and sends the closing request, with an
 * abort after a refusal.
 */
#include "storage/multipart.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/env.h"

namespace tv::storage {

int64_t MinPartSize() {
  const std::string text = EnvOrDefault(kMinPartSizeEnv, "");
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars skips no blanks and reports overflow, and ptr must reach the end: "5MiB", " 5" and
  // "0" all give the default.
  if (text.empty() || ec != std::errc() || ptr != end || v <= 0) return kDefaultMinPartSize;
  return v;
}

std::string PartSizeText(int64_t bytes) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

Status CheckObjectSize(std::string_view what, int64_t size) {
  if (size <= kMaxObjectSize) return Ok();
  return Fail(Errorf("{} has {} bytes, more than the {} bytes (5 TiB) of one object", what, size, kMaxObjectSize));
}

Status CheckMultipartUpload(std::string_view what, int64_t size, int64_t part_size) {
  TV_RETURN_IF_ERROR(CheckObjectSize(what, size));
  const int64_t count = PartLayout(size, part_size).Count();
  if (count > kMaxUploadParts) {
    return Fail(Errorf("{} needs {} parts of {}, more than the {} parts of one upload", what, count,
                       PartSizeText(part_size), kMaxUploadParts));
  }
  // The smaller of the two is the largest part really sent: 1 MiB with a part size of 6 GiB goes
  // as one part of 1 MiB and passes.
  if (const int64_t largest = std::min(size, part_size); largest > kMaxPartSize) {
    return Fail(Errorf("{} would be sent in parts of {}, above the 5 GiB that the object store takes for one part",
                       what, PartSizeText(largest)));
  }
  if (const int64_t min = MinPartSize(); count > 1 && part_size < min) {
    return Fail(
        Errorf("{} would be sent in {} parts of {}, below the {} that the object store takes for every part "
               "but the last",
               what, count, PartSizeText(part_size), PartSizeText(min)));
  }
  return Ok();
}

int64_t SmallestPartSize(int64_t size) {
  // Rounds up without adding to size, which could overflow: 10000 bytes give 9999 / 10000 + 1 = 1,
  // 10001 bytes give 2.
  const int64_t for_count = size <= 0 ? 1 : (size - 1) / kMaxUploadParts + 1;
  return std::max(for_count, MinPartSize());
}

namespace {

std::string_view Unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

}  // namespace

std::optional<std::string> MultipartETag(std::span<const std::string> part_etags) {
  if (part_etags.empty()) return std::nullopt;
  std::string digests;
  digests.reserve(16 * part_etags.size());
  for (const std::string& etag : part_etags) {
    const std::string_view hex = Unquoted(etag);
    // 32 digits are one 16-byte MD5; an ETag with a "-N" suffix stops here.
    if (hex.size() != 32) return std::nullopt;
    auto digest = HexDecode(hex);
    if (!digest) return std::nullopt;
    digests += *digest;
  }
  auto md5 = crypto::Md5(digests);
  if (!md5) return std::nullopt;
  return fmt::format("\"{}-{}\"", crypto::ToHex(*md5), part_etags.size());
}

bool SameETag(std::string_view a, std::string_view b) {
  a = Unquoted(a);
  b = Unquoted(b);
  // Tested after unquoting, so a bare pair of quotes matches nothing either.
  return !a.empty() && a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::unexpected<Error> OpenUpload::AbortWith(const Context& ctx, Error err) const {
  (void)client_.AbortMultipartUpload(ctx, bucket_, key_, upload_id_);
  return Fail(std::move(err));
}

Status OpenUpload::CompleteOrAbort(const Context& ctx, std::span<const CompletedPart> parts, const Context& abort_ctx,
                                   std::string_view what) const {
  if (auto r = client_.CompleteMultipartUpload(ctx, bucket_, key_, upload_id_, parts); !r) {
    // ctx may be what ended the call, so the abort goes out under its own context.
    return AbortWith(abort_ctx, Wrap(r.error(), what));
  }
  return Ok();
}

}  // namespace tv::storage
