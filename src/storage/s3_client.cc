/*
 * Speaks the S3 REST protocol over the HTTP client. Each request method describes its request as a
 * Call, which Build turns into a signed http::Request. Calls with small answers go through Send,
 * which reads the answer whole and makes an S3Error of a status outside 2xx; GetObject streams
 * instead, and checks the headers before a body byte reaches the sink. The constructor only
 * records a bad endpoint, so Ready has to pass before Build is used. The listings page until the
 * store reports the end, and refuse an answer that would not move them on.
 */
#include "storage/s3_client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <pugixml.hpp>
#include <sstream>

#include "core/paging.h"
#include "storage/multipart.h"
#include "storage/s3_xml.h"

namespace tv::storage {
namespace {

// Bounds the refusal text that GetObject collects from its stream. Refusals read by Send fall
// under kMaxAnswerBody instead.
constexpr size_t kMaxErrorBody = 64 * 1024;
// The most an answer read whole may carry: the XML of a listing page (1000
// parts, or 1000 uploads with keys of up to 1 KiB each, stay well below
// 2 MiB), of a completion or copy, or an error document.
constexpr size_t kMaxAnswerBody = 4 * 1024 * 1024;

bool Is2xx(int status) { return status >= 200 && status < 300; }

// ASCII only and independent of the locale; bytes outside A to Z pass unchanged.
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerChar(s[i]) != LowerChar(prefix[i])) return false;
  }
  return true;
}

// The code of an answer without an error document.
std::string CodeForStatus(int status) {
  switch (status) {
    case 301:
      return "PermanentRedirect";
    case 304:
      return "NotModified";
    case 307:
      return "TemporaryRedirect";
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 412:
      return "PreconditionFailed";
    case 416:
      return "InvalidRange";
    case 500:
      return "InternalError";
    case 501:
      return "NotImplemented";
    case 503:
      return "ServiceUnavailable";
    default:
      // A status without a name keeps its number: 418 gives "HTTP418".
      return fmt::format("HTTP{}", status);
  }
}

// The <Error> document of `body`, when it is one.
std::optional<Error> ErrorDocument(std::string_view op, int status, std::string_view body,
                                   const http::Headers& headers) {
  std::optional<S3ErrorDocument> err = ParseErrorDocument(body);
  if (!err) return std::nullopt;
  // Gaps in the document are filled from the answer around it, so the error has a code even when
  // the store left it empty. The status is not looked at otherwise: completion and copy pass 200
  // answers through here too.
  if (err->code.empty()) err->code = CodeForStatus(status);
  if (err->request_id.empty()) err->request_id = headers.Get("x-amz-request-id");
  return Error::Make<S3Error>(std::string(op), status, std::move(err->code), std::move(err->message),
                              std::move(err->request_id));
}

// Prefers the store's own error document and falls back to the status alone. An answer to HEAD has
// no body, so HeadObject's refusals take the second way.
Error RefusalError(std::string_view op, int status, std::string_view body, const http::Headers& headers) {
  if (auto doc = ErrorDocument(op, status, body, headers)) return *doc;
  return Error::Make<S3Error>(std::string(op), status, CodeForStatus(status), "", headers.Get("x-amz-request-id"),
                              StatusReason(status));
}

// Lower-case letters, digits and '-', 3 to 63 characters, starting and ending
// with a letter or digit: usable as a host-name label.
bool DnsCompatible(std::string_view bucket) {
  // Dots are refused although bucket names may hold them: "a.b" in front of the host would add two
  // labels, and a wildcard certificate covers just one. Build puts such a bucket into the path.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

struct ContentRange {
  uint64_t start = 0;
  // Inclusive, as in the header: "bytes 0-99/200" has start 0, end 99 and covers 100 bytes.
  uint64_t end = 0;
  int64_t total = -1;  // -1 for "*"
};

// "bytes S-E/T" or "bytes S-E/*".
std::optional<ContentRange> ParseContentRange(std::string_view v) {
  if (!StartsWithFold(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto s = ParseDecimal<uint64_t>(v.substr(0, dash));
  auto e = ParseDecimal<uint64_t>(v.substr(dash + 1, slash - dash - 1));
  if (!s || !e || *e < *s) return std::nullopt;
  ContentRange cr{*s, *e};
  if (std::string_view total = v.substr(slash + 1); total != "*") {
    auto t = ParseDecimal<int64_t>(total);
    // The total must be greater than the last position: "0-99/100" passes, "0-99/99" does not. The
    // sign is tested before the cast, which would turn a negative total into a huge one.
    if (!t || *t < 0 || static_cast<uint64_t>(*t) <= *e) return std::nullopt;
    cr.total = *t;
  }
  return cr;
}

Error PastLastPart() {
  return AnswerError("ListParts", fmt::format("the store keeps listing past part number {}, the last one an upload "
                                              "can have",
                                              kMaxUploadParts));
}

}  // namespace

const Error& ErrMissingCredentials() {
  // Never deleted, so the reference stays valid for code that still runs during static
  // destruction.
  static const Error* err = new Error("get credentials: static credentials are empty");
  return *err;
}

// Captures the descriptor's number without duplicating it, so fd must stay open as long as the
// source is in use. Reads are positional: they leave the file position alone, and the same bytes
// can be read again.
http::BodySource FileSectionBody(int fd, uint64_t offset, uint64_t length) {
  http::BodySource src;
  src.length = length;
  src.read = [fd, offset, length](uint64_t at, std::span<char> buf) -> Result<size_t> {
    // `at` counts from the start of the section, not of the file. Zero bytes mean the section's
    // end or an empty buffer, never an error.
    if (at >= length || buf.empty()) return size_t{0};
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - at));
    for (;;) {
      ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Errorf("read file section: {}", std::strerror(errno)));
      // Inside the section a read of 0 means that the file is shorter than the section. Returning
      // 0 would look like a regular end, with fewer bytes than src.length has promised.
      if (n == 0) return Fail(Errorf("read file section: file ended after {} of {} bytes", at, length));
      return static_cast<size_t>(n);
    }
  };
  return src;
}

// One request before signing. The views and body_source borrow from the caller's arguments, so a
// Call must not outlive the method that makes it. Where body_source is set, body is not sent.
struct S3Client::Call {
  Call(std::string_view op, std::string method, std::string_view bucket, std::string_view key,
       std::vector<std::pair<std::string, std::string>> query = {})
      : op(op), method(std::move(method)), bucket(bucket), key(key), query(std::move(query)) {}

  std::string_view op;
  std::string method;
  std::string_view bucket;
  std::string_view key;                                      // empty for bucket-level calls
  std::vector<std::pair<std::string, std::string>> query;    // decoded
  std::vector<std::pair<std::string, std::string>> headers;  // signed and sent
  std::string body;                                          // small, hashed body
  const http::BodySource* body_source = nullptr;             // streamed, unsigned body
};

S3Client::S3Client(S3ClientConfig config) : config_(std::move(config)) {
  http::ClientOptions opts;
  opts.follow_redirects = false;  // a signature is bound to its host; redirects are refusals
  // A store that stops sending ends the call; the transfer engine and the
  // foreground transfers retry or report it.
  opts.stall_guard = true;
  http_ = http::Client(opts);

  std::string endpoint = config_.endpoint;
  if (endpoint.empty()) endpoint = "https://s3." + config_.region + ".amazonaws.com";
  // Cuts the endpoint in three. With the scheme "HTTPS", the host "Store:443" and the path "/s3/",
  // the members end up as "https", "store" and "/s3". Scheme and host are lowered; the path keeps
  // its case.
  size_t sep = endpoint.find("://");
  if (sep == std::string::npos) {
    config_error_ = Error("s3 client: endpoint must start with http:// or https://");
    return;
  }
  scheme_ = Lower(endpoint.substr(0, sep));
  if (scheme_ != "http" && scheme_ != "https") {
    config_error_ = Errorf("s3 client: unsupported endpoint scheme \"{}\"", scheme_);
    return;
  }
  std::string rest = endpoint.substr(sep + 3);
  size_t slash = rest.find('/');
  host_ = Lower(rest.substr(0, slash));
  if (slash != std::string::npos) base_path_ = rest.substr(slash);
  while (!base_path_.empty() && base_path_.back() == '/') base_path_.pop_back();
  // Build appends the bucket and key to these pieces. A "?" or "#" in them would end the path
  // early and push the key into the query or fragment, and an "@" would turn what precedes it into
  // user information.
  if (host_.empty() || host_.find_first_of("@?#") != std::string::npos ||
      base_path_.find_first_of("?#") != std::string::npos) {
    config_error_ = Error("s3 client: malformed endpoint");
    return;
  }
  // Host as the HTTP layer would send it: without the scheme's default port.
  std::string_view default_port = scheme_ == "https" ? ":443" : ":80";
  // Host is part of the signature, so a port that is signed but not sent would make the store
  // refuse the request. A host that starts with "[" is an IPv6 literal and stays as given.
  if (host_.ends_with(default_port) && host_.front() != '[') host_.resize(host_.size() - default_port.size());
}

Status S3Client::Ready(std::string_view op) const {
  // The region comes first: the default endpoint is built from it, so without one the host is
  // meaningless as well.
  if (config_.region.empty()) return Fail(Wrap(ErrMissingRegion(), op));
  if (config_.credentials.access_key.empty() || config_.credentials.secret_key.empty()) {
    return Fail(Wrap(ErrMissingCredentials(), op));
  }
  if (config_error_) return Fail(*config_error_);
  return Ok();
}

// Signs and assembles one request. The host, path and header list are each made once and used for
// both the signature and the request, since a difference between the two would make the signature
// invalid.
http::Request S3Client::Build(const Call& call) const {
  std::string host = host_;
  std::string path = base_path_;
  // With the bucket "data" and the host "store", this branch gives the host "data.store" and the
  // path "/key"; the other keeps "store" and gives "/data/key". A bucket that cannot be a host
  // label takes the other branch even with path_style off.
  if (!config_.path_style && DnsCompatible(call.bucket)) {
    host = std::string(call.bucket) + "." + host_;
    path += "/" + UriEncode(call.key, true);
  } else {
    path += "/" + UriEncode(call.bucket, false);
    if (!call.key.empty()) path += "/" + UriEncode(call.key, true);
  }

  SigningRequest sreq;
  sreq.method = call.method;
  sreq.path = path;
  sreq.query = call.query;
  sreq.headers.emplace_back("Host", host);
  for (const auto& h : call.headers) sreq.headers.push_back(h);
  // A streamed body would have to be read through once just to hash it, so it is declared
  // unsigned. Bodies held in memory are hashed and covered by the signature.
  sreq.payload_hash = call.body_source ? std::string(kUnsignedPayload) : HexSha256(call.body);
  std::string auth =
      SignRequest(sreq, config_.credentials, config_.region, "s3", std::chrono::system_clock::now(), true);

  http::Request req;
  req.method = call.method;
  req.url = scheme_ + "://" + host + path;
  std::string query;
  for (const auto& [k, v] : call.query) {
    query += query.empty() ? "?" : "&";
    query += UriEncode(k, false);
    // An empty value is sent as the bare name, so {"uploads", ""} becomes "?uploads". The signer
    // gets the same pair through sreq.query.
    if (!v.empty()) query += "=" + UriEncode(v, false);
  }
  req.url += query;
  for (const auto& [name, value] : sreq.headers) req.headers.Add(name, value);
  // Added last because it is computed from the headers above and cannot be one of the signed ones.
  req.headers.Add("Authorization", std::move(auth));
  if (call.body_source) {
    req.body_source = *call.body_source;
  } else {
    req.body = call.body;
  }
  return req;
}

// Returns an answer only for a 2xx status. That is not yet success for every operation:
// CompleteMultipartUpload and CopyObject have to look for an error document in the body as well.
Result<http::Response> S3Client::Send(const Context& ctx, const Call& call) const {
  TV_RETURN_IF_ERROR(Ready(call.op));
  http::Request req = Build(call);
  req.body_limit = kMaxAnswerBody;
  TV_ASSIGN_OR_RETURN(http::Response resp, http_.Do(ctx, req));
  if (!Is2xx(resp.status)) return Fail(RefusalError(call.op, resp.status, resp.body, resp.headers));
  return resp;
}

Result<std::string> S3Client::CreateMultipartUpload(const Context& ctx, std::string_view bucket, std::string_view key,
                                                    std::string_view storage_class) const {
  // The "uploads" parameter is what makes this POST start an upload; completing one is a POST to
  // the same key with "uploadId".
  Call call("CreateMultipartUpload", "POST", bucket, key, {{"uploads", ""}});
  if (!storage_class.empty()) call.headers.emplace_back("x-amz-storage-class", std::string(storage_class));
  TV_ASSIGN_OR_RETURN(http::Response resp, Send(ctx, call));
  return ParseAnswerField(call.op, resp.body, "UploadId");
}

Result<std::string> S3Client::UploadPart(const Context& ctx, std::string_view bucket, std::string_view key,
                                         std::string_view upload_id, int part_number, const http::BodySource& body,
                                         std::string_view content_md5) const {
  Call call("UploadPart", "PUT", bucket, key,
            {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}});
  // The streamed body is outside the signature, but this header is inside it: the store compares
  // the digest with the bytes it received and refuses a part that differs.
  if (!content_md5.empty()) call.headers.emplace_back("Content-MD5", std::string(content_md5));
  call.body_source = &body;
  TV_ASSIGN_OR_RETURN(http::Response resp, Send(ctx, call));
  return resp.headers.Get("ETag");
}

Result<std::string> S3Client::CompleteMultipartUpload(const Context& ctx, std::string_view bucket, std::string_view key,
                                                      std::string_view upload_id,
                                                      std::span<const CompletedPart> parts) const {
  pugi::xml_document out;
  pugi::xml_node root = out.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  // Parts are written in the order given. The store requires ascending part numbers, and nothing
  // here sorts them, so the caller must.
  for (const CompletedPart& p : parts) {
    pugi::xml_node part = root.append_child("Part");
    part.append_child("PartNumber").text().set(p.part_number);
    part.append_child("ETag").text().set(p.etag.c_str());
  }
  std::ostringstream xml;
  out.save(xml, "", pugi::format_raw);

  Call call("CompleteMultipartUpload", "POST", bucket, key, {{"uploadId", std::string(upload_id)}});
  call.headers.emplace_back("Content-Type", "application/xml");
  call.body = xml.str();
  TV_ASSIGN_OR_RETURN(http::Response resp, Send(ctx, call));
  // S3 may send status 200 before the parts are joined and report a failure in the body
  // afterwards. Send lets such an answer pass, so it is caught here.
  if (auto err = ErrorDocument(call.op, resp.status, resp.body, resp.headers)) return Fail(*err);
  return ParseAnswerField(call.op, resp.body, "ETag");
}

Status S3Client::AbortMultipartUpload(const Context& ctx, std::string_view bucket, std::string_view key,
                                      std::string_view upload_id) const {
  Call call("AbortMultipartUpload", "DELETE", bucket, key, {{"uploadId", std::string(upload_id)}});
  TV_RETURN_IF_ERROR(Send(ctx, call));
  return Ok();
}

// Collects all the parts of an upload over as many requests as it takes. max_parts is the size of
// a page, not a limit on the result; at 0 or below the store chooses. The first request has no
// marker, and each later one asks for the parts after the marker.
Result<std::vector<ListedPart>> S3Client::ListParts(const Context& ctx, std::string_view bucket, std::string_view key,
                                                    std::string_view upload_id, int max_parts) const {
  std::vector<ListedPart> parts;
  std::optional<int64_t> marker;
  for (;;) {
    Call call("ListParts", "GET", bucket, key, {{"uploadId", std::string(upload_id)}});
    if (max_parts > 0) call.query.emplace_back("max-parts", std::to_string(max_parts));
    if (marker) call.query.emplace_back("part-number-marker", std::to_string(*marker));
    TV_ASSIGN_OR_RETURN(http::Response resp, Send(ctx, call));
    TV_ASSIGN_OR_RETURN(ListPartsPage page, ParseListPartsPage(resp.body));
    // Part numbers end at kMaxUploadParts. A store that lists a later one,
    // or more parts than that, or would page on past the last, is not
    // listing a real upload: following it could grow the list without end.
    for (const ListedPart& p : page.parts) {
      if (p.part_number > kMaxUploadParts) return Fail(PastLastPart());
    }
    // Tested before the page is moved in: 9500 parts held and a page of 1000 would make 10500, and
    // the listing fails.
    if (parts.size() + page.parts.size() > static_cast<size_t>(kMaxUploadParts)) return Fail(PastLastPart());
    parts.insert(parts.end(), std::make_move_iterator(page.parts.begin()), std::make_move_iterator(page.parts.end()));
    if (!page.truncated) return parts;
    // A page is cut short when it is full, so a truncated page lists at
    // least one part. An empty one says nothing the next would not say again.
    if (page.parts.empty()) return Fail(AnswerError("ListParts", "a truncated page that lists no part"));
    const std::optional<int64_t> next = page.next_marker;
    // A truncated page must move the marker forward, or the listing would never end.
    if (!next || (marker && *next <= *marker) || *next < 0) {
      return Fail(AnswerError("ListParts", "truncated listing without a usable next part-number marker"));
    }
    // No part can follow number 10000, so a marker there contradicts "truncated". After 9999 one
    // more part is possible, and the listing goes on.
    if (*next >= kMaxUploadParts) return Fail(PastLastPart());
    marker = next;
  }
}

// Pages with two markers, because one key may have several uploads in progress: the key marker
// alone could not say where among them a page stopped. Both are taken from the page just read and
// sent with the next request.
Result<std::vector<MultipartUpload>> S3Client::ListMultipartUploads(const Context& ctx, std::string_view bucket,
                                                                    std::string_view prefix) const {
  std::vector<MultipartUpload> uploads;
  std::string key_marker, id_marker;
  PageWalk walk("");
  for (;;) {
    Call call("ListMultipartUploads", "GET", bucket, {}, {{"uploads", ""}});
    if (!prefix.empty()) call.query.emplace_back("prefix", std::string(prefix));
    if (!key_marker.empty()) call.query.emplace_back("key-marker", key_marker);
    if (!id_marker.empty()) call.query.emplace_back("upload-id-marker", id_marker);
    TV_ASSIGN_OR_RETURN(http::Response resp, Send(ctx, call));
    TV_ASSIGN_OR_RETURN(ListUploadsPage page, ParseListUploadsPage(resp.body));
    // The walk sees every page before its uploads are kept, and can refuse to go on; its message
    // is returned as a fault of the store's answer.
    if (Status st = walk.Page(page.uploads.size(), page.truncated); !st) {
      return Fail(AnswerError("ListMultipartUploads", st.error().Message()));
    }
    if (page.truncated && page.uploads.empty()) {
      return Fail(AnswerError("ListMultipartUploads", "a truncated page that lists no upload"));
    }
    uploads.insert(uploads.end(), std::make_move_iterator(page.uploads.begin()),
                   std::make_move_iterator(page.uploads.end()));
    if (!page.truncated) return uploads;
    std::string next_key = std::move(page.next_key_marker);
    std::string next_id = std::move(page.next_upload_id_marker);
    // Only a pair equal to the last one is a standstill. The same key with another upload id is
    // progress, as when the uploads of one key span two pages.
    if ((next_key.empty() && next_id.empty()) || (next_key == key_marker && next_id == id_marker)) {
      return Fail(AnswerError("ListMultipartUploads", "truncated listing without a usable next marker"));
    }
    key_marker = std::move(next_key);
    id_marker = std::move(next_id);
  }
}

Result<ObjectInfo> S3Client::HeadObject(const Context& ctx, std::string_view bucket, std::string_view key) const {
  Call call("HeadObject", "HEAD", bucket, key);
  TV_ASSIGN_OR_RETURN(http::Response resp, Send(ctx, call));
  ObjectInfo info;
  // A length that does not parse gives 0 here, while GetObject reports that case as -1.
  info.size = ParseDecimal<int64_t>(resp.headers.Get("Content-Length")).value_or(0);
  info.etag = resp.headers.Get("ETag");
  info.content_type = resp.headers.Get("Content-Type");
  info.last_modified = resp.headers.Get("Last-Modified");
  constexpr std::string_view kMeta = "x-amz-meta-";
  for (const http::Header& h : resp.headers) {
    // Header names are matched without regard to case and stored lowered, without the prefix:
    // "X-Amz-Meta-Owner" becomes "owner". A repeated name keeps its last value.
    if (StartsWithFold(h.name, kMeta)) info.metadata[Lower(h.name.substr(kMeta.size()))] = h.value;
  }
  return info;
}

// Streams an object, or a range of it, to the sink. on_headers judges the answer and on_body
// passes the bytes on; either stops the transfer by returning false and leaves the reason, if it
// is an error, in `failure`. The sink may already hold bytes when a later check fails, so what it
// took counts only once this returns a value.
Result<GetObjectInfo> S3Client::GetObject(const Context& ctx, std::string_view bucket, std::string_view key,
                                          std::optional<ByteRange> range, const ObjectSink& sink,
                                          const GetObjectConditions& conditions) const {
  constexpr std::string_view op = "GetObject";
  Call call(op, "GET", bucket, key);
  if (!conditions.if_match.empty()) call.headers.emplace_back("If-Match", conditions.if_match);
  std::string range_text;
  if (range) {
    // HTTP ranges name their last byte, so none can be empty: offset 5 with length 0 would come
    // out as "bytes=5-4".
    if (range->length && *range->length == 0) return Fail(Error("GetObject: empty byte range"));
    // Offset 100 with length 50 gives "bytes=100-149"; without a length, "bytes=100-" runs to the
    // object's end.
    range_text = range->length ? fmt::format("bytes={}-{}", range->offset, range->offset + *range->length - 1)
                               : fmt::format("bytes={}-", range->offset);
    call.headers.emplace_back("Range", range_text);
  }
  // Needed here because the streaming path does not go through Send.
  TV_RETURN_IF_ERROR(Ready(op));

  GetObjectInfo info;
  std::optional<uint64_t> expected;  // body bytes the answer declares
  std::optional<uint64_t> prefix;    // a whole object read only up to this many bytes
  bool prefix_done = false;          // ... and that many arrived
  std::optional<Error> failure;      // a protocol or sink failure that stopped the transfer
  std::string error_body;
  bool refused = false;

  auto on_headers = [&](const http::Response& head) -> bool {
    info.status = head.status;
    info.content_length = ParseDecimal<int64_t>(head.headers.Get("Content-Length")).value_or(-1);
    info.content_range = head.headers.Get("Content-Range");
    info.content_type = head.headers.Get("Content-Type");
    info.etag = head.headers.Get("ETag");
    if (!Is2xx(head.status)) {
      // From here on the body is an error document: it goes to error_body and never to the sink,
      // and on_answer is not asked.
      refused = true;
      return true;  // read the error document
    }
    // Without a Content-Length `expected` stays unset, and the body's length is then checked only
    // if a Content-Range supplies it below.
    if (info.content_length >= 0) expected = static_cast<uint64_t>(info.content_length);
    // The answer as checked so far, for the caller's own look before the body.
    auto answer_taken = [&] {
      if (conditions.on_answer) {
        if (Status st = conditions.on_answer(info); !st) {
          failure = st.error();
          return false;
        }
      }
      return true;
    };
    if (!range) return answer_taken();
    // A store may ignore Range and send the whole object with status 200. That serves only a
    // caller who allows it and wants a known number of bytes from offset 0, since those are the
    // first bytes of the body. Otherwise the sink would get bytes from the wrong place.
    if (head.status == 200 && range->accept_whole_object && range->offset == 0 && range->length) {
      prefix = *range->length;
      info.object_size = info.content_length;
      return answer_taken();
    }
    auto cr = ParseContentRange(info.content_range);
    if (head.status != 206 || !cr) {
      failure = AnswerError(
          op, fmt::format("range {}: answered HTTP {} without a valid Content-Range", range_text, head.status));
      return false;
    }
    // An answer may be shorter than the request but not longer: bytes 0-99 of an object of 60
    // bytes come back as 0-59, and that is accepted. Callers that need the full length must
    // compare info.bytes.
    bool past_end = range->length && cr->end > range->offset + *range->length - 1;
    if (cr->start != range->offset || past_end) {
      failure = AnswerError(op, fmt::format("range {}: answer covers bytes {}-{}", range_text, cr->start, cr->end));
      return false;
    }
    // Both ends count, so 100-149 is 50 bytes.
    uint64_t span = cr->end - cr->start + 1;
    if (expected && *expected != span) {
      failure = AnswerError(op, fmt::format("range {}: Content-Length {} does not match bytes {}-{}", range_text,
                                            *expected, cr->start, cr->end));
      return false;
    }
    // Holds the body to the range even when the answer had no Content-Length.
    expected = span;
    info.object_size = cr->total;
    return answer_taken();
  };
  auto on_body = [&](std::string_view chunk) -> bool {
    if (refused) {
      // What is past the cap is not read: the document, cut, then counts as
      // absent and the status names the refusal.
      error_body.append(chunk.substr(0, kMaxErrorBody - error_body.size()));
      return error_body.size() < kMaxErrorBody;
    }
    // Tested before the sink is called, so it never gets a byte beyond the declared length.
    if (expected && info.bytes + chunk.size() > *expected) {
      failure = AnswerError(op, fmt::format("answer body is longer than the declared {} bytes", *expected));
      return false;
    }
    if (prefix) {
      // With a prefix of 100 and 80 bytes taken, a chunk of 50 is cut to 20 and completes the
      // prefix. info.bytes never exceeds the prefix, so the subtraction cannot wrap.
      chunk = chunk.substr(0, *prefix - info.bytes);
      prefix_done = info.bytes + chunk.size() == *prefix;
    }
    info.bytes += chunk.size();
    if (Status st = sink(chunk); !st) {
      failure = st.error();
      return false;
    }
    // Ends the transfer once the prefix is complete, instead of reading the rest of the object.
    return !prefix_done;
  };

  auto resp = http_.DoStream(ctx, Build(call), on_headers, on_body);
  // Comes first: when a callback stopped the stream, its reason says more than whatever the HTTP
  // layer reports about the stop.
  if (failure) return Fail(*failure);
  if (!resp) return Fail(resp.error());
  if (refused) return Fail(RefusalError(op, resp->status, error_body, resp->headers));
  // With a prefix, `expected` is the length of the whole object, so stopping early on purpose is
  // exempt. An object of 60 bytes read with a prefix of 100 never completes the prefix but matches
  // its declared 60, and passes.
  if (expected && info.bytes != *expected && !prefix_done) {
    return Fail(Errorf("GetObject: body ended after {} of {} bytes", info.bytes, *expected));
  }
  return info;
}

// Gathers the whole answer in memory with no cap of its own, so the range is what bounds it. After
// a failure the bytes gathered so far are dropped.
Result<std::string> S3Client::GetObjectBytes(const Context& ctx, std::string_view bucket, std::string_view key,
                                             std::optional<ByteRange> range) const {
  std::string out;
  TV_RETURN_IF_ERROR(GetObject(ctx, bucket, key, range, [&out](std::string_view chunk) -> Status {
    out.append(chunk);
    return Ok();
  }));
  return out;
}

Result<std::string> S3Client::PutObject(const Context& ctx, std::string_view bucket, std::string_view key,
                                        const http::BodySource& body, const PutObjectOptions& options) const {
  Call call("PutObject", "PUT", bucket, key);
  // Options left empty send no header, which leaves the choice to the store.
  if (!options.content_type.empty()) call.headers.emplace_back("Content-Type", options.content_type);
  if (!options.storage_class.empty()) call.headers.emplace_back("x-amz-storage-class", options.storage_class);
  call.body_source = &body;
  TV_ASSIGN_OR_RETURN(http::Response resp, Send(ctx, call));
  return resp.headers.Get("ETag");
}

Result<std::string> S3Client::CopyObject(const Context& ctx, const CopyObjectRequest& req) const {
  // The request is addressed to the destination; the source travels in a signed header as
  // "/bucket/key", percent-encoded. The object's bytes do not pass through this process.
  Call call("CopyObject", "PUT", req.dst_bucket, req.dst_key);
  call.headers.emplace_back("x-amz-copy-source",
                            "/" + UriEncode(req.src_bucket, false) + "/" + UriEncode(req.src_key, true));
  if (!req.storage_class.empty()) call.headers.emplace_back("x-amz-storage-class", req.storage_class);
  if (!req.metadata_directive.empty()) {
    call.headers.emplace_back("x-amz-metadata-directive", req.metadata_directive);
  }
  // Sent whatever the directive is, but S3 applies these values only when it is "REPLACE";
  // otherwise the copy keeps the metadata of its source.
  for (const auto& [name, value] : req.metadata) call.headers.emplace_back("x-amz-meta-" + name, value);
  TV_ASSIGN_OR_RETURN(http::Response resp, Send(ctx, call));
  // As with completion, a copy can fail after status 200 has been sent, and only the body tells.
  if (auto err = ErrorDocument(call.op, resp.status, resp.body, resp.headers)) return Fail(*err);
  return ParseAnswerField(call.op, resp.body, "ETag");
}

S3Client SessionS3Client(AwsCredentials credentials, std::string_view region, std::string endpoint) {
  S3ClientConfig config;
  config.credentials = std::move(credentials);
  config.region = region.empty() ? std::string(kDefaultRegion) : std::string(region);
  config.endpoint = std::move(endpoint);
  // Keeps the bucket in the path, so an endpoint needs no host name for each bucket. An empty
  // endpoint is passed on as it is, and the constructor derives one from the region.
  config.path_style = true;
  return S3Client(std::move(config));
}

}  // namespace tv::storage
