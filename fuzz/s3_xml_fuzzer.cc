// The object store's XML answers: the <Error> document, the pages of
// ListParts and ListMultipartUploads, and the field of the other answers
// (CompleteMultipartUpload's ETag among them).
//
// The first byte picks the reader for the rest. Properties: what a page
// reads is what it says: the page written again as the store would write it
// (pugixml, escaping its text) reads to the same page; a body that reads as
// an error document is well-formed, so that a 200 answer carrying one is
// read as that refusal and never as a result.

#include <cstdint>
#include <cstdlib>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "storage/s3_xml.h"

using namespace tv::storage;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Written(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

void Text(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text().set(value.c_str());
}

void PartsPage(std::string_view body) {
  auto page = ParseListPartsPage(body);
  if (!page) return;
  // A text with a NUL in it cannot be written again; the store's own never has one.
  for (const ListedPart& p : page->parts) {
    if (p.etag.find('\0') != std::string::npos) return;
  }
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("ListPartsResult");
  Text(root, "IsTruncated", page->truncated ? "true" : "false");
  if (page->next_marker) Text(root, "NextPartNumberMarker", std::to_string(*page->next_marker));
  for (const ListedPart& p : page->parts) {
    pugi::xml_node part = root.append_child("Part");
    Text(part, "PartNumber", std::to_string(p.part_number));
    Text(part, "ETag", p.etag);
    Text(part, "Size", std::to_string(p.size));
  }
  auto again = ParseListPartsPage(Written(doc));
  Check(again && again->truncated == page->truncated && again->next_marker == page->next_marker &&
        again->parts.size() == page->parts.size());
  for (size_t i = 0; i < page->parts.size(); ++i) {
    const ListedPart &a = page->parts[i], &b = again->parts[i];
    Check(a.part_number == b.part_number && a.etag == b.etag && a.size == b.size);
  }
}

void UploadsPage(std::string_view body) {
  auto page = ParseListUploadsPage(body);
  if (!page) return;
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(page->next_key_marker) || has_nul(page->next_upload_id_marker)) return;
  for (const MultipartUpload& u : page->uploads) {
    if (has_nul(u.key) || has_nul(u.upload_id) || has_nul(u.initiated)) return;
  }
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("ListMultipartUploadsResult");
  Text(root, "IsTruncated", page->truncated ? "true" : "false");
  Text(root, "NextKeyMarker", page->next_key_marker);
  Text(root, "NextUploadIdMarker", page->next_upload_id_marker);
  for (const MultipartUpload& u : page->uploads) {
    pugi::xml_node upload = root.append_child("Upload");
    Text(upload, "Key", u.key);
    Text(upload, "UploadId", u.upload_id);
    Text(upload, "Initiated", u.initiated);
  }
  auto again = ParseListUploadsPage(Written(doc));
  Check(again && again->truncated == page->truncated && again->next_key_marker == page->next_key_marker &&
        again->next_upload_id_marker == page->next_upload_id_marker && again->uploads.size() == page->uploads.size());
  for (size_t i = 0; i < page->uploads.size(); ++i) {
    const MultipartUpload &a = page->uploads[i], &b = again->uploads[i];
    Check(a.key == b.key && a.upload_id == b.upload_id && a.initiated == b.initiated);
  }
}

void ErrorOrField(std::string_view body) {
  auto err = ParseErrorDocument(body);
  auto etag = ParseAnswerField("CompleteMultipartUpload", body, "ETag");
  if (err) Check(etag.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      ErrorOrField(body);
      break;
    case 1:
      PartsPage(body);
      break;
    case 2:
      UploadsPage(body);
      break;
  }
  return 0;
}
