/*
 * Checks the conversion between the daemon's protocol records and the transfer engine's own types,
 * in both directions. A start payload goes in through StartRequestFromWire, which refuses an
 * unknown direction and wraps the completion callback so that it still receives protocol records.
 * Engine events come out through EventToWire and are compared as the JSON text a client would
 * read. No server or transfer runs here.
 */
#include "daemon/transfer_edge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv::daemon {
namespace {

// A payload with a distinct value in nearly every field, so that swapped fields show up. The
// second file has no name and no bytes, and on_complete stays unset.
ipc::TransferStartPayload WireStart(std::string direction) {
  ipc::TransferStartPayload p;
  p.transfer_id = "t1";
  p.direction = std::move(direction);
  p.endpoint = "http://127.0.0.1:1";
  p.bucket = "b";
  p.region = "r";
  p.prefix = "p/";
  p.backend = "s3";
  p.credentials = {"ak", "sk", "st"};
  p.files = {{"/a", 3, "x"}, {"/b", 0, ""}};
  p.chunk_size_mb = 8;
  return p;
}

TEST(TransferEdgeTest, StartRequestKeepsEveryValue) {
  auto req = StartRequestFromWire(WireStart("download"));
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->transfer_id, "t1");
  EXPECT_EQ(req->direction, transfer::Direction::kDownload);
  EXPECT_EQ(req->endpoint, "http://127.0.0.1:1");
  EXPECT_EQ(req->region, "r");
  EXPECT_EQ(req->prefix, "p/");
  EXPECT_EQ(req->credentials.session_token, "st");
  ASSERT_EQ(req->files.size(), 2u);
  EXPECT_EQ(req->files[0].name, "x");
  EXPECT_EQ(req->files[1].path, "/b");
  EXPECT_EQ(req->chunk_size_mb, 8);
  // A payload without a callback must give a request without one, not a wrapper around nothing.
  EXPECT_FALSE(req->on_complete);
}

TEST(TransferEdgeTest, OnlyTheTwoDirectionsAreAccepted) {
  // The match is exact: a capital letter or an empty string is refused like any unknown word, and
  // the message quotes the word as it came.
  for (const char* bad : {"sideways", "Upload", ""}) {
    auto req = StartRequestFromWire(WireStart(bad));
    ASSERT_FALSE(req) << bad;
    EXPECT_EQ(req.error().Message(), "transfer t1: unsupported direction \"" + std::string(bad) + "\"");
  }
}

TEST(TransferEdgeTest, CompletionSeesTheFilesAsProtocolRecords) {
  std::vector<ipc::FileCompletePayload> seen;
  auto p = WireStart("upload");
  p.on_complete = [&](const std::vector<ipc::FileCompletePayload>& files) {
    seen = files;
    return Ok();
  };
  // The payload is moved away here, but its callback writes to the local "seen" by reference and
  // so still reaches it.
  auto req = StartRequestFromWire(std::move(p));
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->on_complete);
  // The engine calls with its own file record; the wrapper has to turn it into a
  // FileCompletePayload before the callback above sees it, and hand back the callback's result.
  ASSERT_TRUE(req->on_complete({{"t1", 1, "x", "blake3:ab", 3}}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].file_index, 1);
  EXPECT_EQ(seen[0].checksum, "blake3:ab");
  EXPECT_EQ(seen[0].bytes, 3);
}

TEST(TransferEdgeTest, EventsKeepTheirProtocolNamesAndValues) {
  struct Case {
    transfer::Event event;
    std::string json;
  };
  const std::vector<Case> cases = {
      {transfer::ProgressEvent{"t", 5, 10, 1, 2, 2.5, 0, "f"},
       R"({"transfer_id":"t","bytes_done":5,"bytes_total":10,"chunk_index":1,"chunk_count":2,"rate_bps":2.5,"file_index":0,"file_name":"f"})"},
      {transfer::PausedEvent{"t", 5}, R"({"transfer_id":"t","bytes_done":5})"},
      {transfer::ErrorEvent{"t", "network_timeout", "m", true, 250},
       R"({"transfer_id":"t","code":"network_timeout","message":"m","retrying":true,"retry_in_ms":250})"},
      {transfer::CompletedFile{"t", 1, "f", "blake3:ab", 3},
       R"({"transfer_id":"t","file_index":1,"file_name":"f","checksum":"blake3:ab","bytes":3})"},
      {transfer::CompleteEvent{"t", 7, 10}, R"({"transfer_id":"t","duration_ms":7,"bytes_total":10})"},
      {transfer::FailedEvent{"t", "cancelled", "m"}, R"({"transfer_id":"t","code":"cancelled","message":"m"})"},
  };
  // Matched to the cases by position, so a new case needs its type at the same index.
  const std::vector<std::string> types = {"transfer.progress",      "transfer.paused",   "transfer.error",
                                          "transfer.file_complete", "transfer.complete", "transfer.failed"};
  for (size_t i = 0; i < cases.size(); ++i) {
    ipc::Event wire = EventToWire(cases[i].event);
    EXPECT_EQ(wire.type, types[i]);
    auto env = ipc::MakeEventEnvelope(wire);
    ASSERT_TRUE(env);
    // This compares text, not parsed JSON, so key order and number form count as well: 2.5 stays
    // 2.5 and a file_index of 0 is written out.
    EXPECT_EQ(env->payload.text(), cases[i].json) << types[i];
  }
}

}  // namespace
}  // namespace tv::daemon
