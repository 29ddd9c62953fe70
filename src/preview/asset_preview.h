// Capped previews of an asset's file for the console: the first bytes of the
// first file of a content version, limited per kind of preview, with what
// the console needs to render them (media type, name, full size, whether
// the bytes are cut short, whether the file is too large for this kind at
// all).
//
// The bytes come from object storage, not from the platform API: a preview
// opens a server download transfer for the content version (and neither
// completes nor cancels it), then reads one byte range through the file's
// download URL when the transfer gives one, or else directly from the
// session's bucket with the session's credentials. Images are returned only
// whole, and only when their first bytes identify a raster format.
//
// Stateless; any number of previews may run at once.

#ifndef TOLVENAR_PREVIEW_ASSET_PREVIEW_H_
#define TOLVENAR_PREVIEW_ASSET_PREVIEW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace tv::preview {

// What a kind of preview may take: at most `cap` bytes, and whether a
// prefix of a longer file is worth showing.
struct PreviewKindSpec {
  int64_t cap = 0;
  bool partial_is_useful = false;
};

// The kinds, compared exactly: "image" (8 MiB, whole files only), "text"
// (1 MiB) and "table" (512 KiB), the last two also as a prefix.
std::optional<PreviewKindSpec> previewKind(std::string_view kind);

// One preview.
struct PreviewBytes {
  std::string kind;          // as requested
  std::string content_type;  // may be empty
  std::string filename;
  std::string data;        // at most `cap` bytes from the start of the file
  int64_t size = 0;        // the best known size of the whole file
  bool truncated = false;  // `data` is only a prefix of the file
  bool too_large = false;  // larger than `cap` and the kind needs it whole; no `data`
  int64_t cap = 0;
};

// The preview of `kind` of the first file of content version `content_id`
// of `asset_id` (a blank content id: the asset's first "available" version).
// Refused before any request: an unknown kind ("unknown preview kind:
// <kind>") and a server URL that consoleBase refuses. Failures: "resolve
// preview content: ...", "decode preview content list: ...", "asset <id>
// has no available content to preview", "initiate preview download: ...",
// "asset <id> has no downloadable content", "transfer returned an invalid
// download URL", "GET preview object: ..." (HTTP <status> for a refused
// range), "read preview bytes: ...". Platform refusals keep the policy
// errors testable. An image whose bytes are no raster format is no error:
// the result then holds only the kind, file name, size and cap.
Result<PreviewBytes> AssetPreviewBytes(const Context& ctx, std::string_view server_url, std::string_view token,
                                       std::string_view asset_id, std::string_view content_id, std::string_view kind);

// The total of a Content-Range value ("bytes 0-99/2048" gives 2048); 0 when
// there is no "/", the total is empty, "*", not a number or negative.
int64_t contentRangeTotal(std::string_view header);

// The media type of a Content-Type value: the text before the first ";",
// white space trimmed.
std::string contentTypeOf(std::string_view header);

// The raster media type that `bytes` begin with (PNG, JPEG, GIF, WebP, BMP,
// AVIF), or "" for anything else (SVG, TIFF and HEIC included).
std::string sniffRasterImage(std::string_view bytes);

// True for the AVIF brands "avif" and "avis".
bool isAvifBrand(std::string_view brand);

}  // namespace tv::preview

#endif  // TOLVENAR_PREVIEW_ASSET_PREVIEW_H_
