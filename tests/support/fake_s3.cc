#include "support/fake_s3.h"

#include <dirent.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"
#include "storage/sigv4.h"

namespace tv::testing {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

struct StoredObject {
  std::string data;
  std::string etag;
  std::string content_type;
  std::string storage_class;
  std::map<std::string, std::string> metadata;
  std::string last_modified;
};

struct Part {
  std::string data;
  std::string etag;
};

struct Upload {
  std::string bucket;
  std::string key;
  std::map<int, Part> parts;
  std::string initiated;
};

// A refusal in the making.
struct S3Fail {
  int status;
  std::string code;
  std::string message;
};

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string IsoNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

std::string Md5Raw(std::string_view data) {
  auto d = crypto::Md5(data);
  return d ? std::string(reinterpret_cast<const char*>(d->data()), d->size()) : std::string();
}

std::string Md5Hex(std::string_view data) { return HexEncode(Md5Raw(data)); }

std::string Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

std::string Decode(std::string_view s) { return PathUnescape(s).value_or(std::string(s)); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string XmlText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

void AddText(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text().set(value.c_str());
}

// Closes the connection that carries `req` without answering: finds the
// accepted socket by its address pair and shuts it down with an abortive close.
void ResetConnection(const httplib::Request& req) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<int> fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  for (int fd : fds) {
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (ntohs(local.sin_port) != req.local_port || ntohs(peer.sin_port) != req.remote_port) continue;
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
}

}  // namespace

FakeS3Fault FakeS3Fault::Refuse(std::string op, int status, std::string code, std::string message, int times) {
  FakeS3Fault f;
  f.kind = Kind::kRefuse;
  f.op = std::move(op);
  f.status = status;
  f.code = std::move(code);
  f.message = std::move(message);
  f.times = times;
  return f;
}

FakeS3Fault FakeS3Fault::ExpiredToken(std::string op, int times) {
  return Refuse(std::move(op), 403, "ExpiredToken", "The provided token has expired.", times);
}

FakeS3Fault FakeS3Fault::HtmlPage(std::string op, int status, int times) {
  FakeS3Fault f = Of(Kind::kHtmlPage, std::move(op), times);
  f.status = status;
  return f;
}

FakeS3Fault FakeS3Fault::Of(Kind kind, std::string op, int times) {
  FakeS3Fault f;
  f.kind = kind;
  f.op = std::move(op);
  f.times = times;
  return f;
}

std::string FakeS3Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (Lower(k) == Lower(std::string(name))) return v;
  }
  return "";
}

struct FakeS3::Impl {
  FakeS3Options options;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Set once, when the fake goes away; stalled answers wait for it.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  int held = 0;      // answers held (guarded by stop_mu, told by stop_cv)
  int released = 0;  // calls of ReleaseHeld (guarded by stop_mu, told by stop_cv)

  mutable std::mutex mu;
  std::map<std::string, std::map<std::string, StoredObject>> buckets;
  std::map<std::string, Upload> uploads;
  std::vector<FakeS3Fault> faults;
  std::vector<FakeS3Request> requests;
  int next_id = 0;

  void Handle(const httplib::Request& req, httplib::Response& res);
  std::optional<FakeS3Fault> TakeFault(const std::string& op);
  std::optional<S3Fail> Authenticate(const httplib::Request& req, const std::string& raw_path, const Query& q);
  std::optional<S3Fail> Dispatch(const std::string& op, const httplib::Request& req, const std::string& bucket,
                                 const std::string& key, const Query& q, std::optional<FakeS3Fault::Kind> fault,
                                 httplib::Response& res);
  void SendError(httplib::Response& res, int status, const S3Fail& f, const std::string& method);
};

namespace {

std::string QueryValue(const Query& q, std::string_view name, bool* present = nullptr) {
  for (const auto& [k, v] : q) {
    if (k == name) {
      if (present) *present = true;
      return v;
    }
  }
  if (present) *present = false;
  return "";
}

bool Has(const Query& q, std::string_view name) {
  bool present = false;
  QueryValue(q, name, &present);
  return present;
}

std::string OpOf(const std::string& method, const std::string& key, const Query& q, const httplib::Request& req) {
  if (key.empty()) {
    if (method == "GET" && Has(q, "uploads")) return "ListMultipartUploads";
    return "";
  }
  if (method == "POST" && Has(q, "uploads")) return "CreateMultipartUpload";
  if (method == "POST" && Has(q, "uploadId")) return "CompleteMultipartUpload";
  if (method == "PUT" && Has(q, "uploadId")) return "UploadPart";
  if (method == "PUT" && req.has_header("x-amz-copy-source")) return "CopyObject";
  if (method == "PUT") return "PutObject";
  if (method == "DELETE" && Has(q, "uploadId")) return "AbortMultipartUpload";
  if (method == "GET" && Has(q, "uploadId")) return "ListParts";
  if (method == "GET") return "GetObject";
  if (method == "HEAD") return "HeadObject";
  return "";
}

std::optional<int> ToInt(const std::string& s) {
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), ::isdigit)) return std::nullopt;
  return std::stoi(s);
}

// Byte offsets reach past 2^31 for large objects.
std::optional<int64_t> ToOffset(const std::string& s) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) return std::nullopt;
  return std::stoll(s);
}

}  // namespace

void FakeS3::Impl::SendError(httplib::Response& res, int status, const S3Fail& f, const std::string& method) {
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("Error");
  AddText(e, "Code", f.code);
  AddText(e, "Message", f.message);
  AddText(e, "RequestId", "fake-request-id");
  res.status = status;
  res.set_header("x-amz-request-id", "fake-request-id");
  if (method != "HEAD") res.set_content(XmlText(doc), "application/xml");
}

std::optional<FakeS3Fault> FakeS3::Impl::TakeFault(const std::string& op) {
  std::lock_guard<std::mutex> lk(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->op.empty() && it->op != op) continue;
    FakeS3Fault f = *it;
    if (--it->times <= 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

std::optional<S3Fail> FakeS3::Impl::Authenticate(const httplib::Request& req, const std::string& raw_path,
                                                 const Query& q) {
  std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "AWS4-HMAC-SHA256 ";
  if (!auth.starts_with(kScheme)) return S3Fail{403, "AccessDenied", "Access Denied"};
  std::map<std::string, std::string> fields;
  for (const std::string& piece : Split(auth.substr(kScheme.size()), ",")) {
    std::string p = piece;
    while (!p.empty() && p.front() == ' ') p.erase(0, 1);
    size_t eq = p.find('=');
    if (eq != std::string::npos) fields[p.substr(0, eq)] = p.substr(eq + 1);
  }
  std::vector<std::string> cred = Split(fields["Credential"], "/");
  if (cred.size() != 5 || fields["SignedHeaders"].empty() || fields["Signature"].empty()) {
    return S3Fail{400, "AuthorizationHeaderMalformed", "The authorization header is malformed."};
  }
  if (cred[0] != options.access_key) {
    return S3Fail{403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records."};
  }
  std::string amz_date = req.get_header_value("x-amz-date");
  if (cred[2] != options.region || cred[3] != "s3" || cred[4] != "aws4_request" || amz_date.substr(0, 8) != cred[1]) {
    return S3Fail{400, "AuthorizationHeaderMalformed", "The authorization header is malformed."};
  }
  if (!options.session_token.empty() && req.get_header_value("x-amz-security-token") != options.session_token) {
    return S3Fail{400, "InvalidToken", "The provided token is malformed or otherwise invalid."};
  }
  std::string payload = req.get_header_value("x-amz-content-sha256");
  if (payload.empty()) return S3Fail{400, "InvalidRequest", "Missing required header x-amz-content-sha256."};
  if (payload != storage::kUnsignedPayload && payload != storage::HexSha256(req.body)) {
    return S3Fail{400, "XAmzContentSHA256Mismatch",
                  "The provided 'x-amz-content-sha256' header does not match what was computed."};
  }
  storage::SigningRequest sreq;
  sreq.method = req.method;
  sreq.path = raw_path;
  sreq.query = q;
  sreq.payload_hash = payload;
  bool host_signed = false;
  for (const std::string& name : Split(fields["SignedHeaders"], ";")) {
    host_signed = host_signed || name == "host";
    size_t n = req.get_header_value_count(name);
    if (n == 0) return S3Fail{403, "SignatureDoesNotMatch", "A signed header is missing from the request."};
    for (size_t i = 0; i < n; ++i) {
      std::string value = req.get_header_value(name, i);
      // The HTTP library hands header values over with percent-escapes
      // decoded; the copy source is signed in its encoded form.
      if (name == "x-amz-copy-source") value = storage::UriEncode(value, true);
      sreq.headers.emplace_back(name, value);
    }
  }
  if (!host_signed) return S3Fail{403, "AccessDenied", "The host header must be signed."};
  std::string want = storage::Signature(options.secret_key, options.region, "s3", amz_date, sreq);
  if (want != fields["Signature"]) {
    return S3Fail{403, "SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you provided. Check your "
                  "key and signing method."};
  }
  return std::nullopt;
}

void FakeS3::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  // The fake answers ranges itself; keep the library from slicing bodies again.
  const_cast<httplib::Request&>(req).ranges.clear();

  std::string target = req.target;
  size_t qpos = target.find('?');
  std::string raw_path = target.substr(0, qpos);
  Query q;
  if (qpos != std::string::npos) {
    for (const std::string& kv : Split(target.substr(qpos + 1), "&")) {
      if (kv.empty()) continue;
      size_t eq = kv.find('=');
      q.emplace_back(Decode(kv.substr(0, eq)), eq == std::string::npos ? "" : Decode(kv.substr(eq + 1)));
    }
  }
  std::string rest = raw_path.size() > 1 ? raw_path.substr(1) : "";
  size_t slash = rest.find('/');
  std::string bucket = Decode(rest.substr(0, slash));
  std::string key = slash == std::string::npos ? "" : Decode(rest.substr(slash + 1));
  std::string op = OpOf(req.method, key, q, req);

  {
    std::lock_guard<std::mutex> lk(mu);
    FakeS3Request rec{op, req.method, target, {}, req.body.size()};
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    requests.push_back(std::move(rec));
  }

  std::optional<FakeS3Fault> fault = TakeFault(op);
  using Kind = FakeS3Fault::Kind;
  if (fault && fault->kind == Kind::kReset) {
    ResetConnection(req);
    return;
  }
  if (fault && fault->kind == Kind::kHoldRequest) {
    std::unique_lock<std::mutex> lk(stop_mu);
    ++held;
    stop_cv.notify_all();
    stop_cv.wait(lk, [this] { return stopping; });
    lk.unlock();
    ResetConnection(req);
    return;
  }
  if (fault && fault->kind == Kind::kHoldUntilReleased) {
    std::unique_lock<std::mutex> lk(stop_mu);
    const int gate = released;
    ++held;
    stop_cv.notify_all();
    stop_cv.wait(lk, [&] { return stopping || released > gate; });
    if (stopping) {
      lk.unlock();
      ResetConnection(req);
      return;
    }
  }
  if (fault && fault->kind == Kind::kHtmlPage) {
    // What a proxy answers: HTML that is not even well-formed XML.
    res.status = fault->status;
    if (req.method != "HEAD") {
      res.set_content(fmt::format("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{0}</title></head>\n"
                                  "<body><h1>{0}</h1><br>The gateway could not reach the store.</body></html>\n",
                                  fault->status),
                      "text/html");
    }
    return;
  }
  if (fault && (fault->kind == Kind::kRefuse || fault->kind == Kind::kErrorIn200)) {
    SendError(res, fault->kind == Kind::kRefuse ? fault->status : 200, {0, fault->code, fault->message}, req.method);
    return;
  }
  if (auto fail = Authenticate(req, raw_path, q)) return SendError(res, fail->status, *fail, req.method);
  if (req.has_header("Content-MD5")) {
    auto digest = Base64Decode(req.get_header_value("Content-MD5"));
    if (!digest || digest->size() != 16) {
      return SendError(res, 400, {0, "InvalidDigest", "The Content-MD5 you specified is not valid."}, req.method);
    }
    if (*digest != Md5Raw(req.body)) {
      return SendError(res, 400, {0, "BadDigest", "The Content-MD5 you specified did not match what we received."},
                       req.method);
    }
  }
  if (op.empty()) return SendError(res, 501, {0, "NotImplemented", "Not implemented by the fake."}, req.method);
  std::optional<Kind> kind;
  if (fault) kind = fault->kind;
  if (fault && fault->kind == Kind::kForgetUpload) {
    std::lock_guard<std::mutex> lk(mu);
    uploads.erase(QueryValue(q, "uploadId"));
  }
  if (auto fail = Dispatch(op, req, bucket, key, q, kind, res)) {
    return SendError(res, fail->status, *fail, req.method);
  }
  if (fault && fault->kind == Kind::kRefuseAfterDoing) {
    res.headers.clear();
    res.body.clear();
    return SendError(res, fault->status, {0, fault->code, fault->message}, req.method);
  }
  if (kind == Kind::kNoETag) res.headers.erase("ETag");

  if (fault && fault->kind == Kind::kCorruptBody && !res.body.empty()) res.body[0] ^= 0x01;
  if (fault &&
      (fault->kind == Kind::kStallBody || fault->kind == Kind::kTruncateBody || fault->kind == Kind::kStallAfterHalf) &&
      req.method != "HEAD") {
    auto body = std::make_shared<std::string>(std::move(res.body));
    if (body->empty()) *body = " ";
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    bool stall = fault->kind != Kind::kTruncateBody;
    bool half = fault->kind != Kind::kStallBody;
    res.set_content_provider(body->size(), type, [this, body, stall, half](size_t, size_t, httplib::DataSink& sink) {
      if (half) sink.write(body->data(), body->size() / 2);
      if (!stall) return false;
      std::unique_lock<std::mutex> lk(stop_mu);
      ++held;
      stop_cv.notify_all();
      stop_cv.wait(lk, [this] { return stopping; });
      return false;
    });
  }
}

std::optional<S3Fail> FakeS3::Impl::Dispatch(const std::string& op, const httplib::Request& req,
                                             const std::string& bucket, const std::string& key, const Query& q,
                                             std::optional<FakeS3Fault::Kind> fault, httplib::Response& res) {
  const bool ignore_range = fault == FakeS3Fault::Kind::kIgnoreRange;
  std::lock_guard<std::mutex> lk(mu);
  auto b = buckets.find(bucket);
  if (b == buckets.end()) return S3Fail{404, "NoSuchBucket", "The specified bucket does not exist"};
  auto& objects = b->second;
  const S3Fail no_upload{404, "NoSuchUpload",
                         "The specified upload does not exist. The upload ID may be invalid, or the upload may "
                         "have been aborted or completed."};
  const S3Fail no_key{404, "NoSuchKey", "The specified key does not exist."};
  pugi::xml_document doc;
  auto reply_xml = [&] {
    res.status = 200;
    res.set_content(XmlText(doc), "application/xml");
  };
  auto find_upload = [&]() -> Upload* {
    auto it = uploads.find(QueryValue(q, "uploadId"));
    if (it == uploads.end() || it->second.bucket != bucket || it->second.key != key) return nullptr;
    return &it->second;
  };

  if (op == "CreateMultipartUpload") {
    std::string id = fmt::format("fake.{}_up+load/id=", ++next_id);
    uploads[id] = Upload{bucket, key, {}, IsoNow()};
    pugi::xml_node r = doc.append_child("InitiateMultipartUploadResult");
    AddText(r, "Bucket", bucket);
    AddText(r, "Key", key);
    AddText(r, "UploadId", id);
    reply_xml();
  } else if (op == "UploadPart") {
    Upload* up = find_upload();
    if (!up) return no_upload;
    auto n = ToInt(QueryValue(q, "partNumber"));
    if (!n || *n < 1 || *n > 10000) {
      return S3Fail{400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive"};
    }
    std::string etag = "\"" + Md5Hex(req.body) + "\"";
    up->parts[*n] = Part{req.body, etag};
    res.status = 200;
    res.set_header("ETag", etag);
  } else if (op == "CompleteMultipartUpload") {
    Upload* up = find_upload();
    if (!up) return no_upload;
    pugi::xml_document in;
    bool parsed = static_cast<bool>(in.load_buffer(req.body.data(), req.body.size()));
    pugi::xml_node root = in.child("CompleteMultipartUpload");
    if (!parsed || !root.child("Part")) {
      return S3Fail{400, "MalformedXML", "The XML you provided was not well-formed or did not validate."};
    }
    std::string data, digests;
    int last = 0, count = 0;
    for (pugi::xml_node p : root.children("Part")) {
      auto n = ToInt(p.child_value("PartNumber"));
      auto it = n ? up->parts.find(*n) : up->parts.end();
      if (it == up->parts.end() || Unquote(it->second.etag) != Unquote(p.child_value("ETag"))) {
        return S3Fail{400, "InvalidPart", "One or more of the specified parts could not be found."};
      }
      if (*n <= last) return S3Fail{400, "InvalidPartOrder", "The list of parts was not in ascending order."};
      last = *n;
      ++count;
      data += it->second.data;
      digests += Md5Raw(it->second.data);
    }
    std::string etag = fmt::format("\"{}-{}\"", Md5Hex(digests), count);
    objects[key] = StoredObject{std::move(data), etag, "binary/octet-stream", "STANDARD", {}, HttpDate()};
    uploads.erase(QueryValue(q, "uploadId"));
    pugi::xml_node r = doc.append_child("CompleteMultipartUploadResult");
    AddText(r, "Bucket", bucket);
    AddText(r, "Key", key);
    AddText(r, "ETag", etag);
    reply_xml();
  } else if (op == "AbortMultipartUpload") {
    if (!find_upload()) return no_upload;
    uploads.erase(QueryValue(q, "uploadId"));
    res.status = 204;
  } else if (op == "ListParts") {
    Upload* up = find_upload();
    if (!up) return no_upload;
    int max = std::min(ToInt(QueryValue(q, "max-parts")).value_or(1000), options.max_parts);
    int marker = ToInt(QueryValue(q, "part-number-marker")).value_or(0);
    pugi::xml_node r = doc.append_child("ListPartsResult");
    AddText(r, "Bucket", bucket);
    AddText(r, "Key", key);
    AddText(r, "UploadId", QueryValue(q, "uploadId"));
    AddText(r, "PartNumberMarker", std::to_string(marker));
    int listed = 0, last = marker;
    bool truncated = false;
    if (fault == FakeS3Fault::Kind::kEndlessListing) {
      for (; listed < max; ++listed) {
        pugi::xml_node p = r.append_child("Part");
        AddText(p, "PartNumber", std::to_string(++last));
        AddText(p, "ETag", "\"" + Md5Hex(std::to_string(last)) + "\"");
        AddText(p, "Size", "1");
      }
      truncated = true;
    } else if (fault == FakeS3Fault::Kind::kEmptyListing) {
      last = marker + 1;
      truncated = true;
    }
    for (auto it = up->parts.upper_bound(marker); !truncated && it != up->parts.end(); ++it) {
      if (listed == max) {
        truncated = true;
        break;
      }
      pugi::xml_node p = r.append_child("Part");
      AddText(p, "PartNumber", std::to_string(it->first));
      AddText(p, "ETag", it->second.etag);
      AddText(p, "Size", std::to_string(it->second.data.size()));
      last = it->first;
      ++listed;
    }
    AddText(r, "NextPartNumberMarker", std::to_string(last));
    AddText(r, "MaxParts", std::to_string(max));
    AddText(r, "IsTruncated", truncated ? "true" : "false");
    reply_xml();
  } else if (op == "ListMultipartUploads") {
    std::string prefix = QueryValue(q, "prefix");
    std::pair<std::string, std::string> after{QueryValue(q, "key-marker"), QueryValue(q, "upload-id-marker")};
    std::vector<std::pair<std::string, std::string>> all;  // (key, id)
    for (const auto& [id, up] : uploads) {
      if (up.bucket == bucket && up.key.starts_with(prefix)) all.emplace_back(up.key, id);
    }
    std::sort(all.begin(), all.end());
    pugi::xml_node r = doc.append_child("ListMultipartUploadsResult");
    AddText(r, "Bucket", bucket);
    int listed = 0;
    bool truncated = false;
    std::pair<std::string, std::string> last;
    for (const auto& entry : all) {
      bool past = after.first.empty() || entry.first > after.first ||
                  (entry.first == after.first && !after.second.empty() && entry.second > after.second);
      if (!past) continue;
      if (listed == options.max_uploads) {
        truncated = true;
        break;
      }
      pugi::xml_node u = r.append_child("Upload");
      AddText(u, "Key", entry.first);
      AddText(u, "UploadId", entry.second);
      AddText(u, "Initiated", uploads[entry.second].initiated);
      last = entry;
      ++listed;
    }
    AddText(r, "IsTruncated", truncated ? "true" : "false");
    if (truncated) {
      AddText(r, "NextKeyMarker", last.first);
      AddText(r, "NextUploadIdMarker", last.second);
    }
    reply_xml();
  } else if (op == "HeadObject" || op == "GetObject") {
    auto it = objects.find(key);
    if (it == objects.end()) return no_key;
    const StoredObject& obj = it->second;
    if (std::string want = req.get_header_value("If-Match");
        !want.empty() && want != "*" && Unquote(want) != Unquote(obj.etag)) {
      return S3Fail{412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold"};
    }
    res.set_header("ETag", obj.etag);
    res.set_header("Last-Modified", obj.last_modified);
    for (const auto& [k, v] : obj.metadata) res.set_header("x-amz-meta-" + k, v);
    std::string range = req.get_header_value("Range");
    if (range.empty() || ignore_range || op == "HeadObject") {
      res.status = 200;
      res.set_content(obj.data, obj.content_type.c_str());
      return std::nullopt;
    }
    // "bytes=S-E" or "bytes=S-".
    size_t dash = range.find('-');
    const int64_t size = static_cast<int64_t>(obj.data.size());
    int64_t start = -1;
    int64_t end = size - 1;
    if (range.starts_with("bytes=") && dash != std::string::npos) {
      start = ToOffset(range.substr(6, dash - 6)).value_or(-1);
      std::string end_text = range.substr(dash + 1);
      if (!end_text.empty()) end = ToOffset(end_text).value_or(-1);
    }
    if (start < 0 || end < start || start >= size) {
      return S3Fail{416, "InvalidRange", "The requested range is not satisfiable"};
    }
    size_t e = static_cast<size_t>(std::min(end, size - 1));
    res.status = 206;
    const size_t first = static_cast<size_t>(start);
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, e, obj.data.size()));
    res.set_content(obj.data.substr(first, e - first + 1), obj.content_type.c_str());
  } else if (op == "PutObject") {
    StoredObject obj{req.body,
                     "\"" + Md5Hex(req.body) + "\"",
                     req.get_header_value("Content-Type"),
                     req.get_header_value("x-amz-storage-class"),
                     {},
                     HttpDate()};
    if (obj.content_type.empty()) obj.content_type = "binary/octet-stream";
    if (obj.storage_class.empty()) obj.storage_class = "STANDARD";
    for (const auto& [k, v] : req.headers) {
      if (Lower(k).starts_with("x-amz-meta-")) obj.metadata[Lower(k).substr(11)] = v;
    }
    res.status = 200;
    res.set_header("ETag", obj.etag);
    objects[key] = std::move(obj);
  } else if (op == "CopyObject") {
    std::string source = Decode(req.get_header_value("x-amz-copy-source"));
    if (source.starts_with("/")) source.erase(0, 1);
    size_t sep = source.find('/');
    if (sep == std::string::npos)
      return S3Fail{400, "InvalidArgument", "Copy Source must mention the source bucket and key"};
    auto sb = buckets.find(source.substr(0, sep));
    if (sb == buckets.end()) return S3Fail{404, "NoSuchBucket", "The specified bucket does not exist"};
    auto so = sb->second.find(source.substr(sep + 1));
    if (so == sb->second.end()) return no_key;
    std::string directive = req.get_header_value("x-amz-metadata-directive");
    std::string storage_class = req.get_header_value("x-amz-storage-class");
    bool onto_itself = sb->first == bucket && so->first == key;
    if (onto_itself && directive != "REPLACE" && storage_class.empty()) {
      return S3Fail{400, "InvalidRequest",
                    "This copy request is illegal because it is trying to copy an object to itself without "
                    "changing the object's metadata, storage class, website redirect location or encryption "
                    "attributes."};
    }
    StoredObject obj = so->second;
    obj.storage_class = storage_class.empty() ? "STANDARD" : storage_class;
    obj.last_modified = HttpDate();
    if (directive == "REPLACE") {
      obj.metadata.clear();
      for (const auto& [k, v] : req.headers) {
        if (Lower(k).starts_with("x-amz-meta-")) obj.metadata[Lower(k).substr(11)] = v;
      }
      std::string type = req.get_header_value("Content-Type");
      obj.content_type = type.empty() ? "binary/octet-stream" : type;
    }
    pugi::xml_node r = doc.append_child("CopyObjectResult");
    AddText(r, "LastModified", IsoNow());
    AddText(r, "ETag", obj.etag);
    objects[key] = std::move(obj);
    reply_xml();
  }
  return std::nullopt;
}

FakeS3::FakeS3(FakeS3Options options) : impl_(std::make_unique<Impl>()) {
  ::signal(SIGPIPE, SIG_IGN);  // writes to a reset connection must not kill the test
  impl_->options = std::move(options);
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    try {
      impl->Handle(req, res);
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(fmt::format("fake s3 handler failed: {}", e.what()), "text/plain");
    }
  };
  impl->server.Get(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Delete(".*", handler);
  // One request per connection: no idle kept-alive connection can hold up the shutdown.
  impl->server.set_keep_alive_max_count(1);
  if (const int threads = impl->options.threads; threads > 0) {
    impl->server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  }
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    std::fprintf(stderr, "fake s3: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!impl->server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "fake s3: listener did not start\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeS3::~FakeS3() {
  {
    std::lock_guard<std::mutex> lk(impl_->stop_mu);
    impl_->stopping = true;  // releases stalled answers
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeS3::endpoint() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
const FakeS3Options& FakeS3::options() const { return impl_->options; }

void FakeS3::CreateBucket(const std::string& bucket) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->buckets[bucket];
}

void FakeS3::PutObject(const std::string& bucket, const std::string& key, std::string data) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::string etag = "\"" + Md5Hex(data) + "\"";
  impl_->buckets[bucket][key] = StoredObject{std::move(data), etag, "binary/octet-stream", "STANDARD", {}, HttpDate()};
}

std::optional<std::string> FakeS3::Object(const std::string& bucket, const std::string& key) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto b = impl_->buckets.find(bucket);
  if (b == impl_->buckets.end()) return std::nullopt;
  auto o = b->second.find(key);
  if (o == b->second.end()) return std::nullopt;
  return o->second.data;
}

std::string FakeS3::StorageClass(const std::string& bucket, const std::string& key) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto b = impl_->buckets.find(bucket);
  if (b == impl_->buckets.end()) return "";
  auto o = b->second.find(key);
  return o == b->second.end() ? "" : o->second.storage_class;
}

std::vector<std::string> FakeS3::UploadIds() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<std::string> ids;
  for (const auto& [id, up] : impl_->uploads) ids.push_back(id);
  return ids;
}

void FakeS3::AddFault(FakeS3Fault fault) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

bool FakeS3::AwaitHeld(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(impl_->stop_mu);
  return impl_->stop_cv.wait_for(lk, timeout, [&] { return impl_->held >= n; });
}

void FakeS3::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> lk(impl_->stop_mu);
    ++impl_->released;
  }
  impl_->stop_cv.notify_all();
}

void FakeS3::ClearFaults() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->faults.clear();
}

std::vector<FakeS3Request> FakeS3::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests;
}

void FakeS3::ClearRequests() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->requests.clear();
}

}  // namespace tv::testing
