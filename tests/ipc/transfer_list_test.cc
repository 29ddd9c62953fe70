#include "ipc/transfer_list.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"

namespace tv::ipc {
namespace {

// The size of the list's text with every path left out.
size_t BareSize(TransferListResponsePayload list) {
  for (TransferSummary& s : list.transfers) s.src_paths.clear();
  return json::Encode(list).value().size();
}

TEST(TransferListTest, EveryTransferStaysAndPathsGoToTheUnfinishedAndNewestFirst) {
  // In creation order. Each list of paths adds 117 bytes to its summary's
  // text but that of transfer 4 (217); transfer 2's quotes double when
  // escaped; transfer 5's path is not UTF-8 and cannot be written at all.
  const std::string p100(100, 'p');
  const TransferListResponsePayload list{{
      {"t0", "complete", "upload", 1, 2, 3, {p100}},
      {"t1", "active", "upload", 4, 5, 6, {p100}},
      {"t2", "failed", "download", 7, 8, 9, {std::string(50, '"')}},
      {"t3", "paused", "upload", 10, 11, 12, {p100}},
      {"t4", "complete", "download", 13, 14, 15, {std::string(200, 'p')}},
      {"t5", "queued", "upload", 16, 17, 18, {"\xff"}},
  }};
  const size_t bare = BareSize(list);
  struct Case {
    std::string name;
    size_t room;
    std::set<std::string> with_paths;
  };
  const Case cases[] = {
      {"room for every path", bare + 4 * 117 + 217, {"t0", "t1", "t2", "t3", "t4"}},
      // The unfinished keep theirs first, newest first; the newest finished
      // one does not fit what is left, an older one does.
      {"room for three", bare + 3 * 117, {"t1", "t2", "t3"}},
      // Unescaped, transfer 2's paths would fit what is left.
      {"a byte short of three", bare + 3 * 117 - 1, {"t1", "t3"}},
      {"room for none", bare, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TransferListResponsePayload fitted = list;
    auto left_out = FitTransferList(fitted, tc.room);
    ASSERT_TRUE(left_out) << left_out.error().Message();
    EXPECT_EQ(*left_out, list.transfers.size() - tc.with_paths.size());
    auto text = json::Encode(fitted);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_LE(text->size(), tc.room);
    ASSERT_EQ(fitted.transfers.size(), list.transfers.size());
    for (size_t k = 0; k < list.transfers.size(); ++k) {
      const TransferSummary& want = list.transfers[k];
      const TransferSummary& got = fitted.transfers[k];
      SCOPED_TRACE(want.transfer_id);
      EXPECT_EQ(got.transfer_id, want.transfer_id);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.direction, want.direction);
      EXPECT_EQ(got.bytes_done, want.bytes_done);
      EXPECT_EQ(got.bytes_total, want.bytes_total);
      EXPECT_EQ(got.chunk_count, want.chunk_count);
      EXPECT_EQ(got.src_paths, tc.with_paths.contains(want.transfer_id) ? want.src_paths : std::vector<std::string>{});
    }
  }
}

TEST(TransferListTest, AListThatCannotBeWrittenEvenWithoutPathsIsAnError) {
  const TransferListResponsePayload list{{
      {"t0", "complete", "upload", 1, 2, 3, {"/a"}},
      {"t1", "active", "upload", 4, 5, 6, {"/b"}},
  }};
  const size_t bare = BareSize(list);
  TransferListResponsePayload fitted = list;
  auto r = FitTransferList(fitted, bare - 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the list of 2 transfers takes " + std::to_string(bare) +
                                     " bytes without their paths, more than the " + std::to_string(bare - 1) +
                                     " that a reply has room for");

  TransferListResponsePayload bad{{{"t\xff", "complete", "upload", 1, 2, 3, {}}}};
  r = FitTransferList(bad, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("transfer list: summary 0: json: cannot encode", 0), 0) << r.error().Message();
}

}  // namespace
}  // namespace tv::ipc
