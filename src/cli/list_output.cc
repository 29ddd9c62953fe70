/*
 * Lays out text tables and gathers paged asset entries, two jobs that share no state. Table cells
 * are escaped, measured and padded into one string, which goes out in a single write. Gathering
 * calls the fetch callback page by page until the limit, the end of the listing or an error.
 */
#include "cli/list_output.h"

#include <algorithm>

#include "core/paging.h"

#include "core/text.h"

namespace tv::cli {
namespace {

// The number of UTF-8 code points of `s` (bytes that do not start one, the
// continuation bytes 10xxxxxx, are not counted).
size_t CharCount(const std::string& s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

void writeText(FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
}

void printTable(FILE* out, const std::vector<std::string>& headers,
                const std::vector<std::vector<std::string>>& cells) {
  // Cells hold names and texts from the platform: no control character of
  // theirs reaches the terminal.
  std::vector<std::vector<std::string>> rows;
  rows.reserve(cells.size());
  for (const auto& row : cells) {
    rows.emplace_back();
    for (const auto& cell : row) rows.back().push_back(EscapeControls(cell));
  }
  std::vector<size_t> width(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) width[i] = headers[i].size();
  for (const auto& row : rows) {
    // Measured on the escaped cells, since escaping can change a cell's length.
    for (size_t i = 0; i < row.size() && i < width.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string text;
  auto add_line = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      line += cells[i];
      if (i + 1 == cells.size()) break;
      // Width is in bytes but padding in characters: "é" has 2 bytes and 1 character, so in a
      // column of width 5 it gets 4 spaces.
      const size_t chars = CharCount(cells[i]);
      if (i < width.size() && chars < width[i]) line.append(width[i] - chars, ' ');
      line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line;
    text += '\n';
  };
  add_line(headers);
  for (const auto& row : rows) add_line(row);
  text.pop_back();  // writeText adds the last line end
  writeText(out, text);
}

Result<CollectedAssets> collectAssets(const AssetPageFetch& fetch, int64_t limit, bool all) {
  CollectedAssets out;
  std::string cursor;
  PageWalk walk("asset listing", PageBoundOnly());
  for (;;) {
    TV_ASSIGN_OR_RETURN(api::Page<api::CollectionAssetEntry> page, fetch(cursor));
    TV_RETURN_IF_ERROR(walk.Page(page.entries.size(), page.has_more));
    for (auto& e : page.entries) out.entries.push_back(std::move(e));
    // With limit 5 and pages of 3, the second page makes 6 entries: `more` is true even if that
    // page was the last, and the list is cut to 5.
    if (limit > 0 && out.entries.size() >= static_cast<size_t>(limit)) {
      out.more = page.has_more || out.entries.size() > static_cast<size_t>(limit);
      out.entries.resize(static_cast<size_t>(limit));
      return out;
    }
    if (!page.has_more) return out;
    // With neither a limit nor `all`, the first page is the whole result.
    if (!all && limit == 0) {
      out.more = true;
      return out;
    }
    TV_RETURN_IF_ERROR(walk.Follow(page.next_cursor));
    cursor = page.next_cursor;
  }
}

}  // namespace tv::cli
