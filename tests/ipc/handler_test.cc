/*
 * Drives a Handler through client connections: a test installs fake executors or scripts the
 * transfer manager, sends JSON requests in frames and matches replies by request id. Some requests
 * are served inline, in order on their connection; others go to lanes, which bound how many wait
 * or run and which a sign-in change fences off. Events take the other path, from the event queue
 * or Broadcast through translation to the connected clients. Gates and condition variables hold a
 * fake call in place while a test brings about the state it wants, and a ping answered on the same
 * connection shows that the requests before it were taken in.
 */
#include "ipc/handler.h"

#include <sys/ioctl.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/policy.h"
#include "fakes.h"
#include "ipc/frame.h"

namespace tv::ipc {
namespace {

using namespace std::chrono_literals;
using testing::IpcMessage;

// Adds nothing to the fixture; it gives these tests their suite name and SignInEndTest its base.
class HandlerTest : public HandlerFixture {};

// Leaves the other options at their defaults. Tests pass 30 or 100 ms, so that a request outlives
// its deadline within the test.
HandlerOptions WithMetadataTimeout(std::chrono::milliseconds d) {
  HandlerOptions o;
  o.metadata_timeout = d;
  return o;
}

TEST_F(HandlerTest, PingAnswersVersionAndUptimeUnderTheSameIdWhateverTheTypeByte) {
  auto& c = Connect();
  for (uint8_t frame_type : {0, 1, 2, 255}) {
    ASSERT_TRUE(c.SendFrame(R"({"id":"","type":"daemon.ping","ts":1})", frame_type));
    // An empty id is an id like others: the reply comes back under it.
    auto reply = c.AwaitReply("");
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->frame_type, 2);
    EXPECT_EQ(reply->env.type, "daemon.pong");
    EXPECT_GT(reply->env.ts, 0);
    EXPECT_EQ(reply->Payload(), (nlohmann::json{{"version", "0.1.0"}, {"uptime_seconds", 17}}));
  }
}

TEST_F(HandlerTest, UnknownTypesAreAnsweredWithTheTypeAsSent) {
  auto& c = Connect();
  // The type is matched exactly, with no trimming and no folding of case, and the message repeats
  // it unchanged. For the empty type the message therefore ends right after "unknown method: ".
  for (std::string type : {"Daemon.ping", " daemon.ping", "daemon.ping ", "", "no.such"}) {
    ExpectError(c.Call(type, "{}"), "ERR_UNKNOWN_METHOD", "unknown method: " + type);
  }
}

TEST_F(HandlerTest, MalformedEnvelopesAreDroppedAndTheConnectionGoesOn) {
  auto& c = Connect();
  ASSERT_TRUE(c.SendFrame(""));
  ASSERT_TRUE(c.SendFrame("not json"));
  ASSERT_TRUE(c.SendFrame(R"({"id":"typeless","type":5})"));
  // The array in the payload is never closed, so the envelope itself does not parse, although its
  // id and type stand before the damage. The next test covers payloads that are bad but whose end
  // can be found.
  ASSERT_TRUE(c.SendFrame(R"({"id":"cut","type":"daemon.ping","payload":{"a":[1})"));
  ASSERT_TRUE(c.SendFrame(R"({"id":"noon","type":"daemon.ping","ts":"noon"})"));
  // Sent last on the same connection: once it is answered, the five frames before it have been
  // dealt with, so the short NoReply waits below are enough.
  ASSERT_TRUE(c.SendRequest("ok", "daemon.ping", ""));
  auto reply = c.AwaitReply("ok");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->env.type, "daemon.pong");
  EXPECT_TRUE(c.NoReply("typeless", 50ms));
  EXPECT_TRUE(c.NoReply("cut", 50ms));
  EXPECT_TRUE(c.NoReply("noon", 50ms));
}

TEST_F(HandlerTest, AnEnvelopeWhoseIdAndTypeReadIsAnswered) {
  auto& c = Connect();
  // Whatever its payload holds, the payload is the request type's to judge:
  // one that reads none is served, one that reads it refuses it.
  const std::string deep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  // Positions count from 1 within the payload, not within the envelope. In the second row the
  // quote is byte 1 and the escape takes bytes 2 to 7, so the error is at byte 8, the x, where the
  // other half of the surrogate pair should begin. In the third row the key, colon and opening
  // quote take 16 bytes and the escape ends at 22, which puts the x at byte 23.
  const std::vector<std::pair<std::string, std::string>> payloads = {
      {R"({"transfer_id":1e400})", "json: number out of range"},
      {R"("\ud800x")", "json: syntax error at byte 8"},
      {R"({"transfer_id":"\ud800x"})", "json: syntax error at byte 23"},
      {"{\"transfer_id\":\"\xff\xfe\"}", "json: syntax error at byte 17"},
      {"[\"\xc0\"]", "json: syntax error at byte 3"},
      {deep, "json: exceeded max depth"},
  };
  int n = 0;
  for (const auto& [payload, error] : payloads) {
    SCOPED_TRACE(payload.substr(0, 30));
    const std::string id = std::to_string(n++);
    ASSERT_TRUE(c.SendRequest("ping-" + id, "daemon.ping", payload));
    auto pong = c.AwaitReply("ping-" + id);
    ASSERT_TRUE(pong) << pong.error().Message();
    EXPECT_EQ(pong->env.type, "daemon.pong");
    ASSERT_TRUE(c.SendRequest("cancel-" + id, "transfer.cancel", payload));
    ExpectError(c.AwaitReply("cancel-" + id), "ERR_PARSE_ERROR", error);
  }
  // The cancel requests were refused while decoding, before the manager could be asked to do
  // anything.
  EXPECT_TRUE(manager_->Calls().empty());
}

TEST_F(HandlerTest, ARequestThatThrowsIsAnsweredAsAnExecutorFailure) {
  auto exec = std::make_shared<FakeAssetExecutor>();
  handler_->WithAssetExecutor(exec);
  // The return type has to be written out: a lambda that only throws is deduced to return void,
  // which does not fit the executor's signature.
  exec->list_content_versions = [](const Context&, const nlohmann::json&) -> Result<nlohmann::json> {
    throw std::bad_alloc();
  };
  exec->list_collection_assets = [](const Context&, const nlohmann::json&) -> Result<nlohmann::json> {
    throw std::runtime_error("boom");
  };
  auto& c = Connect();
  ExpectError(c.Call("asset.content.list", R"({"asset_id":"a"})"), "ERR_SERVER_ERROR",
              "request failed: std::bad_alloc");
  // On a lane too, and the lane's slots come back: more than four in a row.
  for (int i = 0; i < 6; ++i) {
    ExpectError(c.Call("collection.assets.list", R"({"collection_id":"0b7e9c1a-3f2d-4c5e-8a9b-1c2d3e4f5a6b"})"),
                "ERR_SERVER_ERROR", "request failed: boom");
  }
  auto pong = c.Call("daemon.ping", "");
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->env.type, "daemon.pong");
}

TEST_F(HandlerTest, AReplyThatCannotGoOutIsLoggedAndAnsweredWithAnError) {
  auto sink = std::make_shared<CapturingSink>();
  HandlerOptions o;
  o.logger = log::NewTextLogger(sink, log::Level::kWarn);
  MakeHandler(std::move(o));
  auto exec = std::make_shared<FakeAssetExecutor>();
  handler_->WithAssetExecutor(exec);
  auto& c = Connect();
  struct Case {
    std::string id;
    std::string transfer_id;  // of the executor's answer
    // The text expected after the reply type in the log line. 33 << 20 is 34603008, so the size of
    // the first reply begins with 346 whatever the few bytes of JSON around the id add to it.
    std::string err;
  };
  const Case cases[] = {
      // An id of 33 MiB: the answer is beyond what a frame may carry.
      {"big", std::string(33 << 20, 't'), "err=\"reply of 346"},
      // Text that is not UTF-8 cannot be written as JSON at all.
      {"bad", "\xff", "err=\"json: cannot encode field"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.id);
    // Replaced on each round, which is fine because the upload of the round before was answered by
    // then. The hook goes unused: these answers name a transfer that no one registers.
    exec->upload = [&](const Context&, const nlohmann::json&, const AssetUploadHook&) -> Result<nlohmann::json> {
      return nlohmann::json{{"transfer_id", tc.transfer_id}};
    };
    ASSERT_TRUE(c.SendRequest(tc.id, "asset.upload", R"({"asset_id":"a","files":[{"local_path":"/f"}]})"));
    // Requests on one connection are answered in order: the ping's reply
    // comes after whatever the upload got (encoding 33 MiB takes a while).
    auto pong = c.Call("daemon.ping", "", 60s);
    ASSERT_TRUE(pong) << pong.error().Message();
    // No waiting here: the answer was due before the pong, so it must have arrived already.
    auto answer = c.AwaitReply(tc.id, 0ms);
    ASSERT_TRUE(answer) << "the request was left unanswered";
    EXPECT_EQ(answer->env.type, "daemon.error");
    EXPECT_EQ(answer->Payload().value("code", ""), "ERR_SERVER_ERROR");
    // The same error text goes to the client and to the log. Dropping the first five characters,
    // the key err= and its opening quote, leaves the part that the message must hold.
    EXPECT_THAT(answer->Payload().value("message", ""),
                ::testing::StartsWith("reply asset.upload_accepted not sent: " + tc.err.substr(5)));
    const std::string log = sink->Text();
    EXPECT_NE(log.find("level=WARN msg=\"reply not sent\" type=asset.upload id=" + tc.id +
                       " reply=asset.upload_accepted " + tc.err),
              std::string::npos)
        << log.substr(0, 2000);
  }
  EXPECT_NE(sink->Text().find(" bytes, more than the 33554432 of a frame\"\n"), std::string::npos);
}

// However many transfers the store keeps, and whatever their paths hold, the
// list is answered within one frame.
TEST_F(HandlerTest, TheTransferListIsAnsweredWhateverItHolds) {
  auto& c = Connect();
  // Five transfers of 9 MiB of paths each: three fit a frame. The oldest
  // finished ones lose theirs; a path that is not UTF-8 costs its transfer
  // its paths only.
  std::vector<std::string> paths(9, std::string(1 << 20, 'p'));
  // Three lots of 9 MiB make 27 MiB and fit under the limit of 32; four make 36 and do not. Of the
  // finished t0, t1 and t3, the first two give up their paths, which is enough to keep those of
  // t2, t3 and t4. The third number of a row is the one that comes back as chunk_count.
  manager_->list_result = std::vector<TransferSummary>{
      {"t0", "complete", "upload", 1, 2, 3, paths},  {"t1", "failed", "upload", 4, 5, 6, paths},
      {"t2", "active", "upload", 7, 8, 9, paths},    {"t3", "complete", "download", 10, 11, 12, paths},
      {"t4", "paused", "upload", 13, 14, 15, paths}, {"t5", "queued", "upload", 16, 17, 18, {"/a", "\xff"}},
  };
  auto list = c.Call("transfer.list", "{}", 60s);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->env.type, "transfer.list_response") << list->text.substr(0, 500);
  // The limit holds for the whole envelope, not just for the array of transfers.
  EXPECT_LE(list->text.size(), kMaxPayload);
  const nlohmann::json got = list->Payload()["transfers"];
  ASSERT_EQ(got.size(), 6u);
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k]["transfer_id"], "t" + std::to_string(k));
    // Rows keep their order and their other fields when paths are dropped: t0 has 3 chunks and t5
    // has 18.
    EXPECT_EQ(got[k]["chunk_count"], 3 * k + 3);
    EXPECT_EQ(got[k].contains("src_paths"), k == 2 || k == 3 || k == 4) << got[k].dump().substr(0, 200);
  }

  // Summaries that do not fit even without their paths: an error says so.
  manager_->list_result =
      std::vector<TransferSummary>(33, {"t", "complete", std::string(1 << 20, 'd'), 0, 1, 1, {"/p"}});
  // Each summary has a direction of 1 MiB, which is not a path and cannot be left out, so 33 of
  // them pass 32 MiB whatever is dropped.
  auto refused = c.Call("transfer.list", "{}", 60s);
  ASSERT_TRUE(refused) << refused.error().Message();
  ASSERT_EQ(refused->env.type, "daemon.error");
  EXPECT_EQ(refused->Payload()["code"], "ERR_STORAGE_ERROR");
  // With a start position of 0, rfind matches at the beginning only, so this tests the prefix. The
  // size that follows is left open.
  EXPECT_EQ(refused->Payload()["message"].get<std::string>().rfind("the list of 33 transfers takes ", 0), 0)
      << refused->text;
}

TEST_F(HandlerTest, OversizedFrameClosesTheConnectionWithoutReply) {
  auto& c = Connect();
  ASSERT_TRUE(c.SendRaw(std::string("\x01\x00\x00\x02\x02", 5)));  // 33554433 bytes declared
  // After a refused header the reader cannot tell where the next frame begins, so closing is the
  // one way on. No payload was sent, which means that the header alone led to the refusal.
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(HandlerTest, MethodTableHasEveryTypeOnceAndRefusesMissingExecutorsBeforeDecoding) {
  auto table = Handler::Methods();
  // A method added to or removed from the table has to change this number too.
  EXPECT_EQ(table.size(), 56u);
  std::set<std::string_view> types;
  // The second member of what insert returns is false for a type already in the set, so a
  // duplicate row is named in the failure.
  for (const Method& m : table) EXPECT_TRUE(types.insert(m.type).second) << m.type;

  // No executor is installed: every executor-backed row is refused with its
  // own code and message, even with a payload that would not parse.
  auto& c = Connect();
  for (const Method& m : table) {
    // A row without a code of its own has no such refusal to check.
    if (m.missing_code.empty()) continue;
    // Without an asset executor, "search.query" names that one.
    std::string_view want = m.type == "search.query" ? "no asset executor configured" : m.missing_message;
    ExpectError(c.Call(std::string(m.type), ""), m.missing_code, want);
  }
  ExpectError(c.Call("auth.login", "{}"), "ERR_AUTH_LOGIN_FAILED", "no auth executor configured");
  ExpectError(c.Call("auth.logout", ""), "ERR_AUTH_LOGIN_FAILED", "no auth executor configured");
  ExpectError(c.Call("auth.check", ""), "ERR_AUTH_REAUTH_REQUIRED", "no auth loader configured");
  // Cancelling needs no executor: an id that matches no running request is answered with ok false,
  // not with an error.
  auto cancelled = c.Call("search.summary.cancel", R"({"request_id":"nope"})");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->env.type, "search.summary.cancelled");
  EXPECT_EQ(cancelled->env.payload.text(), R"({"ok":false})");
}

TEST_F(HandlerTest, CapabilityRefusalsTellAMissingAssetExecutorFromAMissingCapability) {
  auto& c = Connect();
  ExpectError(c.Call("search.query", "{}"), "ERR_NO_EXECUTOR", "no asset executor configured");
  // The fake serves assets but not structured search or console chat. From here on a refusal has
  // to name the capability that is lacking, not the executor as a whole.
  handler_->WithAssetExecutor(std::make_shared<FakeAssetExecutor>());
  ExpectError(c.Call("search.query", "{}"), "ERR_NO_EXECUTOR", "no structured search executor configured");
  ExpectError(c.Call("console.chat", "{}"), "ERR_NO_EXECUTOR", "no console chat executor configured");
  // The preview keeps the message about the asset executor even with one installed, unlike the two
  // requests above.
  ExpectError(c.Call("asset.preview.bytes", "{}"), "ERR_NO_EXECUTOR", "no asset executor configured");
}

TEST_F(HandlerTest, ExecutorFailuresPickTheirCodeThroughTheWholeChain) {
  struct Case {
    Error err;
    std::string code;
  };
  // The code is looked for beneath the wrapping. A coded error gives its own code, even beside a
  // terms error as in the fourth row; without one, the terms and organization errors map to
  // theirs, and a plain error falls back to ERR_SERVER_ERROR.
  const Case cases[] = {
      {Wrap(Wrap(Coded("ERR_ASSET_NOT_FOUND", "gone"), "load asset"), "get metadata"), "ERR_ASSET_NOT_FOUND"},
      {Wrap(WithCause("refused", api::ErrTermsAcceptanceRequired()), "get"), "ERR_TERMS_ACCEPTANCE_REQUIRED"},
      {Wrap(api::ErrOrganizationFeatureRequired(), "get"), "ERR_ORGANIZATION_FEATURE_REQUIRED"},
      {WithCauses("both", api::ErrTermsAcceptanceRequired(), Coded("ERR_NETWORK", "down")), "ERR_NETWORK"},
      {Error("plain"), "ERR_SERVER_ERROR"},
  };
  auto exec = std::make_shared<FakeAssetExecutor>();
  handler_->WithAssetExecutor(exec);
  auto& c = Connect();
  for (const Case& tc : cases) {
    // Checked both on the function itself and on the reply to a request. The code comes from
    // inside the chain, while the message is that of the whole chain.
    EXPECT_EQ(executorErrCode(tc.err), tc.code);
    exec->list_content_versions = [&](const Context&, const nlohmann::json&) -> Result<nlohmann::json> {
      return Fail(tc.err);
    };
    ExpectError(c.Call("asset.content.list", R"({"asset_id":"a"})"), tc.code, tc.err.Message());
  }
}

TEST_F(HandlerTest, ExecutorRequestsDecodeThePayloadAndBoundTheCall) {
  // Comes before the executor is installed, since that has to go on the handler built with these
  // options.
  MakeHandler(WithMetadataTimeout(30ms));
  auto exec = std::make_shared<FakeAssetExecutor>();
  handler_->WithAssetExecutor(exec);
  exec->list_content_versions = [](const Context& ctx, const nlohmann::json& req) -> Result<nlohmann::json> {
    if (req.value("asset_id", "") == "slow") {
      // The deadline of 30 ms passes during this sleep, so by the time it returns the context has
      // an error and Err() can be dereferenced.
      ctx.SleepFor(5s);
      return Fail(*ctx.Err());
    }
    return nlohmann::json{{"asset_id", req["asset_id"]}, {"versions", nlohmann::json::array()}};
  };
  auto& c = Connect();
  auto ok = c.Call("asset.content.list", R"({"asset_id":"a1"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->env.type, "asset.content.list_response");
  EXPECT_EQ(ok->Payload(), (nlohmann::json{{"asset_id", "a1"}, {"versions", nlohmann::json::array()}}));

  // An empty payload is a parse error for a request that decodes one, while daemon.ping and
  // transfer.list accept it.
  auto parse = c.Call("asset.content.list", "");
  ASSERT_TRUE(parse);
  EXPECT_EQ(parse->Payload()["code"], "ERR_PARSE_ERROR");

  ExpectError(c.Call("asset.content.list", R"({"asset_id":"slow"})"), "ERR_SERVER_ERROR", "context deadline exceeded");
}

TEST_F(HandlerTest, TransferRequestsReachTheManager) {
  auto& c = Connect();
  auto accepted =
      c.Call("transfer.start", R"({"transfer_id":"t1","direction":"upload","files":[{"path":"/a","size":3}]})");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->env.type, "transfer.accepted");
  // The totals are the manager's answer, not sums over the request, whose one file has size 3.
  EXPECT_EQ(accepted->Payload(), (nlohmann::json{{"transfer_id", "t1"}, {"total_bytes", 42}, {"chunk_count", 3}}));

  auto bad = c.Call("transfer.start", R"({"transfer_id":5})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Payload()["code"], "ERR_PARSE_ERROR");
  EXPECT_NE(bad->Payload()["message"].get<std::string>().find("transfer_id"), std::string::npos);

  // What start fails with becomes ERR_DAEMON_BUSY, and its text is passed on unchanged. A failure
  // of pause gives ERR_TRANSFER_NOT_FOUND and one of list ERR_STORAGE_ERROR, as seen further down.
  manager_->start_result = Fail(Error("transfer t1 already running"));
  ExpectError(c.Call("transfer.start", R"({"transfer_id":"t1"})"), "ERR_DAEMON_BUSY", "transfer t1 already running");

  ASSERT_TRUE(c.SendRequest("p1", "transfer.pause", R"({"transfer_id":"t1"})"));
  ASSERT_TRUE(c.SendRequest("r1", "transfer.resume", R"({"transfer_id":"t1","credentials":{"access_key":"AK"}})"));
  // Pause and resume are silent when they succeed. The cancel follows them on the same connection
  // and is answered, so a reply to either would have been on its way by then and 20 ms are enough
  // to see it.
  auto cancel = c.Call("transfer.cancel", R"({"transfer_id":"t1"})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->env.type, "transfer.cancel_response");
  EXPECT_EQ(cancel->Payload(), (nlohmann::json{{"transfer_id", "t1"}}));
  EXPECT_TRUE(c.NoReply("p1", 20ms));
  EXPECT_TRUE(c.NoReply("r1", 20ms));

  manager_->pause_result = Fail(Error("unknown transfer"));
  ExpectError(c.Call("transfer.pause", R"({"transfer_id":"zz"})"), "ERR_TRANSFER_NOT_FOUND", "unknown transfer");

  auto list = c.Call("transfer.list", "");
  ASSERT_TRUE(list);
  // With no transfers the list is an empty array, not null or a missing key.
  EXPECT_EQ(list->env.payload.text(), R"({"transfers":[]})");
  manager_->list_result = Fail(Error("db locked"));
  ExpectError(c.Call("transfer.list", ""), "ERR_STORAGE_ERROR", "db locked");

  // The second start here is the one refused as busy. The request with a numeric transfer_id left
  // no call, since it failed to decode, and the access key shows that the credentials reached the
  // manager.
  EXPECT_EQ(manager_->Calls(), (std::vector<std::string>{"start t1", "start t1", "pause t1", "resume t1 with AK",
                                                         "cancel t1", "pause zz", "list", "list"}));
}

TEST_F(HandlerTest, ShutdownGetsNoReplyClosesTheConnectionAndSignalsOnce) {
  auto& a = Connect();
  // Connected before the first shutdown, so that its own request can come second.
  auto& b = Connect();
  ASSERT_TRUE(a.SendRequest("s1", "daemon.shutdown", ""));
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(a.NoReply("s1", 1ms));
  ASSERT_TRUE(b.SendRequest("s2", "daemon.shutdown", ""));
  EXPECT_TRUE(b.WaitClosed());
  // Two requests but one signal: the first receive finds it and the second finds nothing.
  EXPECT_TRUE(shutdown_->TryReceive().has_value());
  EXPECT_FALSE(shutdown_->TryReceive().has_value());
}

TEST_F(HandlerTest, MetadataLaneRefusesWhenFullAndWhenExpired) {
  MakeHandler(WithMetadataTimeout(100ms));
  auto exec = std::make_shared<FakeAssetExecutor>();
  handler_->WithAssetExecutor(exec);
  // The first gate reports that the slow call is in the executor, the second lets it go on.
  Gate entered, release;
  std::atomic<int> calls{0};
  exec->get_metadata = [&](const Context&, const nlohmann::json& req) -> Result<nlohmann::json> {
    calls++;
    if (req.value("asset_id", "") == "slow") {
      entered.Open();
      release.Wait();
    }
    return nlohmann::json{{"asset_id", req["asset_id"]}};
  };
  auto& c = Connect();
  ASSERT_TRUE(c.SendRequest("slow", "asset.metadata.get", R"({"asset_id":"slow"})"));
  // The slow request must have left the queue before the 64 below are sent. If it still took up a
  // place, the last of them would be refused instead of the extra one.
  entered.Wait();
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(c.SendRequest("q" + std::to_string(i), "asset.metadata.get", R"({"asset_id":"q"})"));
  }
  // Refused at once, while the 64 before it still wait behind the slow call.
  ExpectError(c.Call("asset.metadata.get", R"({"asset_id":"x"})"), "ERR_DAEMON_BUSY", "metadata command queue is full");
  std::this_thread::sleep_for(150ms);  // the queued requests outlive their deadline
  release.Open();
  auto slow = c.AwaitReply("slow");
  ASSERT_TRUE(slow);
  // The slow request passed its deadline as well, but it was already running and its executor
  // ignores the context, so its result is still delivered.
  EXPECT_EQ(slow->env.type, "asset.metadata");
  for (int i = 0; i < 64; ++i) {
    ExpectError(c.AwaitReply("q" + std::to_string(i)), "ERR_DAEMON_BUSY", "metadata request expired before execution");
  }
  // The expired requests were answered without reaching the executor. That one running call held
  // up all the others also shows that this lane works on one request at a time.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(HandlerTest, ListingLaneRunsFourAtOnce) {
  auto exec = std::make_shared<FakeAssetExecutor>();
  handler_->WithAssetExecutor(exec);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  Gate release;
  exec->list_collection_assets = [&](const Context&, const nlohmann::json&) -> Result<nlohmann::json> {
    {
      std::lock_guard<std::mutex> g(mu);
      ++running;
    }
    cv.notify_all();
    release.Wait();
    return nlohmann::json{{"results", nlohmann::json::array()}};
  };
  auto& c = Connect();
  const std::string kList = R"({"collection_id":"0b8e2f4c-1a2b-4c3d-8e9f-0a1b2c3d4e5f"})";
  // The two methods alternate to show that they draw on the same four slots.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(c.SendRequest("l" + std::to_string(i), i % 2 ? "search.assets" : "collection.assets.list",
                              i % 2 ? R"({"q":"x"})" : kList));
  }
  // There is no queue here: with four requests held by the gate, the fifth is refused.
  ExpectError(c.Call("collection.assets.list", kList), "ERR_DAEMON_BUSY", "listing concurrency limit reached");
  {
    // A slot is taken on admission, so the refusal above can arrive before all four calls have
    // entered the executor. The wait gives them time to, and the count of exactly 4 shows that
    // they run side by side.
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return running == 4; }));
  }
  release.Open();
  for (int i = 0; i < 4; ++i) {
    auto r = c.AwaitReply("l" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_NE(r->env.type, "daemon.error");
  }
  // With the four replies in, the slots are free and the same request that was refused is served.
  auto again = c.Call("collection.assets.list", kList);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->env.type, "collection.assets.list_response");
}

// Signs in on demand: Login waits for `release` when it is set.
class FakeAuth : public AuthExecutor {
 public:
  // Reports its entry before it waits, so that a test can act while the sign-in is under way. The
  // choice to fail is read after the wait, and the half second in the expiry exercises fractions
  // in the encoded time.
  Result<AuthLoginResponsePayload> Login(const Context&, const std::string&, const std::string&) override {
    if (entered) entered->Open();
    if (release) release->Wait();
    if (fail) return Fail(Error("server unreachable"));
    return AuthLoginResponsePayload{"a@b.c", Time::FromUnix(1700000000, 500000000)};
  }
  Status Logout(const Context&) override { return Ok(); }
  // Both gates belong to the test and must outlive the call. Null means that the step is skipped,
  // which makes the sign-in immediate.
  Gate* entered = nullptr;
  Gate* release = nullptr;
  bool fail = false;
};

TEST_F(HandlerTest, SignInChangeFencesLaneRequestsAcceptedUnderTheOldSignIn) {
  auto exec = std::make_shared<FakeAssetExecutor>();
  auto auth = std::make_shared<FakeAuth>();
  handler_->WithAssetExecutor(exec);
  handler_->WithAuthExecutor(auth);
  Gate entered, release;
  std::atomic<int> calls{0};
  exec->get_metadata = [&](const Context&, const nlohmann::json& req) -> Result<nlohmann::json> {
    calls++;
    if (req.value("asset_id", "") == "slow") {
      entered.Open();
      release.Wait();  // the platform call "succeeds" after the change began
    }
    return nlohmann::json{{"asset_id", req["asset_id"]}};
  };
  auto& a = Connect();
  auto& b = Connect();
  ASSERT_TRUE(a.SendRequest("running", "asset.metadata.get", R"({"asset_id":"slow"})"));
  entered.Wait();
  ASSERT_TRUE(a.SendRequest("queued", "asset.metadata.get", R"({"asset_id":"q"})"));
  ASSERT_TRUE(a.SendRequest("marker", "daemon.ping", ""));
  ASSERT_TRUE(a.AwaitReply("marker"));  // "queued" has been admitted

  // The sign-in finishes while the slow call is still in the executor, so a change does not wait
  // for lane requests to drain. It comes over the other connection, so the order of requests on
  // the first plays no part.
  auto login = b.Call("auth.login", R"({"server_url":"https://x"})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->env.type, "auth.login_response");
  // Compared as text to fix the order of the keys and the form of the time: 1700000000 seconds are
  // 22:13:20 on that day, and 500000000 nanoseconds are written as .5 with no trailing zeros.
  EXPECT_NE(login->text.find(R"("payload":{"user_email":"a@b.c","expires_at":"2023-11-14T22:13:20.5Z"})"),
            std::string::npos)
      << login->text;
  release.Open();

  // The call itself succeeded, yet its result is withheld because it was begun under the earlier
  // sign-in. The queued request differs in that it was never run, which its message says and the
  // single call confirms.
  ExpectError(a.AwaitReply("running"), "ERR_AUTH_REAUTH_REQUIRED", "authentication session changed");
  ExpectError(a.AwaitReply("queued"), "ERR_AUTH_REAUTH_REQUIRED",
              "authentication session changed before request executed");
  EXPECT_EQ(calls.load(), 1);
  // The generation starts at 0 and this sign-in moved it to 1; a lane request is tied to the one
  // it was accepted under.
  EXPECT_EQ(handler_->AuthGeneration(), 1u);

  // After the change, lane requests run under the new sign-in.
  auto fresh = a.Call("asset.metadata.get", R"({"asset_id":"n"})");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->env.type, "asset.metadata");
}

TEST_F(HandlerTest, LaneRequestsAreRefusedWhileASignInIsUnderWayAndInlineOnesServed) {
  auto exec = std::make_shared<FakeAssetExecutor>();
  auto auth = std::make_shared<FakeAuth>();
  Gate entered, release;
  auth->entered = &entered;
  auth->release = &release;
  auth->fail = true;
  handler_->WithAssetExecutor(exec);
  handler_->WithAuthExecutor(auth);
  exec->list_content_versions = [](const Context&, const nlohmann::json&) -> Result<nlohmann::json> {
    return nlohmann::json::object();
  };
  auto& a = Connect();
  auto& b = Connect();
  ASSERT_TRUE(b.SendRequest("login", "auth.login", "{}"));
  // Once Login has been entered the fence is closed, so the refusals below do not depend on
  // timing.
  entered.Wait();
  ExpectError(a.Call("asset.metadata.get", R"({"asset_id":"a"})"), "ERR_DAEMON_BUSY",
              "authentication session is changing");
  // The metadata and the listing lane are both closed. This refusal comes although the payload
  // lacks a query, so the fence is checked first.
  ExpectError(a.Call("search.assets", "{}"), "ERR_DAEMON_BUSY", "authentication session is changing");
  auto inline_reply = a.Call("asset.content.list", R"({"asset_id":"a"})");
  ASSERT_TRUE(inline_reply);
  EXPECT_EQ(inline_reply->env.type, "asset.content.list_response");
  release.Open();
  ExpectError(b.AwaitReply("login"), "ERR_AUTH_LOGIN_FAILED", "server unreachable");
  // A sign-in that failed counts as a change too, so requests accepted before it are not served
  // after it.
  EXPECT_EQ(handler_->AuthGeneration(), 1u);

  // A payload that does not decode is refused before any change begins, and so the generation
  // stays at 1.
  ExpectError(b.Call("auth.login", "[]"), "ERR_PARSE_ERROR",
              "json: cannot unmarshal array into value of type AuthLoginPayload");
  EXPECT_EQ(handler_->AuthGeneration(), 1u);
}

// Signs in once released; gives up when its scope ends first (or after a
// minute). Records how each sign-in ended.
class WaitingAuth : public AuthExecutor {
 public:
  Result<AuthLoginResponsePayload> Login(const Context& ctx, const std::string&, const std::string&) override {
    std::unique_lock<std::mutex> lk(mu_);
    ++entered_;
    cv_.notify_all();
    // The bounded context ends with the caller's or after 60 s, so that a test which never
    // releases does not hang. Waiting through it gives up the lock, which lets Release and the
    // Await methods in.
    auto [bounded, cancel] = Context::WithTimeout(ctx, 60s);
    const bool released = bounded.Wait(lk, cv_, [&] { return released_; });
    cancel();
    // A release counts first, even if the scope has ended as well. Otherwise the caller's own
    // context tells the two remaining cases apart: it is done when the scope ended, but not when
    // just the added minute ran out.
    ended_.push_back(released ? "released" : ctx.Done() ? "scope ended" : "gave up");
    cv_.notify_all();
    // When the minute ran out the caller's context has no error, and the text is supplied here.
    if (!released) return Fail(ctx.Err().value_or(Error("gave up")));
    return AuthLoginResponsePayload{"a@b.c", Time::FromUnix(1700000000, 0)};
  }
  Status Logout(const Context&) override { return Ok(); }

  // Counts sign-ins since the object was made, so a test waiting for a second one passes 2. False
  // means that 20 s went by without it.
  bool AwaitEntered(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return entered_ >= n; });
  }
  // How the first `n` sign-ins ended, once they have (empty when they have
  // not within `wait`).
  std::vector<std::string> AwaitEnded(size_t n, std::chrono::milliseconds wait = 20s) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return ended_.size() >= n; })) return {};
    // Holds all that have ended by now, which can be more than were asked for.
    return ended_;
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    // Stays set, so later sign-ins pass without waiting.
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Guards the three members below the condition variable. The one variable serves both the
  // sign-in and the test that waits on it, hence notify_all at each change.
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
  std::vector<std::string> ended_;
};

// The reply to a metadata request on `c` once the sign-in fence has
// reopened, retrying while it is refused as changing (for at most 20 s).
Result<IpcMessage> ServedAfterTheChange(testing::IpcClient& c) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto r = c.Call("asset.metadata.get", R"({"asset_id":"n"})");
    // A failed call, a success (which has no message) or another error ends the loop at once. When
    // the time is up the last refusal is returned, so the caller's check of the reply type fails
    // and shows it.
    if (!r || r->Payload().value("message", "") != "authentication session is changing" ||
        std::chrono::steady_clock::now() > end) {
      return r;
    }
  }
}

// The executor and the sign-in are member initializers, so they exist before the constructor's
// body hands them to the handler, which the base class has set up by then.
class SignInEndTest : public HandlerTest {
 protected:
  SignInEndTest() {
    exec_->get_metadata = [](const Context&, const nlohmann::json& req) -> Result<nlohmann::json> {
      return nlohmann::json{{"asset_id", req["asset_id"]}};
    };
    handler_->WithAssetExecutor(exec_);
    handler_->WithAuthExecutor(auth_);
  }
  std::shared_ptr<FakeAssetExecutor> exec_ = std::make_shared<FakeAssetExecutor>();
  std::shared_ptr<WaitingAuth> auth_ = std::make_shared<WaitingAuth>();
};

TEST_F(SignInEndTest, AClientThatHangsUpEndsItsSignInAndTheLanesAreServedAgain) {
  auto& a = Connect();
  auto& b = Connect();
  ASSERT_TRUE(a.SendRequest("login", "auth.login", "{}"));
  // Hanging up before this point could end the connection before its request was read, and there
  // would be no sign-in to end.
  ASSERT_TRUE(auth_->AwaitEntered(1));
  ExpectError(b.Call("asset.metadata.get", R"({"asset_id":"n"})"), "ERR_DAEMON_BUSY",
              "authentication session is changing");

  ::shutdown(a.fd(), SHUT_RDWR);  // the console crashed or was closed
  EXPECT_EQ(auth_->AwaitEnded(1), std::vector<std::string>{"scope ended"});
  // Login returning is not yet the end of the change: the fence reopens a moment later, so the
  // request is repeated until then.
  auto served = ServedAfterTheChange(b);
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_EQ(served->env.type, "asset.metadata") << served->text;
  // The change turn was given back.
  auto logout = b.Call("auth.logout", "{}");
  ASSERT_TRUE(logout) << logout.error().Message();
  EXPECT_EQ(logout->env.type, "auth.logout_response");
  // The abandoned sign-in and the logout each count as a change.
  EXPECT_EQ(handler_->AuthGeneration(), 2u);
}

TEST_F(SignInEndTest, AClientThatOnlyShutItsWritingSideStillGetsItsAnswer) {
  auto& a = Connect();
  ASSERT_TRUE(a.SendRequest("login", "auth.login", "{}"));
  ASSERT_TRUE(auth_->AwaitEntered(1));
  ::shutdown(a.fd(), SHUT_WR);
  // Shutting the writing side gives the daemon an end of stream much as a hang-up does, but the
  // client can still read. The wait is kept short, since here the expected outcome is that nothing
  // ends.
  EXPECT_TRUE(auth_->AwaitEnded(1, 300ms).empty()) << "the sign-in was ended";
  auth_->Release();
  auto reply = a.AwaitReply("login");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->env.type, "auth.login_response");
  EXPECT_EQ(auth_->AwaitEnded(1), std::vector<std::string>{"released"});
  EXPECT_TRUE(a.WaitClosed());  // then the end of its requests ends the connection
}

TEST_F(SignInEndTest, StoppingSignInsEndsTheOneUnderWayAndThoseWaitingForTheirTurn) {
  auto& a = Connect();
  auto& b = Connect();
  auto& c = Connect();
  ASSERT_TRUE(a.SendRequest("login", "auth.login", "{}"));
  ASSERT_TRUE(auth_->AwaitEntered(1));
  ASSERT_TRUE(b.SendRequest("logout", "auth.logout", "{}"));  // waits for the turn, or comes after the stop

  // Reaches the sign-in under way through its context, hence "context canceled" from Login.
  // Changes that have not begun, such as the logout and the later login, get the shutdown message
  // and never reach the executor.
  handler_->StopSignIns();
  ExpectError(a.AwaitReply("login"), "ERR_AUTH_LOGIN_FAILED", "context canceled");
  EXPECT_EQ(auth_->AwaitEnded(1), std::vector<std::string>{"scope ended"});
  ExpectError(b.AwaitReply("logout"), "ERR_AUTH_LOGIN_FAILED", "daemon is shutting down");
  ExpectError(c.Call("auth.login", "{}"), "ERR_AUTH_LOGIN_FAILED", "daemon is shutting down");
  // The stop applies to sign-in changes alone: the fence opens again and metadata requests are
  // served.
  auto served = ServedAfterTheChange(c);
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_EQ(served->env.type, "asset.metadata") << served->text;
  EXPECT_EQ(handler_->AuthGeneration(), 1u);  // only the sign-in under way was a change
}

// A sink whose first line holding `text` throws, as an allocation that
// fails would.
class ThrowingOnceSink : public log::Sink {
 public:
  explicit ThrowingOnceSink(std::string text) : text_(std::move(text)) {}
  void Write(std::string_view line) override {
    if (!thrown_ && line.find(text_) != std::string_view::npos) {
      // Set before the throw, so that the next line with this text goes through.
      thrown_ = true;
      throw std::bad_alloc();
    }
  }

 private:
  const std::string text_;
  bool thrown_ = false;  // written under the logger's lock
};

TEST_F(HandlerTest, AFenceStepThatThrowsIsAnsweredAndTheLaneGoesOn) {
  HandlerOptions o;
  // The text is part of the message for a request overtaken while queued, so the throw strikes
  // while that request is being refused. The debug level keeps the line from being filtered out
  // before it gets to the sink.
  o.logger = log::NewTextLogger(std::make_shared<ThrowingOnceSink>("before request executed"), log::Level::kDebug);
  MakeHandler(std::move(o));
  auto exec = std::make_shared<FakeAssetExecutor>();
  handler_->WithAssetExecutor(exec);
  handler_->WithAuthExecutor(std::make_shared<FakeAuth>());
  Gate entered, release;
  exec->get_metadata = [&](const Context&, const nlohmann::json& req) -> Result<nlohmann::json> {
    if (req.value("asset_id", "") == "slow") {
      entered.Open();
      release.Wait();
    }
    return nlohmann::json{{"asset_id", req["asset_id"]}};
  };
  auto& a = Connect();
  auto& b = Connect();
  ASSERT_TRUE(a.SendRequest("running", "asset.metadata.get", R"({"asset_id":"slow"})"));
  entered.Wait();
  ASSERT_TRUE(a.SendRequest("queued", "asset.metadata.get", R"({"asset_id":"q"})"));
  ASSERT_TRUE(a.SendRequest("marker", "daemon.ping", ""));
  ASSERT_TRUE(a.AwaitReply("marker"));
  // Completes while the first request is held by the gate, so that the queued one is out of date
  // when its turn comes.
  ASSERT_TRUE(b.Call("auth.login", "{}"));
  release.Open();

  ASSERT_TRUE(a.AwaitReply("running"));
  // Refusing the overtaken request threw: that is its answer.
  ExpectError(a.AwaitReply("queued"), "ERR_SERVER_ERROR", "request failed: std::bad_alloc");
  // The same lane has to take another request after the exception; had it ended the lane's thread,
  // this would stay unanswered.
  auto next = a.Call("asset.metadata.get", R"({"asset_id":"n"})");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->env.type, "asset.metadata");
}

TEST_F(HandlerTest, AuthCheckUsesTheLoaderAndItsCode) {
  handler_->WithAuthLoader([](const Context&) -> Result<AuthCheckResponsePayload> {
    return Fail(Wrap(Coded("ERR_AUTH_REAUTH_REQUIRED", "not logged in"), "load credentials"));
  });
  auto& c = Connect();
  // The code is found beneath the wrapping, and the message keeps the full chain with the code
  // spelled out in it.
  ExpectError(c.Call("auth.check", ""), "ERR_AUTH_REAUTH_REQUIRED",
              "load credentials: ERR_AUTH_REAUTH_REQUIRED: not logged in");
}

// ---- Events ----------------------------------------------------------------

TEST_F(HandlerTest, TranslationUsesTheFirstTerminalEventOfARegisteredTransferOnly) {
  auto up = handler_->RegisterAssetTransfer("u1", "asset1", "content1", "upload", "");
  up.Keep();
  auto down = handler_->RegisterAssetTransfer("d1", "asset2", "content2", "sideways", "/dest");
  down.Keep();

  // Progress passes through unchanged and leaves the registration in place for the terminal event
  // that follows.
  Event progress{"transfer.progress", TransferProgressPayload{"u1", 1, 2, 0, 1, 5.0, 0, "f"}};
  EXPECT_EQ(handler_->TranslateEvent(progress).type, "transfer.progress");

  // The asset and content ids come from the registration, the duration and the byte count from the
  // event.
  Event done = handler_->TranslateEvent({"transfer.complete", TransferCompletePayload{"u1", 1500, 99}});
  ASSERT_EQ(done.type, "asset.upload_complete");
  auto p = std::get<AssetUploadCompletePayload>(done.payload);
  EXPECT_EQ(json::Encode(p).value(),
            R"({"transfer_id":"u1","asset_id":"asset1","content_id":"content1","duration_ms":1500,"bytes_total":99})");
  // The first completion used up the entry, so the same transfer is now treated as one that was
  // never registered.
  EXPECT_EQ(handler_->TranslateEvent({"transfer.complete", TransferCompletePayload{"u1", 1, 1}}).type,
            "transfer.complete");

  // Any direction but "upload" reports as a download; a failure has no dest_dir.
  Event failed = handler_->TranslateEvent({"transfer.failed", TransferFailedPayload{"d1", "storage_error", "x"}});
  ASSERT_EQ(failed.type, "asset.download_failed");
  EXPECT_EQ(json::Encode(std::get<AssetDownloadFailedPayload>(failed.payload)).value(),
            R"({"transfer_id":"d1","asset_id":"asset2","content_id":"content2","code":"storage_error","message":"x"})");

  // A transfer without a registration keeps its event as it is, which is what plain transfers rely
  // on.
  EXPECT_EQ(handler_->TranslateEvent({"transfer.failed", TransferFailedPayload{"other", "c", "m"}}).type,
            "transfer.failed");
}

TEST_F(HandlerTest, ARegistrationWhoseStartFailedLeavesNoEntry) {
  { auto reg = handler_->RegisterAssetTransfer("t", "a", "c", "download", "/d"); }  // not kept
  // The registration went out of scope without Keep and took its entry with it, so nothing is
  // translated.
  EXPECT_EQ(handler_->TranslateEvent({"transfer.complete", TransferCompletePayload{"t", 1, 1}}).type,
            "transfer.complete");

  // A later registration of the same id is not removed by the older one.
  auto first = handler_->RegisterAssetTransfer("t", "a", "c", "download", "/d");
  auto second = handler_->RegisterAssetTransfer("t", "a", "c2", "download", "/d");
  second.Keep();
  // Assigning an empty registration gives up the first one, which was not kept. It must see that
  // the entry for this id now belongs to the second and leave it alone.
  first = AssetRegistration();
  Event ev = handler_->TranslateEvent({"transfer.complete", TransferCompletePayload{"t", 1, 1}});
  ASSERT_EQ(ev.type, "asset.download_complete");
  EXPECT_EQ(std::get<AssetDownloadCompletePayload>(ev.payload).content_id, "c2");
  EXPECT_EQ(std::get<AssetDownloadCompletePayload>(ev.payload).dest_dir, "/d");
}

TEST_F(HandlerTest, AssetUploadRegistersThroughItsHookBeforeTheTransferRuns) {
  auto exec = std::make_shared<FakeAssetExecutor>();
  handler_->WithAssetExecutor(exec);
  exec->upload = [&](const Context&, const nlohmann::json&, const AssetUploadHook& hook) -> Result<nlohmann::json> {
    // Registers the transfer from within the executor, before the completion is sent on the next
    // step. Keep makes the entry outlast this statement, at whose end the temporary registration
    // is destroyed.
    hook("t9", "a9", "c9").Keep();
    // The transfer finishes before the request is even answered.
    EXPECT_TRUE(events_->TrySend({"transfer.complete", TransferCompletePayload{"t9", 10, 20}}));
    return nlohmann::json{{"transfer_id", "t9"}, {"asset_id", "a9"}, {"content_id", "c9"}};
  };
  auto& c = Connect();
  auto accepted = c.Call("asset.upload", R"({"asset_id":"a9","files":[{"local_path":"/f"}]})");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->env.type, "asset.upload_accepted");
  // The filter lets the untranslated event through as well. Had the registration come too late,
  // transfer.complete would arrive first and fail the check below.
  auto ev = c.AwaitEvent(
      [](const IpcMessage& m) { return m.env.type.starts_with("asset.") || m.env.type.starts_with("transfer."); });
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->env.type, "asset.upload_complete");
}

TEST_F(HandlerTest, EveryClientGetsEveryEventUnderItsOwnId) {
  auto& a = Connect();
  auto& b = Connect();
  ASSERT_TRUE(a.Call("daemon.ping", ""));  // both are subscribed once served
  ASSERT_TRUE(b.Call("daemon.ping", ""));
  // One event goes through the event queue and the other through Broadcast; both have to reach
  // both clients.
  ASSERT_TRUE(events_->TrySend({"transfer.progress", TransferProgressPayload{"t", 1, 2, 0, 1, 0.5, 0, "f"}}));
  CollectionSyncCompletePayload sync;
  sync.sync_id = "s";
  handler_->Broadcast({"collection.sync_complete", sync});
  // Makes a filter for one type. The inner lambda copies the string, because it outlives the
  // parameter it was made from.
  auto is = [](std::string type) { return [type](const IpcMessage& m) { return m.env.type == type; }; };
  auto pa = a.AwaitEvent(is("transfer.progress"));
  auto pb = b.AwaitEvent(is("transfer.progress"));
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->frame_type, 2);
  EXPECT_NE(pa->env.id, pb->env.id);
  EXPECT_TRUE(IsUUID(pa->env.id));
  // The payload is the same text for both clients; only the id in the envelope differs.
  EXPECT_EQ(pa->env.payload.text(), pb->env.payload.text());
  EXPECT_TRUE(a.AwaitEvent(is("collection.sync_complete")));
  EXPECT_TRUE(b.AwaitEvent(is("collection.sync_complete")));
}

TEST_F(HandlerTest, ABurstOfEventsArrivesWholeInOrderEachUnderItsOwnId) {
  auto& c = Connect();
  ASSERT_TRUE(c.Call("daemon.ping", ""));
  const int kEvents = 60;  // fits the client's queue: nothing may be dropped
  for (int i = 0; i < kEvents; ++i) {
    Event ev{"transfer.progress", TransferProgressPayload{"t", i, kEvents, 0, 0, 0, 0, "f"}};
    ASSERT_TRUE(events_->TrySend(std::move(ev)));
  }
  // The last event is awaited first, so that the list read below is complete if order was kept.
  ASSERT_TRUE(c.AwaitEvent([&](const IpcMessage& m) { return m.Payload()["bytes_done"] == kEvents - 1; }));
  std::set<std::string> ids;
  int next = 0;
  for (const IpcMessage& m : c.Events()) {
    if (m.env.type != "transfer.progress") continue;
    // One comparison covers order, gaps and repeats: the value has to grow by exactly one with
    // each event.
    EXPECT_EQ(m.Payload()["bytes_done"], next++);
    EXPECT_TRUE(IsUUID(m.env.id)) << m.env.id;
    ids.insert(m.env.id);
  }
  EXPECT_EQ(next, kEvents);
  // 60 distinct ids for 60 events: no two envelopes in the burst share one.
  EXPECT_EQ(ids.size(), size_t{kEvents});
}

TEST_F(HandlerTest, ABurstLargerThanTheSocketTakesArrivesWholeAndInOrderOnceTheClientReads) {
  // A bare socket, because the test itself must decide when reading starts. The client objects of
  // the other tests collect events on their own.
  int fd = ConnectRaw();
  timeval limit{30, 0};  // a missing event fails the read instead of hanging
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  ASSERT_TRUE(WriteFrame(fd, kFrameTypeMessage, R"({"id":"p","type":"daemon.ping"})"));
  ASSERT_TRUE(ReadFrame(fd));  // subscribed once served
  // About 480 KiB, more than the socket holds, in fewer events than the
  // client's queue holds: the writes fill the socket and what is left waits
  // for the client, nothing is dropped.
  const int kEvents = 60;
  const std::string big(8000, 'n');
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(
        events_->Send(Context(), {"transfer.progress", TransferProgressPayload{"t", i, kEvents, i, 0, 0, 0, big}}));
  }
  std::set<std::string> ids;
  for (int i = 0; i < kEvents; ++i) {
    auto f = ReadFrame(fd);
    ASSERT_TRUE(f) << "event " << i << ": " << f.error().Message();
    auto env = DecodeEnvelope(f->payload);
    ASSERT_TRUE(env) << "event " << i;
    ASSERT_EQ(env->type, "transfer.progress");
    auto p = json::Decode<TransferProgressPayload>(env->payload.text());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bytes_done, i);
    // The long name is compared in full, so a frame resumed at the wrong offset after a partial
    // write would show even if the counter were right.
    EXPECT_EQ(p->file_name, big);
    ids.insert(env->id);
  }
  EXPECT_EQ(ids.size(), size_t{kEvents});
}

TEST_F(HandlerTest, ASlowClientLosesEventsWithoutHoldingBackOthers) {
  int slow = ConnectRaw();  // never read
  auto& fast = Connect();
  ASSERT_TRUE(fast.Call("daemon.ping", ""));
  // More than the 64 events a client's queue holds, and 150 times 8000 bytes are 1200000, so the
  // client that does not read cannot be given them all.
  const int kEvents = 150;
  const std::string big(8000, 'n');
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(
        events_->Send(Context(), {"transfer.progress", TransferProgressPayload{"t", i, kEvents, i, 0, 0, 0, big}}));
    // Each event is awaited before the next is sent, which keeps the fast client's own queue from
    // filling. A missing event then means that the slow client held up delivery.
    auto got = fast.AwaitEvent([&](const IpcMessage& m) { return m.Payload()["bytes_done"] == i; });
    ASSERT_TRUE(got) << "event " << i;
  }
  // The slow client holds at most its socket buffer and 64 queued events.
  int pending = 0;
  // FIONREAD gives the number of bytes that wait unread in the slow client's socket. Fewer than
  // the names alone would take means that not all the events were written to it.
  ASSERT_EQ(::ioctl(slow, FIONREAD, &pending), 0);
  EXPECT_LT(pending, kEvents * 8000);
  CloseRaw();
}

}  // namespace
}  // namespace tv::ipc
