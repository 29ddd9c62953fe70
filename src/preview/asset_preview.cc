/*
 * Produces a size-limited preview of one file of an asset. AssetPreviewBytes looks up the kind's
 * cap, finds a content version when none is given, opens a download session and reads its first
 * file, through the download URL if there is one and from the session's bucket otherwise. Both
 * readers ask for cap + 1 bytes, so that the extra byte proves a file longer than the cap. The
 * size may come from the session, the Content-Range total, the content length or the bytes read,
 * and is settled before the result is returned.
 */
#include "preview/asset_preview.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "api/assets.h"
#include "api/clients.h"
#include "api/console_base.h"
#include "api/request.h"
#include "api/transfers.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "storage/s3_client.h"

namespace tv::preview {

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The bytes of one range read, at most cap + 1 of them, and what the answer
// told about the file.
struct RangeRead {
  std::string bytes;
  int64_t length = 0;  // the answer's content length; 0 or less when unknown
  int64_t total = 0;   // from Content-Range; 0 when unknown
  std::string content_type;
  bool stopped_early = false;  // the answer was left unread: too long for the kind
};

// The whole text must be a number: "12a", an empty text and an overflowing value all give 0. A
// negative number passes through, and the callers' comparisons treat it as unknown.
int64_t ParseLength(std::string_view text) {
  text = TrimSpace(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

// The id of the asset's first "available" content version.
Result<std::string> getAssetContentForPreview(const Context& ctx, const std::string& base, std::string_view token,
                                              std::string_view asset_id) {
  TV_ASSIGN_OR_RETURN(std::string segment, api::PathSegment("asset", asset_id));
  const std::string url = base + "/api/assets/" + segment + "/content/";
  auto reply = api::Call(ctx, api::defaultClient(), "GET", url, token, std::nullopt, "GET preview_content");
  if (!reply) return Fail(Wrap(reply.error(), "resolve preview content"));
  if (reply->status < 200 || reply->status > 299) {
    Error refusal = api::Refused(base, *reply, api::RefusalError("GET preview_content", reply->status, reply->body));
    return Fail(Wrap(refusal, "resolve preview content"));
  }
  // An empty body is taken as JSON null, so it passes the syntax check and is left to DecodeReply.
  std::string_view body = reply->body.empty() ? std::string_view("null") : std::string_view(reply->body);
  if (!json::Parse(body)) {
    return Fail(Wrap(Error("decode preview_content: response was not JSON"), "resolve preview content"));
  }
  TV_ASSIGN_OR_RETURN(std::vector<api::AssetContent> list,
                      api::DecodeReply<std::vector<api::AssetContent>>("preview content list", body));
  for (const api::AssetContent& c : list) {
    if (c.status == "available" && !c.id.empty()) return c.id;
  }
  return Fail(Errorf("asset {} has no available content to preview", asset_id));
}

// Whether `url` is an absolute http or https URL.
bool UsableDownloadURL(const std::string& url) {
  if (api::URLProblem(url)) return false;
  const std::string lower = ToLowerASCII(url);
  return lower.starts_with("https://") || lower.starts_with("http://");
}

// Reads bytes 0 to `cap` (cap + 1 bytes, so that a longer file shows itself
// by one byte more) through the download URL. For a kind that needs the
// whole file the answer is left unread once its declared length is over
// `cap`.
Result<RangeRead> readFromURL(const Context& ctx, const std::string& url, int64_t cap, bool whole_only) {
  if (!UsableDownloadURL(url)) return Fail(Error("transfer returned an invalid download URL"));
  http::Request req;
  req.url = url;
  // Both ends of an HTTP range are inclusive: a cap of 524288 asks for bytes 0-524288, which is
  // 524289 bytes.
  req.headers.Set("Range", fmt::format("bytes=0-{}", cap));
  RangeRead out;
  // Stays 0 until on_headers has run, which later tells a request that got no answer from one that
  // broke off while being read.
  int status = 0;
  const size_t limit = static_cast<size_t>(cap) + 1;
  auto on_headers = [&](const http::Response& head) {
    status = head.status;
    if (status != 200 && status != 206) return false;
    out.length = head.headers.Has("Content-Length") ? ParseLength(head.headers.Get("Content-Length")) : 0;
    out.total = contentRangeTotal(head.headers.Get("Content-Range"));
    out.content_type = contentTypeOf(head.headers.Get("Content-Type"));
    // For a partial answer the length is that of the range, not of the file, but a longer file
    // still shows: it gives cap + 1.
    if (whole_only && out.length > cap) {
      out.stopped_early = true;
      return false;
    }
    return true;
  };
  auto sink = [&](std::string_view chunk) {
    const size_t room = limit - out.bytes.size();
    // A server that ignores the range may send the whole file; cutting each chunk to the room left
    // keeps the buffer at cap + 1 bytes at most.
    out.bytes.append(chunk.substr(0, room));
    return out.bytes.size() < limit;
  };
  auto head = api::defaultClient().DoStream(ctx, req, on_headers, sink);
  if (!head) {
    if (status == 0) return Fail(Wrap(head.error(), "GET preview object"));
    return Fail(Wrap(head.error(), "read preview bytes"));
  }
  if (status != 200 && status != 206) return Fail(Errorf("GET preview object: HTTP {}", status));
  return out;
}

// Reads the same range from the session's bucket, at the session prefix
// followed by the file name.
Result<RangeRead> readFromStorage(const Context& ctx, const api::DownloadSession& session, const api::FileEntry& file,
                                  int64_t cap) {
  // Unlike readFromURL, this has no early stop for kinds that need the whole file; the caller
  // turns a long one down after the read.
  const api::S3Credentials& c = session.credentials;
  storage::S3Client client =
      storage::SessionS3Client({c.access_key_id, c.secret_access_key, c.session_token}, c.region, session.endpoint);
  RangeRead out;
  const size_t limit = static_cast<size_t>(cap) + 1;
  auto sink = [&](std::string_view chunk) -> Status {
    out.bytes.append(chunk);
    return Ok();
  };
  // A store that ignores the range answers with the whole object: at most
  // cap + 1 bytes of it are read.
  auto info = client.GetObject(ctx, c.bucket, session.prefix + file.filename,
                               storage::ByteRange{0, limit, /*accept_whole_object=*/true}, sink);
  if (!info) {
    // Bytes already received mean that the failure came during the read and not at the request
    // itself.
    if (!out.bytes.empty()) return Fail(Wrap(info.error(), "read preview bytes"));
    return Fail(Wrap(info.error(), "GET preview object"));
  }
  out.length = info->content_length > 0 ? info->content_length : 0;
  out.total = contentRangeTotal(info->content_range);
  out.content_type = contentTypeOf(info->content_type);
  return out;
}

}  // namespace

std::optional<PreviewKindSpec> previewKind(std::string_view kind) {
  // An image over its cap is withheld, whereas text and tables are still shown when cut, here at 1
  // MiB and 512 KiB.
  if (kind == "image") return PreviewKindSpec{8 * kMiB, false};
  if (kind == "text") return PreviewKindSpec{1 * kMiB, true};
  if (kind == "table") return PreviewKindSpec{kMiB / 2, true};
  return std::nullopt;
}

int64_t contentRangeTotal(std::string_view header) {
  const size_t slash = header.rfind('/');
  if (slash == std::string_view::npos) return 0;
  std::string_view total = TrimSpace(header.substr(slash + 1));
  if (total.empty() || total == "*") return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), v);
  if (ec != std::errc() || end != total.data() + total.size() || v < 0) return 0;
  return v;
}

std::string contentTypeOf(std::string_view header) {
  // Drops parameters: "text/csv; charset=utf-8" becomes "text/csv". Without a semicolon find
  // returns npos and substr keeps the whole header.
  return std::string(TrimSpace(header.substr(0, header.find(';'))));
}

bool isAvifBrand(std::string_view brand) { return brand == "avif" || brand == "avis"; }

std::string sniffRasterImage(std::string_view b) {
  if (b.size() >= 4 && b.substr(0, 4) == "\x89PNG") return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "image/gif";
  // RIFF and ftyp files carry a length among their first bytes, so the telling name sits at offset
  // 8, and 12 bytes are needed to read it.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 2 && b.substr(0, 2) == "BM") return "image/bmp";
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp" && isAvifBrand(b.substr(8, 4))) return "image/avif";
  return "";
}

Result<PreviewBytes> AssetPreviewBytes(const Context& ctx, std::string_view server_url, std::string_view token,
                                       std::string_view asset_id, std::string_view content_id, std::string_view kind) {
  const std::optional<PreviewKindSpec> spec = previewKind(kind);
  if (!spec) return Fail(Errorf("unknown preview kind: {}", kind));
  TV_ASSIGN_OR_RETURN(std::string base, api::consoleBase(server_url));

  std::string content(TrimSpace(content_id));
  if (content.empty()) {
    TV_ASSIGN_OR_RETURN(content, getAssetContentForPreview(ctx, base, token, asset_id));
  }
  auto session = api::InitiateDownload(ctx, base, token, content);
  if (!session) return Fail(Wrap(session.error(), "initiate preview download"));
  if (session->files.empty()) return Fail(Errorf("asset {} has no downloadable content", asset_id));
  const api::FileEntry& file = session->files.front();

  PreviewBytes out;
  out.kind = std::string(kind);
  out.content_type = std::string(TrimSpace(file.content_type));
  out.filename = file.filename;
  out.size = file.size;
  out.cap = spec->cap;
  const int64_t cap = spec->cap;
  const bool whole_only = !spec->partial_is_useful;
  // A size the session already declares over the cap settles the matter without reading the file.
  if (whole_only && file.size > cap) {
    out.too_large = true;
    return out;
  }

  const std::string url(TrimSpace(file.download_url));
  Result<RangeRead> read =
      url.empty() ? readFromStorage(ctx, *session, file, cap) : readFromURL(ctx, url, cap, whole_only);
  if (!read) return Fail(read.error());

  // The total sent with the bytes takes precedence over the size in the session's file entry.
  if (read->total > 0) out.size = read->total;
  if (read->length > cap) {
    // Without a total the length is the best figure: a 3 MiB text sent whole gets that size,
    // though only 1 MiB is kept.
    if (read->total == 0) out.size = read->length;
    if (whole_only) {
      out.too_large = true;
      return out;
    }
  } else if (out.size == 0 && read->length > 0) {
    out.size = read->length;
  }

  const bool more = static_cast<int64_t>(read->bytes.size()) > cap;
  if (more) read->bytes.resize(static_cast<size_t>(cap));
  const int64_t got = static_cast<int64_t>(read->bytes.size());
  if (more && whole_only) {
    out.too_large = true;
    // The bytes that showed the file too long count toward its size.
    if (got + 1 > out.size) out.size = got + 1;
    return out;
  }
  // Also set when the read ends short of the known size without reaching the cap.
  out.truncated = more || got < out.size;
  if (got > out.size) out.size = got;
  out.data = std::move(read->bytes);

  if (kind == "image") {
    std::string type = sniffRasterImage(out.data);
    // Bytes that match no known image signature are withheld along with the declared content type;
    // the result keeps only kind, name, size and cap.
    if (type.empty()) {
      PreviewBytes bare;
      bare.kind = out.kind;
      bare.filename = out.filename;
      bare.size = out.size;
      bare.cap = out.cap;
      return bare;
    }
    out.content_type = std::move(type);
  }
  // The answer's type is only a fallback for a session entry without one; an image already has its
  // sniffed type here.
  if (out.content_type.empty()) out.content_type = read->content_type;
  return out;
}

}  // namespace tv::preview
