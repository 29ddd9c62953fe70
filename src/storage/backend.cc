/*
 * Carries out the multipart and read operations of a transfer through a shared S3 client,
 * converting part lists and labelling each client error with its operation. Uploads are passed
 * straight through, while a range read does more: it checks the answer against the expected
 * version and size before any data flows, counts the bytes delivered, and turns certain refusals
 * into object mismatch errors. The backend keeps no state between calls, so the caller holds the
 * upload id and the part ETags.
 */
#include "storage/backend.h"

#include "storage/s3_client.h"
#include "storage/s3_error.h"

namespace tv::storage {
namespace {

// The kind of a client error, as a refused StartUpload reports it.
const char* ErrorKind(const Error& err) {
  if (dynamic_cast<const S3Error*>(err.node()) != nullptr) return "storage.S3Error";
  if (dynamic_cast<const http::TransportError*>(err.node()) != nullptr) return "http.TransportError";
  return "error";
}

class S3Backend final : public Backend {
 public:
  S3Backend(std::shared_ptr<const S3Client> client, StartRefusalNote on_start_refused)
      : client_(std::move(client)), on_start_refused_(std::move(on_start_refused)) {}

  Status AbortUpload(const Context& ctx, std::string_view bucket, std::string_view key,
                     std::string_view upload_id) override {
    if (Status st = client_->AbortMultipartUpload(ctx, bucket, key, upload_id); !st) {
      return Fail(LabelOpError(st.error(), "AbortMultipartUpload", "AbortMultipartUpload"));
    }
    return Ok();
  }

  Status CompleteUpload(const Context& ctx, std::string_view bucket, std::string_view key, std::string_view upload_id,
                        std::span<const Part> parts) override {
    // The parts are copied in the caller's order without sorting or checking for gaps or
    // duplicates.
    std::vector<CompletedPart> done;
    done.reserve(parts.size());
    for (const Part& p : parts) done.push_back(CompletedPart{p.part_number, p.etag});
    auto r = client_->CompleteMultipartUpload(ctx, bucket, key, upload_id, done);
    if (!r) return Fail(LabelOpError(r.error(), "CompleteMultipartUpload", "CompleteMultipartUpload"));
    return Ok();
  }

  Status DownloadPart(const Context& ctx, std::string_view bucket, std::string_view key, int64_t offset, int64_t length,
                      const RangeExpectation& expect, const RangeSink& sink) override {
    // A zero length has to be refused here, since the inclusive end below would fall before the
    // start: offset 5 would give "bytes=5-4".
    if (offset < 0 || length < 1) return Fail(Errorf("DownloadPart: invalid range {}+{}", offset, length));
    // HTTP range ends are inclusive, hence the minus one: offset 100 and length 50 ask for
    // "bytes=100-149". The same text names the range in the errors below.
    std::string range = fmt::format("bytes={}-{}", offset, offset + length - 1);
    GetObjectConditions conditions;
    conditions.if_match = expect.etag;
    // All three must hold for a 200 to be acceptable. With an expected size of 2048, only offset 0
    // with length 2048 qualifies; an unknown size of -1 never does, because the length is at least
    // 1.
    const bool whole = expect.whole_object && offset == 0 && expect.object_size == length;
    conditions.on_answer = [&](const GetObjectInfo& answer) -> Status {
      // A 200 stands for the whole object only when it tells its length.
      if (answer.status == 200 && answer.object_size < 0) {
        return Fail(AnswerError("GetObject", "answered HTTP 200 without a Content-Length"));
      }
      // A store that does not honour If-Match still names the version it sent.
      if (!expect.etag.empty() && answer.etag != expect.etag) return Fail(ObjectChangedError(key));
      // A negative size means unknown on either side, so the comparison is made only when both are
      // known.
      if (expect.object_size >= 0 && answer.object_size >= 0 && answer.object_size != expect.object_size) {
        return Fail(ObjectSizeError(key, answer.object_size, expect.object_size));
      }
      // Called last, so the caller learns only of a version that has passed the checks above, and
      // its error refuses the answer.
      if (expect.on_version) return expect.on_version(answer.etag);
      return Ok();
    };
    uint64_t got = 0;
    auto info = client_->GetObject(
        ctx, bucket, key, ByteRange{static_cast<uint64_t>(offset), static_cast<uint64_t>(length), whole},
        [&](std::string_view piece) {
          // Counted here because the sink reports no total; the sum is what tells an early end
          // from a full range once the client returns.
          got += piece.size();
          return sink(piece);
        },
        conditions);
    if (!info) {
      // Done before any label is added, as Mismatch inspects the client's own S3 error for its
      // operation and status.
      Error err = Mismatch(ctx, bucket, key, offset, expect, info.error());
      // The client names the range of an answer that does not fit it.
      if (const auto* answer = dynamic_cast<const S3AnswerError*>(err.node());
          answer != nullptr && answer->op() == "GetObject") {
        // The client's text already starts with the range, so that prefix is cut and the label put
        // in its place: "range bytes=0-9: answered ..." becomes "GetObject range bytes=0-9:
        // answered ...". The original error stays attached as the cause.
        const std::string named = "range " + range + ": ";
        if (answer->what().starts_with(named)) {
          return Fail(WithCause("GetObject range " + range + ": " + answer->what().substr(named.size()), err));
        }
      }
      return Fail(LabelOpError(std::move(err), "GetObject", "GetObject range " + range));
    }
    // The client can succeed on a body that stops early, so success alone does not prove the range
    // is complete. With 50 bytes due, 0 received gives ErrEOF and 20 gives ErrUnexpectedEOF; the
    // sink has already taken those 20.
    if (got < static_cast<uint64_t>(length)) {
      return Fail(Wrap(got == 0 ? ErrEOF() : ErrUnexpectedEOF(), "read range body"));
    }
    return Ok();
  }

  Result<int64_t> GetObjectSize(const Context& ctx, std::string_view bucket, std::string_view key) override {
    // StatObject has labelled the error already, so it passes up as it is, under the name
    // HeadObject.
    TV_ASSIGN_OR_RETURN(ObjectStat stat, StatObject(ctx, bucket, key));
    return stat.size;
  }

  Result<ObjectStat> StatObject(const Context& ctx, std::string_view bucket, std::string_view key) override {
    auto info = client_->HeadObject(ctx, bucket, key);
    if (!info) return Fail(LabelOpError(info.error(), "HeadObject", "HeadObject"));
    return ObjectStat{info->size, std::move(info->etag)};
  }

  Result<std::vector<Part>> ListParts(const Context& ctx, std::string_view bucket, std::string_view key,
                                      std::string_view upload_id) override {
    auto listed = client_->ListParts(ctx, bucket, key, upload_id);
    if (!listed) return Fail(LabelOpError(listed.error(), "ListParts", "ListParts"));
    std::vector<Part> parts;
    parts.reserve(listed->size());
    for (const ListedPart& p : *listed) parts.push_back(Part{p.part_number, p.etag});
    return parts;
  }

  Result<std::string> StartUpload(const Context& ctx, std::string_view bucket, std::string_view key) override {
    auto id = client_->CreateMultipartUpload(ctx, bucket, key);
    if (!id) {
      // ErrorKind looks at the node it is handed, so it gets the client's error itself, before
      // labelling. The note is optional and is called ahead of the return.
      if (on_start_refused_) on_start_refused_(ErrorKind(id.error()));
      return Fail(LabelOpError(id.error(), "CreateMultipartUpload", "CreateMultipartUpload"));
    }
    return std::move(*id);
  }

  Result<std::string> UploadPart(const Context& ctx, std::string_view bucket, std::string_view key,
                                 std::string_view upload_id, int part_number, const http::BodySource& body,
                                 std::string_view content_md5) override {
    auto etag = client_->UploadPart(ctx, bucket, key, upload_id, part_number, body, content_md5);
    // The part number goes into the label so that a failure among many parts can be traced to its
    // part.
    if (!etag) return Fail(LabelOpError(etag.error(), "UploadPart", fmt::format("UploadPart {}", part_number)));
    return std::move(*etag);
  }

 private:
  // A refused range read as what it tells of the object: 412 answers the
  // If-Match of another version; 416 a range that starts within the size
  // the read expects but past the object's end, whose real size a HeadObject
  // tells. Any other failure is returned as it is.
  Error Mismatch(const Context& ctx, std::string_view bucket, std::string_view key, int64_t offset,
                 const RangeExpectation& expect, Error err) const {
    const auto* s3 = As<S3Error>(err);
    if (s3 == nullptr || s3->op() != "GetObject") return err;
    if (s3->status() == 412) return ObjectChangedError(key, std::move(err));
    // An unknown size of -1 never passes this test, since offsets are not negative. For example, a
    // read at offset 4096 of an expected 8192 bytes that gets a 416 leads to a HeadObject; if that
    // gives 3000, the result is a size error naming 3000 and 8192.
    if (s3->status() == 416 && expect.object_size > offset) {
      auto head = client_->HeadObject(ctx, bucket, key);
      // A failed HeadObject explains nothing about the range, so the original refusal is reported
      // instead of the second error.
      if (!head) return err;
      // The version is compared before the size, so an object replaced by one of another length is
      // reported as changed.
      if (!expect.etag.empty() && head->etag != expect.etag) return ObjectChangedError(key, std::move(err));
      if (head->size != expect.object_size) return ObjectSizeError(key, head->size, expect.object_size);
    }
    return err;
  }

  // Shared ownership keeps the client alive for as long as the backend, whatever the creator does
  // with its own pointer.
  std::shared_ptr<const S3Client> client_;
  const StartRefusalNote on_start_refused_;
};

}  // namespace

std::shared_ptr<Backend> NewS3Backend(std::shared_ptr<const S3Client> client, StartRefusalNote on_start_refused) {
  return std::make_shared<S3Backend>(std::move(client), std::move(on_start_refused));
}

}  // namespace tv::storage
