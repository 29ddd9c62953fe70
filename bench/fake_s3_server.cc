// tv-fake-s3: a stand-alone S3-protocol store on the loopback interface, for
// comparing object-store clients against one endpoint.
//
//   tv-fake-s3 [--port N] [--bucket NAME]... [--access-key KEY] [--discard]
//              [--object BUCKET/KEY=BYTES]...
//   tv-fake-s3 --write-synthetic PATH BYTES
//
// It prints "http://127.0.0.1:<port>" on a line of its own once it listens,
// and serves until SIGINT or SIGTERM. Buckets are path-style. It answers what
// the usual clients send for copies of whole objects: CreateBucket,
// HeadBucket, ListObjects (v1 and v2, with prefix and delimiter),
// HeadObject, GetObject with one byte range, PutObject, DeleteObject and the
// multipart calls (create, upload part, list parts, complete, abort).
//
// Authentication: a request must carry an AWS4-HMAC-SHA256 Authorization
// header whose credential names the configured access key (default "bench");
// the signature itself is not checked. Content-MD5, when sent, is checked
// against the bytes received, and the ETag of a part or a single-put object
// is the MD5 of its bytes.
//
// Memory: bodies are kept in memory unless --discard is given. With --discard
// only the size and digest of what was stored are kept, and every read of an
// object serves synthetic bytes: the pattern that --write-synthetic writes,
// taken at the object's offsets. Objects named by --object exist from the
// start with synthetic content. Uploading a file made by --write-synthetic
// and reading it back under --discard thus gives the same bytes, with the
// store's memory bounded whatever the volume.

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// Period of the synthetic pattern: a prime, so that parts and ranges of any
// power-of-two size see different bytes.
constexpr size_t kPatternSize = (size_t{1} << 20) + 7;

// The generator starts from a fixed seed, so every process builds the same bytes: a file written
// by one run with --write-synthetic matches what another run serves. The string is deliberately
// left on the heap, so it outlives any thread still reading it at exit.
const std::string& Pattern() {
  static const std::string* p = [] {
    auto* s = new std::string(kPatternSize, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (char& c : *s) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 56);
    }
    return s;
  }();
  return *p;
}

// Copies `n` synthetic bytes from object offset `at` into out.
void FillSynthetic(uint64_t at, char* out, size_t n) {
  // The pattern repeats end to end, so a copy may wrap. With kPatternSize 1048583, at = 1048580
  // and n = 10 take 3 bytes from the pattern's end, then 7 from its start.
  const std::string& p = Pattern();
  while (n > 0) {
    size_t from = static_cast<size_t>(at % kPatternSize);
    size_t take = std::min(n, kPatternSize - from);
    std::memcpy(out, p.data() + from, take);
    out += take;
    at += take;
    n -= take;
  }
}

// Gives the 16 raw digest bytes, not hex, since a multipart ETag hashes raw digests; callers apply
// HexEncode for display. A failed digest comes back as an empty string.
std::string Md5Raw(std::string_view data) {
  auto d = tv::crypto::Md5(data);
  return d ? std::string(reinterpret_cast<const char*>(d->data()), d->size()) : std::string();
}

// Uses gmtime_r because handlers run on many threads at once and gmtime would share one result
// buffer between them.
std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The clock is read in whole seconds, so the milliseconds that the listing format carries are
// written as a constant .000.
std::string IsoDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// Needed for keys that hold markup characters and for ETags, whose quotes come out as &quot;.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes the value but not the name, so it fits leaf elements. Nested elements must be joined
// around it as plain strings, or their angle brackets would be escaped.
std::string Tag(std::string_view name, std::string_view value) {
  return "<" + std::string(name) + ">" + XmlEscape(value) + "</" + std::string(name) + ">";
}

// Accepts a string only when all of it is the number. "", "12x", " 5", "+5" and a value too large
// for T give nullopt, and so does "-1" when T is unsigned.
template <class T>
std::optional<T> ToNumber(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A stored body: its pieces in order, or nothing when bodies are discarded.
struct Body {
  // Kept apart from the pieces because it must still be right when there are none; with pieces
  // stored, it equals the sum of their lengths.
  uint64_t size = 0;
  std::vector<std::shared_ptr<const std::string>> pieces;  // empty: synthetic
};

// The defaults stamp the time when the object is constructed, so a multipart object is dated by
// its completion, not by the start of its upload.
struct Object {
  Body body;
  std::string etag;  // quoted
  std::string content_type = "binary/octet-stream";
  std::map<std::string, std::string> metadata;  // x-amz-meta-* as sent
  std::string last_modified = HttpDate();
  std::string iso_modified = IsoDate();
};

// One uploaded part. The digest and size outlive a discarded body because completing the upload
// needs both.
struct Part {
  std::string md5;  // raw
  uint64_t size = 0;
  std::shared_ptr<const std::string> data;  // null when discarded
};

// A multipart upload in progress. The parts are keyed by number, so they list in ascending order
// whatever order they arrived in, and sending a number again replaces that part.
struct Upload {
  std::string bucket, key, content_type;
  std::map<std::string, std::string> metadata;
  std::map<int, Part> parts;
};

struct Received {
  std::string data;  // empty when discarded
  uint64_t size = 0;
  std::string md5;  // raw
};

struct Options {
  int port = 0;
  std::string access_key = "bench";
  bool discard = false;
  std::vector<std::string> buckets;
  // The path is split at its first slash by Store's constructor, which relies on main having
  // refused a path without one.
  std::vector<std::pair<std::string, uint64_t>> objects;  // "bucket/key", size
};

// Holds all buckets and open uploads, and answers requests from many server threads. mu_ guards
// buckets_, uploads_ and next_id_; opt_ is const and read without it. Object and part bodies are
// received before mu_ is taken and sent after it is released, so a slow client does not hold up
// the others. That works because stored pieces are immutable and shared by pointer.
class Store {
 public:
  explicit Store(Options o) : opt_(std::move(o)) {
    // Indexing the map is enough to create an empty bucket.
    for (const std::string& b : opt_.buckets) buckets_[b];
    for (const auto& [path, size] : opt_.objects) {
      // The first slash ends the bucket name: "b/dir/x" is key "dir/x" in bucket "b".
      size_t slash = path.find('/');
      Object obj;
      obj.body.size = size;
      // A multipart-style tag: clients take it as no digest of the bytes.
      obj.etag = "\"" + tv::HexEncode(Md5Raw(path)) + "-1\"";
      // Creates the bucket if --bucket did not name it. When the same path is given twice, the
      // later size wins.
      buckets_[path.substr(0, slash)][path.substr(slash + 1)] = std::move(obj);
    }
  }

  // The reader is null for the methods routed without a body (GET, HEAD, DELETE).
  void Handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);

 private:
  // Pass head for a HEAD request, whose answer may carry a status but no body.
  void Error(httplib::Response& res, int status, std::string_view code, std::string_view message, bool head = false) {
    res.status = status;
    if (!head) {
      res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error>" + Tag("Code", code) +
                          Tag("Message", message) + "<RequestId>fake</RequestId></Error>",
                      "application/xml");
    }
  }
  // The body goes out as given, so its values must already have been escaped by Tag.
  void Xml(httplib::Response& res, const std::string& body) {
    res.status = 200;
    res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body, "application/xml");
  }
  // Reads the request body, keeping it unless bodies are discarded.
  std::optional<Received> Read(const httplib::Request& req, const httplib::ContentReader* reader, bool keep_always);
  void List(const httplib::Request& req, httplib::Response& res, const std::string& bucket, const Query& q);
  void Serve(const httplib::Request& req, httplib::Response& res, const Object& obj);

  const Options opt_;
  std::mutex mu_;
  // The sorted order matters: List emits keys in this order and resumes by comparing keys with a
  // marker.
  std::map<std::string, std::map<std::string, Object>> buckets_;
  std::map<std::string, Upload> uploads_;
  int next_id_ = 0;
};

// Hashes and counts the body as it streams in, so under --discard no more than the current piece
// is in memory. Returns nullopt if the body ends early or the digest fails. Must be called without
// mu_, as it waits on the client.
std::optional<Received> Store::Read(const httplib::Request& req, const httplib::ContentReader* reader,
                                    bool keep_always) {
  Received r;
  if (!reader) return r;
  auto hasher = tv::crypto::Md5Hasher::Create();
  if (!hasher) return std::nullopt;
  // keep_always is for bodies that have to be parsed here, such as the part list of a complete
  // call, even under --discard.
  const bool keep = keep_always || !opt_.discard;
  if (keep) {
    // Reserving the announced length up front avoids regrowing and recopying a large body. Without
    // a readable header the string just grows as data comes.
    if (auto n = ToNumber<uint64_t>(req.get_header_value("Content-Length"))) r.data.reserve(*n);
  }
  bool ok = (*reader)([&](const char* data, size_t n) {
    hasher->Update(std::string_view(data, n));
    if (keep) r.data.append(data, n);
    r.size += n;
    return true;
  });
  auto digest = hasher->Finalize();
  if (!ok || !digest) return std::nullopt;
  r.md5.assign(reinterpret_cast<const char*>(digest->data()), digest->size());
  return r;
}

// Answers GET and HEAD from an object the caller has copied out of the map, so it runs without
// mu_.
void Store::Serve(const httplib::Request& req, httplib::Response& res, const Object& obj) {
  res.set_header("ETag", obj.etag);
  res.set_header("Last-Modified", obj.last_modified);
  res.set_header("Accept-Ranges", "bytes");
  for (const auto& [k, v] : obj.metadata) res.set_header(k, v);
  // Both ends are inclusive. An empty object has no last byte, so end is 0 there and length is
  // handled separately below.
  uint64_t start = 0, end = obj.body.size == 0 ? 0 : obj.body.size - 1;
  std::string range = req.get_header_value("Range");
  bool ranged = !range.empty() && req.method == "GET";
  if (ranged) {
    // "bytes=S-E" or "bytes=S-".
    size_t dash = range.find('-');
    uint64_t s = 0, e = end;
    bool valid = range.starts_with("bytes=") && dash != std::string::npos;
    if (valid) {
      // The 6 skips "bytes=". In "bytes=100-199" the dash is at 9, so the first number is the 3
      // characters "100" and the last is "199".
      auto first = ToNumber<uint64_t>(std::string_view(range).substr(6, dash - 6));
      std::string_view e_text = std::string_view(range).substr(dash + 1);
      auto last = e_text.empty() ? std::optional<uint64_t>(end) : ToNumber<uint64_t>(e_text);
      valid = first.has_value() && last.has_value();
      if (valid) s = *first, e = *last;
    }
    // The start must lie inside the object, so any range on an empty object is answered 416. An
    // end past the object is no error and is clamped below.
    if (!valid || e < s || s >= obj.body.size) {
      return Error(res, 416, "InvalidRange", "The requested range is not satisfiable");
    }
    start = s;
    // For a 1000-byte object, "bytes=900-1999" becomes 900-999, and length comes to 100.
    end = std::min(e, end);
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", start, end, obj.body.size));
  }
  res.status = ranged ? 206 : 200;
  // Without the test for an empty object, the inclusive formula would give 0 - 0 + 1 = 1 byte.
  const uint64_t length = obj.body.size == 0 ? 0 : end - start + 1;
  if (req.method == "HEAD") {
    res.set_header("Content-Length", std::to_string(obj.body.size));
    res.set_header("Content-Type", obj.content_type);
    return;
  }
  if (length == 0) {
    res.set_content("", obj.content_type);
    return;
  }
  // The provider runs after this function and its caller's copy of the object are gone, so it
  // holds its own Body. The copy duplicates piece pointers, not bytes, and keeps them alive if the
  // object is deleted or replaced meanwhile.
  auto body = std::make_shared<Body>(obj.body);
  res.set_content_provider(
      static_cast<size_t>(length), obj.content_type,
      [body, start, buf = std::make_shared<std::string>()](size_t offset, size_t len, httplib::DataSink& sink) {
        // Caps one call at 1 MiB, which bounds the synthetic buffer for each response. The library
        // calls again with a higher offset until the whole length is sent.
        constexpr size_t kPiece = 1 << 20;
        // The library's offset counts from the start of the response; adding start turns it into
        // an offset in the object.
        uint64_t at = start + offset;
        size_t n = std::min(len, kPiece);
        if (body->pieces.empty()) {
          buf->resize(n);
          FillSynthetic(at, buf->data(), n);
          return sink.write(buf->data(), n);
        }
        // Find the stored piece that holds `at`.
        uint64_t base = 0;
        // With pieces of 10 and 20 bytes and at = 12, the first piece is passed, base becomes 10
        // and from 2, so at most 18 bytes go out. A write stops at the piece's end and the next
        // call carries on in the following piece.
        for (const auto& piece : body->pieces) {
          if (at < base + piece->size()) {
            size_t from = static_cast<size_t>(at - base);
            return sink.write(piece->data() + from, std::min(n, piece->size() - from));
          }
          base += piece->size();
        }
        // No piece covers the offset; returning false makes the library abandon the response.
        return false;
      });
}

// Builds the whole listing in one answer, which is why IsTruncated is false.
void Store::List(const httplib::Request& req, httplib::Response& res, const std::string& bucket, const Query& q) {
  auto value = [&](std::string_view name) {
    for (const auto& [k, v] : q) {
      if (k == name) return v;
    }
    return std::string();
  };
  const bool v2 = value("list-type") == "2";
  const std::string prefix = value("prefix");
  const std::string delimiter = value("delimiter");
  // Both v2 parameters name a key to continue after, so the larger one governs. A missing one is
  // "", which sorts below every key.
  const std::string after = v2 ? std::max(value("start-after"), value("continuation-token")) : value("marker");
  std::string contents, prefixes;
  std::vector<std::string> seen_prefixes;
  int count = 0;
  {
    // The lock is held while the XML is built because the loop reads objects in place in the map.
    std::lock_guard<std::mutex> lk(mu_);
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) return Error(res, 404, "NoSuchBucket", "The specified bucket does not exist");
    for (const auto& [key, obj] : b->second) {
      if (!key.starts_with(prefix) || (!after.empty() && key <= after)) continue;
      // The search starts after the prefix, so a delimiter inside the prefix does not group. With
      // prefix "a/" and delimiter "/", key "a/b/c" folds into "a/b/", while "a/x" is listed as
      // itself.
      size_t cut = delimiter.empty() ? std::string::npos : key.find(delimiter, prefix.size());
      if (cut != std::string::npos) {
        std::string common = key.substr(0, cut + delimiter.size());
        if (std::find(seen_prefixes.begin(), seen_prefixes.end(), common) == seen_prefixes.end()) {
          seen_prefixes.push_back(common);
          prefixes += "<CommonPrefixes>" + Tag("Prefix", common) + "</CommonPrefixes>";
          // A common prefix counts once however many keys it stands for, the same as one listed
          // key.
          ++count;
        }
        continue;
      }
      contents += "<Contents>" + Tag("Key", key) + Tag("LastModified", obj.iso_modified) + Tag("ETag", obj.etag) +
                  Tag("Size", std::to_string(obj.body.size)) + "<StorageClass>STANDARD</StorageClass></Contents>";
      ++count;
    }
  }
  (void)req;
  std::string out = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + Tag("Name", bucket) +
                    Tag("Prefix", prefix) + Tag("MaxKeys", "1000") + "<IsTruncated>false</IsTruncated>";
  if (!delimiter.empty()) out += Tag("Delimiter", delimiter);
  if (!value("encoding-type").empty()) out += Tag("EncodingType", value("encoding-type"));
  out += v2 ? Tag("KeyCount", std::to_string(count)) : Tag("Marker", after);
  Xml(res, out + contents + prefixes + "</ListBucketResult>");
}

// Checks the credential, parses the raw target, then picks the call from method, key and query.
// The order of the tests matters: an empty key means a bucket call, and the uploads and uploadId
// forms come before plain PUT, GET and DELETE, which would otherwise take a part for a whole
// object.
void Store::Handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  // The library would apply its parsed ranges to a body that Serve has already cut. The Range
  // header itself stays for Serve to read.
  const_cast<httplib::Request&>(req).ranges.clear();  // ranges are answered here
  const bool head = req.method == "HEAD";
  // Authorization: "AWS4-HMAC-SHA256 Credential=KEY/date/region/s3/aws4_request, ..."
  std::string auth = req.get_header_value("Authorization");
  // The 11 below is the length of "Credential=". The slash is compared along with the key, so
  // "bench" does not match a credential that starts "benchmark/".
  size_t cred = auth.find("Credential=");
  if (!auth.starts_with("AWS4-HMAC-SHA256 ") || cred == std::string::npos ||
      auth.compare(cred + 11, opt_.access_key.size() + 1, opt_.access_key + "/") != 0) {
    return Error(res, 403, "InvalidAccessKeyId", "The access key is not known.", head);
  }

  // Split while still escaped: an encoded "/", "&" or "=" inside a key or value must not act as a
  // separator.
  std::string target = req.target;
  size_t qpos = target.find('?');
  std::string path = target.substr(0, qpos);
  Query q;
  if (qpos != std::string::npos) {
    for (const std::string& kv : tv::Split(target.substr(qpos + 1), "&")) {
      if (kv.empty()) continue;
      // A parameter without "=", such as "uploads", gets an empty value; has finds it, while value
      // cannot tell it from a missing one.
      size_t eq = kv.find('=');
      auto dec = [](std::string_view s) { return tv::PathUnescape(s).value_or(std::string(s)); };
      q.emplace_back(dec(kv.substr(0, eq)), eq == std::string::npos ? "" : dec(kv.substr(eq + 1)));
    }
  }
  auto has = [&](std::string_view name) {
    return std::any_of(q.begin(), q.end(), [&](const auto& kv) { return kv.first == name; });
  };
  auto value = [&](std::string_view name) {
    for (const auto& [k, v] : q) {
      if (k == name) return v;
    }
    return std::string();
  };
  // "/b/dir/x" gives bucket "b" and key "dir/x". "/b" and "/b/" both leave the key empty and so
  // address the bucket.
  std::string rest = path.size() > 1 ? path.substr(1) : "";
  size_t slash = rest.find('/');
  std::string bucket = tv::PathUnescape(rest.substr(0, slash)).value_or("");
  std::string key = slash == std::string::npos ? "" : tv::PathUnescape(rest.substr(slash + 1)).value_or("");
  const std::string& m = req.method;
  const std::string no_upload = "The specified upload does not exist.";

  // Names are lowercased because HTTP header names ignore case. The cast to unsigned char is
  // needed as tolower is undefined for negative values.
  auto meta_of = [&] {
    std::map<std::string, std::string> meta;
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("x-amz-meta-")) meta[lower] = v;
    }
    return meta;
  };
  // On a mismatch this has already filled in the error response, so the caller just returns.
  auto check_md5 = [&](const Received& r) {
    if (!req.has_header("Content-MD5")) return true;
    auto want = tv::Base64Decode(req.get_header_value("Content-MD5"));
    if (want && *want == r.md5) return true;
    Error(res, 400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
    return false;
  };

  if (key.empty()) {
    if (m == "PUT") {
      (void)Read(req, reader, true);
      std::lock_guard<std::mutex> lk(mu_);
      // Creating a bucket that exists leaves its objects as they are.
      buckets_[bucket];
      res.status = 200;
      return;
    }
    if (m == "HEAD") {
      std::lock_guard<std::mutex> lk(mu_);
      res.status = buckets_.count(bucket) ? 200 : 404;
      return;
    }
    if (m == "GET" && !has("uploads") && !bucket.empty()) return List(req, res, bucket, q);
    return Error(res, 501, "NotImplemented", "Not implemented by this store.", head);
  }

  if (m == "POST" && has("uploads")) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!buckets_.count(bucket)) return Error(res, 404, "NoSuchBucket", "The specified bucket does not exist");
    std::string id = fmt::format("upload-{}", ++next_id_);
    std::string type = req.get_header_value("Content-Type");
    // Type and metadata are remembered here and copied to the object when the upload is completed.
    uploads_[id] = Upload{bucket, key, type.empty() ? "binary/octet-stream" : type, meta_of(), {}};
    return Xml(res, "<InitiateMultipartUploadResult>" + Tag("Bucket", bucket) + Tag("Key", key) + Tag("UploadId", id) +
                        "</InitiateMultipartUploadResult>");
  }
  if (m == "PUT" && has("uploadId")) {
    auto n = ToNumber<int>(value("partNumber"));
    if (!n || *n < 1 || *n > 10000) return Error(res, 400, "InvalidArgument", "Bad part number.");
    // The body is read and its digest checked before mu_ is taken, so parts can arrive in
    // parallel.
    auto r = Read(req, reader, false);
    if (!r) return Error(res, 400, "IncompleteBody", "The request body ended early.");
    if (!check_md5(*r)) return;
    std::lock_guard<std::mutex> lk(mu_);
    auto it = uploads_.find(value("uploadId"));
    if (it == uploads_.end() || it->second.key != key) return Error(res, 404, "NoSuchUpload", no_upload);
    std::shared_ptr<const std::string> data;
    if (!opt_.discard) data = std::make_shared<const std::string>(std::move(r->data));
    // A retried part replaces the earlier one with its digest and size.
    it->second.parts[*n] = Part{r->md5, r->size, std::move(data)};
    res.status = 200;
    res.set_header("ETag", "\"" + tv::HexEncode(r->md5) + "\"");
    return;
  }
  if (m == "GET" && has("uploadId")) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = uploads_.find(value("uploadId"));
    if (it == uploads_.end() || it->second.key != key) return Error(res, 404, "NoSuchUpload", no_upload);
    std::string parts;
    for (const auto& [n, p] : it->second.parts) {
      parts += "<Part>" + Tag("PartNumber", std::to_string(n)) + Tag("ETag", "\"" + tv::HexEncode(p.md5) + "\"") +
               Tag("Size", std::to_string(p.size)) + "</Part>";
    }
    return Xml(res, "<ListPartsResult>" + Tag("Bucket", bucket) + Tag("Key", key) + Tag("UploadId", value("uploadId")) +
                        "<IsTruncated>false</IsTruncated>" + parts + "</ListPartsResult>");
  }
  if (m == "POST" && has("uploadId")) {
    auto r = Read(req, reader, true);
    if (!r) return Error(res, 400, "IncompleteBody", "The request body ended early.");
    std::lock_guard<std::mutex> lk(mu_);
    auto it = uploads_.find(value("uploadId"));
    if (it == uploads_.end() || it->second.key != key) return Error(res, 404, "NoSuchUpload", no_upload);
    Upload& up = it->second;
    // <Part><PartNumber>N</PartNumber><ETag>..</ETag></Part>...: every named
    // part must exist, in ascending order.
    Object obj;
    std::string digests;
    int last = 0, count = 0;
    // In "<PartNumber>7</PartNumber>" the opening tag is 12 characters, so from is 12, to is 13
    // and the text is "7". The closing tag does not match the search, as its slash follows the
    // "<".
    for (size_t at = r->data.find("<PartNumber>"); at != std::string::npos; at = r->data.find("<PartNumber>", at + 1)) {
      size_t from = at + 12, to = r->data.find('<', from);
      auto n = ToNumber<int>(std::string_view(r->data).substr(from, to - from));
      auto p = n ? up.parts.find(*n) : up.parts.end();
      // An unreadable number ends up here too. An error return in this loop leaves the upload in
      // place, so the client can send the list again.
      if (p == up.parts.end()) return Error(res, 400, "InvalidPart", "A part could not be found.");
      // Equal numbers are refused as well, so no part can be counted twice.
      if (*n <= last) return Error(res, 400, "InvalidPartOrder", "The parts were not in ascending order.");
      last = *n;
      ++count;
      digests += p->second.md5;
      // Sizes add up even when the data was discarded; the object then has a size but no pieces
      // and reads as synthetic bytes.
      obj.body.size += p->second.size;
      if (p->second.data) obj.body.pieces.push_back(p->second.data);
    }
    if (count == 0) return Error(res, 400, "MalformedXML", "The XML was not well-formed.");
    // The multipart ETag is the MD5 of the parts' raw digests joined, then the count: three parts
    // hash 48 bytes and end in "-3".
    obj.etag = fmt::format("\"{}-{}\"", tv::HexEncode(Md5Raw(digests)), count);
    obj.content_type = up.content_type;
    obj.metadata = up.metadata;
    // Copied out because obj is moved into the map before the reply is written.
    std::string etag = obj.etag;
    buckets_[bucket][key] = std::move(obj);
    // Frees uploaded parts that the list did not name; the named ones live on through the object's
    // pointers.
    uploads_.erase(it);
    return Xml(res, "<CompleteMultipartUploadResult>" + Tag("Bucket", bucket) + Tag("Key", key) + Tag("ETag", etag) +
                        "</CompleteMultipartUploadResult>");
  }
  if (m == "DELETE" && has("uploadId")) {
    std::lock_guard<std::mutex> lk(mu_);
    if (uploads_.erase(value("uploadId")) == 0) return Error(res, 404, "NoSuchUpload", no_upload);
    res.status = 204;
    return;
  }
  if (m == "PUT") {
    auto r = Read(req, reader, false);
    if (!r) return Error(res, 400, "IncompleteBody", "The request body ended early.");
    if (!check_md5(*r)) return;
    Object obj;
    obj.body.size = r->size;
    if (!opt_.discard) obj.body.pieces.push_back(std::make_shared<const std::string>(std::move(r->data)));
    obj.etag = "\"" + tv::HexEncode(r->md5) + "\"";
    std::string type = req.get_header_value("Content-Type");
    if (!type.empty()) obj.content_type = type;
    obj.metadata = meta_of();
    res.status = 200;
    res.set_header("ETag", obj.etag);
    std::lock_guard<std::mutex> lk(mu_);
    if (!buckets_.count(bucket)) return Error(res, 404, "NoSuchBucket", "The specified bucket does not exist");
    buckets_[bucket][key] = std::move(obj);
    return;
  }
  if (m == "GET" || m == "HEAD" || m == "DELETE") {
    // The object is copied out under the lock and served after it is released. The copy is small,
    // since the body's bytes are shared.
    std::optional<Object> obj;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto b = buckets_.find(bucket);
      if (b == buckets_.end()) return Error(res, 404, "NoSuchBucket", "The specified bucket does not exist", head);
      auto o = b->second.find(key);
      if (m == "DELETE") {
        // Deleting a missing key also answers 204, as S3 does.
        if (o != b->second.end()) b->second.erase(o);
        res.status = 204;
        return;
      }
      if (o == b->second.end()) return Error(res, 404, "NoSuchKey", "The specified key does not exist.", head);
      obj = o->second;
    }
    return Serve(req, res, *obj);
  }
  Error(res, 501, "NotImplemented", "Not implemented by this store.", head);
}

// The library's listen backlog is fixed at build time and small; a burst of
// parallel connections would overflow it, so it is raised after binding.
class Server : public httplib::Server {
 public:
  // The listening socket is a protected member of the library's class, hence the subclass. Call it
  // after binding: listen on a socket that is already listening changes its backlog, which the
  // kernel still caps at its own limit.
  void RaiseBacklog() { ::listen(svr_sock_, 1024); }
};

// Writes bytes 0 to BYTES of the pattern, so file offsets equal object offsets. Returns the
// process's exit status.
int WriteSynthetic(const char* path, const char* bytes_text) {
  auto bytes = ToNumber<uint64_t>(bytes_text);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!bytes || fd < 0) {
    std::fprintf(stderr, "tv-fake-s3: cannot write %s\n", path);
    return 1;
  }
  std::string buf(8 << 20, '\0');
  for (uint64_t at = 0; at < *bytes;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), *bytes - at));
    FillSynthetic(at, buf.data(), n);
    // A short write counts as failure, too.
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      std::fprintf(stderr, "tv-fake-s3: write %s: %s\n", path, std::strerror(errno));
      return 1;
    }
    at += n;
  }
  // Some file systems report a write error only at close, so its result decides the exit status.
  return ::close(fd) == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tv-fake-s3 [--port N] [--bucket NAME]... [--access-key KEY] [--discard]\n"
               "                  [--object BUCKET/KEY=BYTES]...\n"
               "       tv-fake-s3 --write-synthetic PATH BYTES\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--write-synthetic") return WriteSynthetic(argv[2], argv[3]);
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // An option that needs a value but comes last matches no branch and ends in Usage.
    bool more = i + 1 < argc;
    if (a == "--discard") {
      opt.discard = true;
    } else if (a == "--port" && more) {
      // Port 0 is allowed and means any free port; text that is no number becomes -1 and is
      // refused.
      opt.port = ToNumber<int>(argv[++i]).value_or(-1);
      if (opt.port < 0) return Usage();
    } else if (a == "--bucket" && more) {
      opt.buckets.emplace_back(argv[++i]);
    } else if (a == "--access-key" && more) {
      opt.access_key = argv[++i];
    } else if (a == "--object" && more) {
      std::string object_arg = argv[++i];
      // The size follows the last "=", as keys may contain one: "b/a=1/x=10" is key "a=1/x" with
      // 10 bytes.
      size_t eq = object_arg.rfind('='), slash = object_arg.find('/');
      auto size = eq == std::string::npos ? std::nullopt : ToNumber<uint64_t>(object_arg.substr(eq + 1));
      if (!size || slash == std::string::npos || slash > eq) return Usage();
      opt.objects.emplace_back(object_arg.substr(0, eq), *size);
    } else {
      return Usage();
    }
  }

  // Signals are taken by one thread that stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must come before any thread starts, since threads inherit the mask. A thread with these
  // signals unblocked could take one by its default action, which ends the process before the
  // server is stopped.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  (void)Pattern();
  Store store(opt);
  Server server;
  // Every kept-alive connection holds a worker, and clients open dozens.
  server.new_task_queue = [] { return new httplib::ThreadPool(256); };
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(30);
  server.set_read_timeout(60);
  server.set_write_timeout(60);
  // An exception in a handler becomes a 500 for that request.
  auto plain = [&store](const httplib::Request& req, httplib::Response& res) {
    try {
      store.Handle(req, res, nullptr);
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(e.what(), "text/plain");
    }
  };
  auto with_body = [&store](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    try {
      store.Handle(req, res, &reader);
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(e.what(), "text/plain");
    }
  };
  // The library routes HEAD through the Get handlers, so this covers both.
  server.Get(".*", plain);
  // This handler type gets the body as a stream; the plain type would have it buffered whole
  // first, which would defeat --discard.
  server.Put(".*", httplib::Server::HandlerWithContentReader(with_body));
  server.Post(".*", httplib::Server::HandlerWithContentReader(with_body));
  server.Delete(".*", plain);
  const int port = opt.port > 0 ? (server.bind_to_port("127.0.0.1", opt.port) ? opt.port : -1)
                                : server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "tv-fake-s3: cannot listen on 127.0.0.1\n");
    return 1;
  }
  server.RaiseBacklog();
  std::thread stopper([&] {
    int sig = 0;
    // sigwait takes the signal in an ordinary thread, so stop can be called without the limits of
    // a signal handler.
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  // Printed after the socket listens, so a script may connect as soon as it reads the line. The
  // flush is needed because stdout is fully buffered when it is a pipe.
  std::printf("http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  bool ok = server.listen_after_bind();
  if (stopper.joinable()) {
    // Stopped for another reason than a signal: release the signal thread.
    if (server.is_running()) server.stop();
    ::kill(::getpid(), SIGTERM);
    // The thread must be joined before main returns: it refers to locals here, and destroying a
    // joinable thread terminates the process. If it had already taken a signal, the extra SIGTERM
    // stays blocked and pending and does not change the exit status.
    stopper.join();
  }
  return ok ? 0 : 1;
}
