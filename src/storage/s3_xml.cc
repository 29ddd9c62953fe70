/*
 * Reads the store's XML bodies into plain structs. Each reader parses into a pugixml document of
 * its own, takes the root element and copies the wanted child texts out before that document goes
 * away. The success readers share ParseResult, which turns a parse failure into an error under the
 * operation's name, while ParseErrorDocument reports anything unfit as nothing. Numeric fields
 * pass through ParseDecimal.
 */
#include "storage/s3_xml.h"

#include <charconv>
#include <pugixml.hpp>

#include "storage/s3_error.h"

namespace tv::storage {
namespace {

// The caller owns `doc` because the returned node is a handle into it: the document must outlive
// each use of the node.
Result<pugi::xml_node> ParseResult(std::string_view op, std::string_view body, pugi::xml_document& doc) {
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size());
  if (!r) return Fail(AnswerError(op, fmt::format("malformed answer: {}", r.description())));
  pugi::xml_node node = doc.document_element();
  if (!node) return Fail(AnswerError(op, "answer holds no XML document"));
  return node;
}

bool IsTrue(const pugi::xml_node& parent, const char* name) {
  // An exact match: an absent element, "TRUE" or "1" counts as false.
  return std::string_view(parent.child_value(name)) == "true";
}

}  // namespace

template <class T>
std::optional<T> ParseDecimal(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12x" stops at the x and yields nothing, as do "+5" and, for
  // uint64_t, "-1".
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The template's body is in this source file, so other files can link against these three types; a
// further type needs a line here and in the header.
template std::optional<int> ParseDecimal<int>(std::string_view s);
template std::optional<int64_t> ParseDecimal<int64_t>(std::string_view s);
template std::optional<uint64_t> ParseDecimal<uint64_t>(std::string_view s);

std::optional<S3ErrorDocument> ParseErrorDocument(std::string_view body) {
  pugi::xml_document doc;
  if (body.empty() || !doc.load_buffer(body.data(), body.size())) return std::nullopt;
  pugi::xml_node err = doc.child("Error");
  if (!err) return std::nullopt;
  // pugixml gives "" for a missing child, not null, so each string can be built without a test.
  return S3ErrorDocument{err.child_value("Code"), err.child_value("Message"), err.child_value("RequestId")};
}

Result<std::string> ParseAnswerField(std::string_view op, std::string_view body, const char* field) {
  pugi::xml_document doc;
  TV_ASSIGN_OR_RETURN(pugi::xml_node root, ParseResult(op, body, doc));
  return std::string(root.child_value(field));
}

Result<ListPartsPage> ParseListPartsPage(std::string_view body) {
  pugi::xml_document doc;
  TV_ASSIGN_OR_RETURN(pugi::xml_node root, ParseResult("ListParts", body, doc));
  ListPartsPage page;
  for (pugi::xml_node p : root.children("Part")) {
    // A part whose number cannot be read is kept with number 0 instead of failing the page.
    page.parts.push_back(ListedPart{ParseDecimal<int>(p.child_value("PartNumber")).value_or(0), p.child_value("ETag"),
                                    ParseDecimal<int64_t>(p.child_value("Size")).value_or(0)});
  }
  page.truncated = IsTrue(root, "IsTruncated");
  // Stays an optional, so that a missing or unreadable marker can be told from a marker of 0.
  page.next_marker = ParseDecimal<int64_t>(root.child_value("NextPartNumberMarker"));
  return page;
}

Result<ListUploadsPage> ParseListUploadsPage(std::string_view body) {
  pugi::xml_document doc;
  TV_ASSIGN_OR_RETURN(pugi::xml_node root, ParseResult("ListMultipartUploads", body, doc));
  ListUploadsPage page;
  for (pugi::xml_node u : root.children("Upload")) {
    page.uploads.push_back(
        MultipartUpload{u.child_value("Key"), u.child_value("UploadId"), u.child_value("Initiated")});
  }
  page.truncated = IsTrue(root, "IsTruncated");
  page.next_key_marker = root.child_value("NextKeyMarker");
  page.next_upload_id_marker = root.child_value("NextUploadIdMarker");
  return page;
}

}  // namespace tv::storage
