// The readers of the object store's XML answers: the <Error> document, the
// pages of ListParts and ListMultipartUploads, and the one field that the
// other answers carry. Pure functions of the answer's body; S3Client
// (s3_client.h) sends the requests and turns what these read into its
// results and errors.
//
// The root element of a success answer is not checked by name: stores differ
// in it (a ListParts answer may be a ListPartsResult or a ListPartsResponse),
// and the fields are what matters. Absent or unreadable fields are empty or
// 0; a body that is not well-formed XML, or holds no element, is the
// S3AnswerError (storage/s3_error.h) "<op>: malformed answer: <parser's
// reason>" or "<op>: answer holds no XML document".

#ifndef TOLVENAR_STORAGE_S3_XML_H_
#define TOLVENAR_STORAGE_S3_XML_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/s3_client.h"

namespace tv::storage {

// The fields of an <Error> document; empty when absent.
struct S3ErrorDocument {
  std::string code;
  std::string message;
  std::string request_id;
};

// The <Error> document that `body` is: a well-formed document whose root
// element is <Error>. Nothing otherwise (an empty body included).
std::optional<S3ErrorDocument> ParseErrorDocument(std::string_view body);

// The text of the child `field` of the answer's root element ("" when it
// has none), e.g. the UploadId of CreateMultipartUpload or the ETag of
// CompleteMultipartUpload and CopyObject.
Result<std::string> ParseAnswerField(std::string_view op, std::string_view body, const char* field);

// One page of a ListParts answer: its <Part> elements in order, whether it
// is truncated (<IsTruncated> is "true") and its <NextPartNumberMarker>
// when that is an integer.
struct ListPartsPage {
  std::vector<ListedPart> parts;
  bool truncated = false;
  std::optional<int64_t> next_marker;
};
Result<ListPartsPage> ParseListPartsPage(std::string_view body);

// One page of a ListMultipartUploads answer: its <Upload> elements in order,
// whether it is truncated and its next key and upload-id markers.
struct ListUploadsPage {
  std::vector<MultipartUpload> uploads;
  bool truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
};
Result<ListUploadsPage> ParseListUploadsPage(std::string_view body);

// `s` without surrounding blanks and tabs, as a decimal integer of type T
// (int, int64_t or uint64_t); nothing when it is not one or does not fit.
// The answers' numeric fields and headers are read with it.
template <class T>
std::optional<T> ParseDecimal(std::string_view s);

extern template std::optional<int> ParseDecimal<int>(std::string_view s);
extern template std::optional<int64_t> ParseDecimal<int64_t>(std::string_view s);
extern template std::optional<uint64_t> ParseDecimal<uint64_t>(std::string_view s);

}  // namespace tv::storage

#endif  // TOLVENAR_STORAGE_S3_XML_H_
