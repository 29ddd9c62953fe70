// The pieces of `tolvenar list` that shape its output: the aligned table,
// the JSON array, and the gathering of asset pages up to a limit.

#ifndef TOLVENAR_CLI_LIST_OUTPUT_H_
#define TOLVENAR_CLI_LIST_OUTPUT_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api/listings.h"
#include "core/error.h"
#include "core/json.h"

namespace tv::cli {

// Writes the header line and one line per row. A column is as wide as its
// longest header or cell in bytes; every cell but the last is padded with
// spaces to that width counted in characters (UTF-8 code points) and
// followed by two spaces; trailing spaces are removed. Cells are never cut;
// their control characters are written as EscapeControls() writes them.
// Writes to standard output are checked where the program's dispatch
// flushes it (finishStandardOutput), those of every command alike.
void printTable(FILE* out, const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

// Writes `text` and a line end.
void writeText(FILE* out, const std::string& text);

// Writes `value` as JSON indented by two spaces ("[]" for the word null)
// and a line end. Failure: "encode JSON: <cause>", when nothing is written.
template <class T>
Status printJSON(FILE* out, const T& value) {
  auto text = json::Encode(value, 2);
  if (!text) return Fail(Wrap(text.error(), "encode JSON"));
  writeText(out, *text == "null" ? std::string("[]") : *text);
  return Ok();
}

// Fetches one page of assets after `cursor` ("" for the first page).
using AssetPageFetch = std::function<Result<api::Page<api::CollectionAssetEntry>>(const std::string& cursor)>;

struct CollectedAssets {
  std::vector<api::CollectionAssetEntry> entries;
  bool more = false;  // the server holds assets beyond `entries`
};

// Gathers pages from the first: up to `limit` entries when limit > 0
// (more: the last page had more, or it brought entries beyond the limit),
// every page with `all`, and otherwise the first page alone (more: true
// whenever the server has more). A failing page ends it with that error; a
// server that hands back a cursor it gave before fails it ("asset listing:
// the server repeated the page cursor <cursor, quoted>"), and so does one
// that pages past the page bound of core/paging.h ("asset listing: the
// listing was stopped after 10000 pages; …"). The entries are bounded by
// the pages alone.
Result<CollectedAssets> collectAssets(const AssetPageFetch& fetch, int64_t limit, bool all);

}  // namespace tv::cli

#endif  // TOLVENAR_CLI_LIST_OUTPUT_H_
