#include "ipc/transfer_list.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace tv::ipc {
namespace {

// What the paths add to a summary's text at the least: the key with its
// brackets and the comma before it, each path in quotes, a comma between
// two. Escaping only adds to it. Counting stops once it passes `limit`.
size_t PathsTextAtLeast(const std::vector<std::string>& paths, size_t limit) {
  size_t n = sizeof(R"(,"src_paths":[])") - 1 + paths.size() * 3 - 1;
  for (const std::string& p : paths) {
    if (n > limit) break;
    n += p.size();
  }
  return n;
}

bool Unfinished(const TransferSummary& s) {
  return s.status == "queued" || s.status == "active" || s.status == "paused";
}

}  // namespace

Result<size_t> FitTransferList(TransferListResponsePayload& list, size_t room) {
  std::vector<TransferSummary>& all = list.transfers;
  const size_t n = all.size();
  // The list without any paths: its own text, each summary's, a comma
  // between two.
  std::vector<size_t> bare(n);
  size_t total = sizeof(R"({"transfers":[]})") - 1 + (n > 0 ? n - 1 : 0);
  for (size_t k = 0; k < n; ++k) {
    std::vector<std::string> paths = std::move(all[k].src_paths);
    all[k].src_paths.clear();
    auto text = json::Encode(all[k]);
    all[k].src_paths = std::move(paths);
    if (!text) return Fail(Wrap(text.error(), "transfer list: summary " + std::to_string(k)));
    bare[k] = text->size();
    total += bare[k];
  }
  if (total > room) {
    return Fail(
        Errorf("the list of {} transfers takes {} bytes without their paths, more than the {} that a reply "
               "has room for",
               n, total, room));
  }

  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (Unfinished(all[a]) != Unfinished(all[b])) return Unfinished(all[a]);
    return a > b;  // newest first
  });
  size_t left = room - total;
  size_t dropped = 0;
  for (size_t k : order) {
    TransferSummary& s = all[k];
    if (s.src_paths.empty()) continue;
    bool fits = PathsTextAtLeast(s.src_paths, left) <= left;
    if (fits) {
      auto text = json::Encode(s);
      fits = text && text->size() - bare[k] <= left;
      if (fits) left -= text->size() - bare[k];
    }
    if (!fits) {
      s.src_paths = {};  // given back, not only cleared
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace tv::ipc
