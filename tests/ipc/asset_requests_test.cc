// The single-asset requests at the handler: decoding, field checks, routing
// to the asset executor, replies, and the asset-transfer registration.

#include "ipc/asset_requests.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"

namespace tv::ipc {
namespace {

using testing::IpcMessage;

// Records which operation each request reached and with what; answers with
// small fixed records.
class RecordingExecutor : public FakeAssetExecutor {
 public:
  // Keeps the decoded request before choosing an outcome, so a refused upload is recorded too.
  // upload_refused wins over upload_registers when both are set.
  Result<AssetUploadAcceptedPayload> Upload(const Context&, const AssetUploadPayload& r,
                                            const AssetUploadHook& hook) override {
    Reached("upload");
    upload_req = r;
    if (upload_refused) {
      // Registered before the start, which refuses the id: the registration goes.
      AssetRegistration reg = hook("t1", "a2", "c2");
      return Fail(Error("start transfer: transfer t1 already running"));
    }
    // Keep() lets the registration outlive this statement; otherwise the temporary would be
    // destroyed here and take the registration with it.
    if (upload_registers) hook("t1", "a1", "c1").Keep();
    return AssetUploadAcceptedPayload{"t1", "a1", "c1", 30, 2};
  }
  // Notes the reply room it was given, registers the transfer with the request's destination, then
  // builds a one-file reply that is either ordinary or padded to fill that room.
  Result<AssetDownloadAcceptedPayload> Download(const Context&, const AssetDownloadPayload& r,
                                                const AssetDownloadHook& hook) override {
    Reached("download");
    download_room = r.reply_room;
    hook("d1", r.asset_id, "c2", r.dest_dir).Keep();
    AssetDownloadAcceptedPayload out{"d1", r.asset_id, "c2", 5, 1, {{"f", 5, r.dest_dir + "/f"}}};
    // Emptied before measuring, so that bare is the size of the reply with no path characters in
    // it.
    out.files[0].local_path.clear();
    const size_t bare = json::Encode(out).value().size();
    // The comparison also keeps the unsigned subtraction from wrapping. Each p adds exactly one
    // byte, as it needs no JSON escaping: with a room of 1000 and a bare size of 150, 850 letters
    // give a reply of 1000 bytes.
    if (fill_room && r.reply_room > bare) {  // a reply of exactly the room it was given
      out.files[0].local_path.assign(r.reply_room - bare, 'p');
    } else {
      out.files[0].local_path = r.dest_dir + "/f";
    }
    return out;
  }
  Result<AssetContentListResponsePayload> ListContentVersions(const Context&,
                                                              const AssetContentListPayload& r) override {
    Reached("content.list");
    return AssetContentListResponsePayload{r.asset_id, {}};
  }
  // Leaves the trailing version fields empty so that a test can see them omitted from the reply.
  Result<AssetContentPromoteResponsePayload> PromoteContentVersion(const Context&,
                                                                   const AssetContentPromotePayload& r) override {
    Reached("content.promote");
    return AssetContentPromoteResponsePayload{r.asset_id, {r.content_id, "available", 7, "", "", {}}};
  }
  // Sets the flags to 0 and the lock to false explicitly, which makes them present yet falsy. The
  // content gets only its id, so its other fields show how defaults are written.
  Result<AssetMetadataPayload> GetMetadata(const Context&, const AssetMetadataGetPayload& r) override {
    Reached("metadata.get");
    AssetMetadataPayload m;
    m.asset_id = r.asset_id;
    m.effective_flags = 0;
    m.is_locked = false;
    m.current_content = AssetMetadataContent{};
    m.current_content->content_id = "c";
    return m;
  }
  Result<AssetMetadataPayload> SetMetadata(const Context&, const AssetMetadataSetPayload& r) override {
    Reached("metadata.set");
    set_req = r;
    AssetMetadataPayload m;
    m.asset_id = r.asset_id;
    // Tells an absent title from an empty one in the reply: absent gives "kept", while a title
    // sent as "" comes back as "".
    m.title = r.title.value_or("kept");
    return m;
  }
  Result<AssetRelationshipCreateResponsePayload> CreateRelationship(const Context&,
                                                                    const AssetRelationshipCreatePayload& r) override {
    Reached("relationship.create");
    // The id is fixed, the type and both asset ids come from the request, and the empty fields are
    // there to be left out of the reply.
    return AssetRelationshipCreateResponsePayload{"r1", r.type, "", r.from_asset_id, r.to_asset_id, "", "", {}};
  }
  Result<AssetRelationshipDeleteResponsePayload> DeleteRelationship(const Context&,
                                                                    const AssetRelationshipDeletePayload& r) override {
    Reached("relationship.delete");
    return AssetRelationshipDeleteResponsePayload{r.from_asset_id, r.relationship_id};
  }

  // Drains the list as it returns it, so each call reports only the operations since the last one.
  // A test that skips a call leaves its operations for the next check.
  std::vector<std::string> Reached() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(reached_, {});
  }

  // Set these switches before sending a request, and read the captured values below only after its
  // reply has arrived; mu_ covers just reached_.
  bool upload_registers = false;
  bool upload_refused = false;
  bool fill_room = false;
  size_t download_room = 0;
  AssetUploadPayload upload_req;
  AssetMetadataSetPayload set_req;

 private:
  // Called first in every operation, so a request counts as having reached the executor even when
  // it is then refused.
  void Reached(std::string op) {
    std::lock_guard<std::mutex> g(mu_);
    reached_.push_back(std::move(op));
  }
  std::mutex mu_;
  std::vector<std::string> reached_;
};

class AssetRequestsTest : public HandlerFixture {
 protected:
  // exec_ has its initializer below, and member initializers run before this body, so the handler
  // receives a constructed executor.
  AssetRequestsTest() { handler_->WithAssetExecutor(exec_); }
  // Held by its concrete type so that tests can set the switches and read the captured requests
  // while the handler shares the same object.
  std::shared_ptr<RecordingExecutor> exec_ = std::make_shared<RecordingExecutor>();
};

TEST_F(AssetRequestsTest, ChecksRunInOrderUntrimmedAndOnlyPassingRequestsReachTheExecutor) {
  struct Case {
    std::string type;
    std::string payload;  // "" sends no payload key
    std::string code;     // "" when the request passes
    std::string message;  // refusal message, or the operation reached
  };
  // Applies only when asset_id is empty: an upload with an asset_id and a file passes without
  // title or owner.
  const std::string kUploadOwner = "title, owner_type and owner_id are required unless asset_id is set";
  const std::string kRel = "from_asset_id, to_asset_id, and type are required";
  // The order of checks shows where a request breaks two rules: an upload with neither files nor
  // owner_id is told about the files. A null payload decodes to an empty record and so fails a
  // field check, whereas an absent payload is a parse error. Strings of spaces pass, and ASSET_ID
  // is accepted for asset_id.
  const Case cases[] = {
      {"asset.upload", R"({"files":[]})", "ERR_INVALID_INPUT", "at least one file is required"},
      {"asset.upload", R"({"title":"t","owner_type":"user"})", "ERR_INVALID_INPUT", "at least one file is required"},
      {"asset.upload", "null", "ERR_INVALID_INPUT", "at least one file is required"},
      {"asset.upload", R"({"files":[{}],"title":"t","owner_type":"user","owner_id":""})", "ERR_INVALID_INPUT",
       kUploadOwner},
      {"asset.upload", R"({"files":[{}],"owner_type":"user","owner_id":"u"})", "ERR_INVALID_INPUT", kUploadOwner},
      {"asset.upload", R"({"files":[{}],"title":" ","owner_type":" ","owner_id":" "})", "", "upload"},
      {"asset.upload", R"({"asset_id":"a","files":[{}]})", "", "upload"},
      {"asset.download", R"({"asset_id":"a"})", "ERR_INVALID_INPUT", "asset_id and dest_dir are required"},
      {"asset.download", R"({"dest_dir":"/d"})", "ERR_INVALID_INPUT", "asset_id and dest_dir are required"},
      {"asset.download", R"({"asset_id":"a","dest_dir":"   "})", "", "download"},
      {"asset.content.list", "{}", "ERR_INVALID_INPUT", "asset_id is required"},
      {"asset.content.list", R"({"asset_id":"a"})", "", "content.list"},
      {"asset.content.promote", R"({"content_id":"c"})", "ERR_INVALID_INPUT", "asset_id is required"},
      {"asset.content.promote", R"({"asset_id":"a"})", "ERR_INVALID_INPUT", "content_id is required"},
      {"asset.content.promote", R"({"asset_id":"a","content_id":"c"})", "", "content.promote"},
      {"asset.metadata.get", R"({"asset_id":""})", "ERR_INVALID_INPUT", "asset_id is required"},
      {"asset.metadata.get", R"({"ASSET_ID":"a"})", "", "metadata.get"},
      {"asset.metadata.set", R"({"title":"x"})", "ERR_INVALID_INPUT", "asset_id is required"},
      {"asset.metadata.set", R"({"asset_id":"a"})", "", "metadata.set"},
      {"asset.relationship.create", R"({"from_asset_id":"a","to_asset_id":"b"})", "ERR_INVALID_INPUT", kRel},
      {"asset.relationship.create", R"({"from_asset_id":"a","type":"t"})", "ERR_INVALID_INPUT", kRel},
      {"asset.relationship.create", R"({"from_asset_id":"a","to_asset_id":"b","type":"t"})", "", "relationship.create"},
      {"asset.relationship.delete", R"({"from_asset_id":"a"})", "ERR_INVALID_INPUT",
       "from_asset_id and relationship_id are required"},
      {"asset.relationship.delete", R"({"from_asset_id":"a","relationship_id":"r"})", "", "relationship.delete"},
      // Payloads that do not fit their record.
      {"asset.upload", "", "ERR_PARSE_ERROR", "json: unexpected end of JSON input"},
      {"asset.upload", R"({"files":"x"})", "ERR_PARSE_ERROR",
       R"(json: cannot unmarshal string into field "AssetUploadPayload.files" of type array)"},
      {"asset.metadata.set", R"({"asset_id":"a","tags":"x"})", "ERR_PARSE_ERROR",
       R"(json: cannot unmarshal string into field "AssetMetadataSetPayload.tags" of type array)"},
      {"asset.download", "[]", "ERR_PARSE_ERROR",
       "json: cannot unmarshal array into value of type AssetDownloadPayload"},
  };
  auto& c = Connect();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.type + " " + tc.payload);
    auto got = c.Call(tc.type, tc.payload);
    // A refusal is still a reply, so it passes this check; only a call that got no reply stops the
    // test here.
    ASSERT_TRUE(got) << got.error().Message();
    if (tc.code.empty()) {
      EXPECT_NE(got->env.type, "daemon.error") << got->text;
      // Comparing with a one-element list catches a wrong route as well as a request executed
      // twice. It also drains the record for the next row.
      EXPECT_EQ(exec_->Reached(), std::vector<std::string>{tc.message});
    } else {
      EXPECT_EQ(got->env.type, "daemon.error");
      // Compares the whole payload, so an additional key in the error would fail too.
      EXPECT_EQ(got->Payload(), (nlohmann::json{{"code", tc.code}, {"message", tc.message}}));
      // Earlier passing rows have already drained the list, so an entry here could only come from
      // this refused request.
      EXPECT_TRUE(exec_->Reached().empty());
    }
  }
}

TEST_F(AssetRequestsTest, MetadataSetTellsAbsentAndNullFromValuesEvenEmptyOnes) {
  auto& c = Connect();
  // Mixes the cases in one request: title is an empty string, description is null, tags and
  // metadata are empty containers, version_message has text, and alias and record_type are absent.
  auto got = c.Call("asset.metadata.set",
                    R"({"asset_id":"a","title":"","description":null,"tags":[],"metadata":{},"version_message":"v"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->env.type, "asset.metadata_updated");
  // An empty title here, and not "kept", shows that the empty string reached the executor as a
  // present value.
  EXPECT_EQ(WirePayload(*got), R"({"asset_id":"a","title":""})");
  const AssetMetadataSetPayload& r = exec_->set_req;
  EXPECT_EQ(r.title, std::optional<std::string>(""));
  EXPECT_FALSE(r.description.has_value());  // null: unchanged
  EXPECT_FALSE(r.alias.has_value());        // absent: unchanged
  EXPECT_FALSE(r.record_type.has_value());
  // Presence is asserted before the contents, since the optional must hold a value before it is
  // dereferenced.
  ASSERT_TRUE(r.tags.has_value());
  EXPECT_TRUE(r.tags->empty());
  ASSERT_TRUE(r.metadata.has_value());
  EXPECT_TRUE(r.metadata->empty());
  EXPECT_EQ(r.version_message, std::optional<std::string>("v"));
  // Written back, only the set fields appear, empty ones included.
  EXPECT_EQ(json::Encode(r).value(), R"({"asset_id":"a","title":"","tags":[],"metadata":{},"version_message":"v"})");

  // The second request sends only the id. The title must now be absent, so nothing carries over
  // from the request before it.
  ASSERT_TRUE(c.Call("asset.metadata.set", R"({"asset_id":"a"})"));
  EXPECT_EQ(exec_->set_req.title, std::nullopt);
}

TEST_F(AssetRequestsTest, RepliesCarryTheExecutorRecordsWithTheirOmissionRules) {
  auto& c = Connect();
  auto meta = c.Call("asset.metadata.get", R"({"asset_id":"a"})");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->env.type, "asset.metadata");
  // Present optional values are written even when 0 or false; title and
  // scan_status always.
  EXPECT_EQ(WirePayload(*meta), R"({"asset_id":"a","title":"","effective_flags":0,"is_locked":false,)"
                                R"("current_content":{"content_id":"c","size_bytes":0,"scan_status":""}})");

  auto promoted = c.Call("asset.content.promote", R"({"asset_id":"a","content_id":"c"})");
  ASSERT_TRUE(promoted);
  EXPECT_EQ(promoted->env.type, "asset.content.promote_response");
  // Only the three version fields that the executor filled are written; its empty ones leave no
  // keys behind.
  EXPECT_EQ(WirePayload(*promoted),
            R"({"asset_id":"a","version":{"content_id":"c","status":"available","size_bytes":7}})");

  auto rel = c.Call("asset.relationship.create", R"({"from_asset_id":"a","to_asset_id":"b","type":"cites"})");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->env.type, "asset.relationship.create_response");
  // The record also had empty strings and an empty last field. Only the four filled fields appear,
  // in the record's order.
  EXPECT_EQ(WirePayload(*rel), R"({"id":"r1","type":"cites","from_asset_id":"a","to_asset_id":"b"})");

  auto del = c.Call("asset.relationship.delete", R"({"from_asset_id":"a","relationship_id":"r"})");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->env.type, "asset.relationship.delete_response");
  EXPECT_EQ(WirePayload(*del), R"({"from_asset_id":"a","relationship_id":"r"})");
}

TEST_F(AssetRequestsTest, UploadPassesTheWholeRequestAndItsFirstTerminalEventBecomesAnAssetEvent) {
  // Makes the executor keep a registration for t1, without which the failure events below would
  // have no asset to be matched with.
  exec_->upload_registers = true;
  auto& c = Connect();
  auto& other = Connect();
  // A round trip: once answered, the connection is subscribed to events.
  ASSERT_TRUE(other.Call("daemon.ping", "{}"));
  // record_type is sent empty and extra is unknown to the record; the two are treated differently
  // in the check below.
  auto accepted = c.Call("asset.upload", R"({"title":"T","owner_type":"user","owner_id":"u","record_type":"",
      "tags":["x"],"metadata":{"k":[1]},"files":[{"local_path":"/l","filename":"f","size":30,"content_type":"t/p"}],
      "allocation_id":"al","chunk_size_mb":8,"extra":1})");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->env.type, "asset.upload_accepted");
  EXPECT_EQ(WirePayload(*accepted),
            R"({"transfer_id":"t1","asset_id":"a1","content_id":"c1","total_bytes":30,"chunk_count":2})");
  // Encoding the captured request again shows all that was decoded: the empty record_type is still
  // there, extra is gone, and the keys follow the record's order instead of the request's.
  EXPECT_EQ(json::Encode(exec_->upload_req).value(),
            R"({"title":"T","record_type":"","tags":["x"],"metadata":{"k":[1]},"owner_type":"user","owner_id":"u",)"
            R"("files":[{"local_path":"/l","filename":"f","size":30,"content_type":"t/p"}],"allocation_id":"al",)"
            R"("chunk_size_mb":8})");

  // Both events name t1. The first uses up the registration and goes out with its asset and
  // content ids; the second finds none and keeps its transfer type. The differing codes and
  // messages tell them apart.
  ASSERT_TRUE(events_->TrySend({"transfer.failed", TransferFailedPayload{"t1", "ERR_TRANSFER_FAILED", "m"}}));
  ASSERT_TRUE(events_->TrySend({"transfer.failed", TransferFailedPayload{"t1", "storage_error", "again"}}));
  // Both clients must see the same pair, so an event is translated once and then sent to everyone.
  // Translating per client would use up the registration on the first client and leave the other
  // with transfer.failed.
  for (testing::IpcClient* client : {&c, &other}) {
    // Matches on "failed" so that either event type is caught, in order of arrival; waiting for
    // the asset type alone would skip over a wrongly untranslated first event.
    auto first = client->AwaitEvent([](const IpcMessage& m) { return m.env.type.find("failed") != std::string::npos; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->env.type, "asset.upload_failed");
    EXPECT_EQ(WirePayload(*first),
              R"({"transfer_id":"t1","asset_id":"a1","content_id":"c1","code":"ERR_TRANSFER_FAILED","message":"m"})");
    auto second =
        client->AwaitEvent([](const IpcMessage& m) { return m.env.type.find("failed") != std::string::npos; });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->env.type, "transfer.failed");
  }
}

// The executor gives both uploads the id t1: the first keeps it with a1 and c1, the second
// registers it with a2 and c2 and is then refused.
TEST_F(AssetRequestsTest, ARefusedUploadThatReusedARunningTransfersIdLeavesItsRegistration) {
  exec_->upload_registers = true;
  auto& c = Connect();
  const std::string req = R"({"asset_id":"a1","files":[{"local_path":"/l","filename":"f","size":1}]})";
  auto running = c.Call("asset.upload", req);
  ASSERT_TRUE(running);
  ASSERT_EQ(running->env.type, "asset.upload_accepted");
  // Switched on only after the first upload was accepted, so that t1 is already registered when
  // the second one tries it.
  exec_->upload_refused = true;
  auto refused = c.Call("asset.upload", req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->env.type, "daemon.error");

  // Asks the handler directly, with no client in between. Getting a1 and c1 back shows that the
  // refused upload neither replaced the running registration nor removed it when its own was
  // dropped.
  Event ev = handler_->TranslateEvent({"transfer.complete", TransferCompletePayload{"t1", 3, 1}});
  // Asserted before the payload is read, because std::get throws when the variant holds another
  // type.
  ASSERT_EQ(ev.type, "asset.upload_complete");
  EXPECT_EQ(std::get<AssetUploadCompletePayload>(ev.payload).asset_id, "a1");
  EXPECT_EQ(std::get<AssetUploadCompletePayload>(ev.payload).content_id, "c1");
}

TEST_F(AssetRequestsTest, DownloadRegistersWithTheRequestsDestination) {
  auto& c = Connect();
  auto accepted = c.Call("asset.download", R"({"asset_id":"a","dest_dir":"/dst"})");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->env.type, "asset.download_accepted");
  EXPECT_EQ(WirePayload(*accepted),
            R"({"transfer_id":"d1","asset_id":"a","content_id":"c2","total_bytes":5,"chunk_count":1,)"
            R"("files":[{"filename":"f","size":5,"local_path":"/dst/f"}]})");
  // The transfer event carries no directory, so /dst in the translated event can only come from
  // the registration made when the download was accepted.
  Event ev = handler_->TranslateEvent({"transfer.complete", TransferCompletePayload{"d1", 3, 5}});
  ASSERT_EQ(ev.type, "asset.download_complete");
  EXPECT_EQ(std::get<AssetDownloadCompletePayload>(ev.payload).dest_dir, "/dst");
}

// The download is told the room its reply has in one frame around this
// request's id, so that it can refuse what its reply could not carry: a
// reply that takes all of it still arrives.
TEST_F(AssetRequestsTest, ADownloadIsToldTheRoomItsReplyHasInAFrame) {
  // Makes the reply as large as the executor was told it may be, so a room stated too high would
  // show up as a reply that does not arrive.
  exec_->fill_room = true;
  auto& c = Connect();
  size_t rooms[2] = {0, 0};
  // Ids of 5 and 4000 characters. The reply repeats the id in the same frame as the payload, so
  // the longer one must leave less room.
  const std::string ids[2] = {"short", std::string(4000, 'i')};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(c.SendRequest(ids[k], "asset.download", R"({"asset_id":"a","dest_dir":"/dst"})"));
    // A long wait, because this reply is close to the largest frame allowed.
    auto reply = c.AwaitReply(ids[k], std::chrono::seconds(60));
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->env.type, "asset.download_accepted");
    rooms[k] = exec_->download_room;
    // The payload that arrived has exactly the stated size, which also confirms that the padding
    // was worked out correctly.
    EXPECT_EQ(reply->env.payload.text().size(), rooms[k]);
    // Guards against a room stated far too low: apart from the id itself, less than 200 bytes of
    // the frame may be held back for the envelope.
    EXPECT_GT(rooms[k] + ids[k].size(), kMaxPayload - 200);
  }
  // Each additional id character costs one byte of room, so the rooms differ by 4000 - 5 = 3995.
  EXPECT_EQ(rooms[0] - rooms[1], ids[1].size() - ids[0].size());
}

}  // namespace
}  // namespace tv::ipc
