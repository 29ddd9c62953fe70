/*
 * Exercises the streamed and server-side copies of one object between S3 locations, along with the
 * option defaults and the in-order hasher they build on. A streamed copy is checked from end to
 * end: the source is read in ranges, the ranges are uploaded as parts, and the resulting digest,
 * byte count and progress reports are compared with the data put in. One fixture talks to a shared
 * S3-protocol server and reads results back through a separate client. The other uses an
 * in-process fake whose request log shows which operations were sent and whose injected faults
 * drive the failure paths. Failure tests also look for leftovers, meaning a target object or a
 * multipart upload still open.
 */
#include "copier/copier.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "storage/backend.h"
#include "storage/multipart.h"
#include "storage/s3_client.h"
#include "support/fake_s3.h"
#include "support/moto_server.h"
#include "support/temp_env.h"
#include "support/test_data.h"

namespace tv::copier {
namespace {

using ::testing::HasSubstr;
using tv::testing::FakeS3;
using tv::testing::MotoServer;

using tv::testing::Pattern;

// Dereferences the digest result unchecked, so a hashing failure here is not reported as a test
// failure.
std::string Sha256Hex(std::string_view data) { return crypto::ToHex(*crypto::Sha256(data)); }

// Sums the reports; called from several part tasks at once.
class CountingSink : public ProgressSink {
 public:
  void OnBytes(int64_t bytes) override {
    total += bytes;
    ++calls;
  }
  std::atomic<int64_t> total{0};
  std::atomic<int> calls{0};
};

// Adds the comparison result as 0 or 1. The match is exact, so "GetObject" does not count any
// other operation.
int Count(const std::vector<tv::testing::FakeS3Request>& reqs, std::string_view op) {
  int n = 0;
  for (const auto& r : reqs) n += r.op == op;
  return n;
}

// Zero and negative numbers both count as unset and become 64 MiB parts and 10 slots, while the
// server-side flag passes through.
TEST(OptionsTest, WithDefaults) {
  Options o = Options{}.WithDefaults();
  EXPECT_EQ(o.part_size, 64 << 20);
  EXPECT_EQ(o.concurrency, 10);
  Options n = Options{-1, -5, true, "GLACIER"}.WithDefaults();
  EXPECT_EQ(n.part_size, 64 << 20);
  EXPECT_EQ(n.concurrency, 10);
  EXPECT_TRUE(n.server_side_copy);
  // A positive part size is kept even when it is far below the store's 5 MiB minimum. That bound
  // is enforced by Copy, not here.
  Options k = Options{5000, 3, false, ""}.WithDefaults();
  EXPECT_EQ(k.part_size, 5000);
  EXPECT_EQ(k.concurrency, 3);
}

TEST(OrderedHasherTest, DigestsInPartOrderWhateverTheSubmissionOrder) {
  std::vector<std::string> parts;
  std::string whole;
  for (int i = 0; i < 8; ++i) {
    // The lengths run from 1000 to 1049 bytes, so parts joined in the wrong order would give a
    // different digest.
    parts.push_back(Pattern(1000 + i * 7, i));
    whole += parts.back();
  }
  OrderedHasher hasher(Context(), 8);
  std::vector<std::thread> threads;
  // Part 7 is started first and sleeps 0 ms, while part 0 is started last and sleeps 21 ms. Later
  // parts therefore tend to arrive before the ones that must be digested ahead of them.
  for (int i = 7; i >= 0; --i) {
    // The index is captured by value because the loop changes it while threads run. The rest can
    // be captured by reference since every thread is joined before those objects go away.
    threads.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds((7 - i) * 3));
      EXPECT_TRUE(hasher.Submit(Context(), i, std::make_shared<const std::string>(parts[i])));
    });
  }
  for (auto& t : threads) t.join();
  // Index 7 is the last part, and digesting is in order, so a true result here means that all
  // eight have been digested.
  EXPECT_TRUE(hasher.WaitDigested(Context(), 7));
  HashResult r = hasher.Result();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.hex, Sha256Hex(whole));
}

TEST(OrderedHasherTest, OutOfRangeAndEndedScope) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  OrderedHasher hasher(ctx, 3);
  // Three parts have the indexes 0 to 2, so 3 is the first one past the end.
  auto bad = hasher.Submit(Context(), 3, std::make_shared<const std::string>("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "copier/hash: part index 3 out of range [0,3)");
  EXPECT_FALSE(hasher.Submit(Context(), -1, nullptr));
  // Part 1 is accepted although part 0 never comes. The digest can then not be completed, and only
  // the end of the hasher's scope can settle the result.
  ASSERT_TRUE(hasher.Submit(Context(), 1, std::make_shared<const std::string>("b")));
  // This ends the context the hasher was built with. The contexts given to the single calls stay
  // live, so the failures below come from the hasher's own scope.
  cancel();
  HashResult r = hasher.Result();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, ErrCanceled()));
  EXPECT_FALSE(hasher.WaitDigested(Context(), 0));
}

// ---------------------------------------------------------------------------
// Against a real S3-protocol server (and the fake as a second service).

class MotoCopyTest : public ::testing::Test {
 protected:
  // The server is shared between tests, so each test takes a fresh number for its two buckets and
  // sees no objects or open uploads of another. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    auto server = MotoServer::Shared();
    ASSERT_TRUE(server) << server.error().Message();
    endpoint_ = (*server)->endpoint();
    int id = ++counter_;
    a_ = "tv-copy-a-" + std::to_string(id);
    b_ = "tv-copy-b-" + std::to_string(id);
    ASSERT_TRUE((*server)->CreateBucket(a_));
    ASSERT_TRUE((*server)->CreateBucket(b_));
  }
  Location Moto(const std::string& bucket) const { return {"testing", "testing", "", endpoint_, "", bucket}; }
  storage::S3Client Client() const { return *BuildClient(Context(), "testing", "testing", "", endpoint_, "", ""); }

  // Held as a member so that the relaxed minimum lasts for the whole test. Under the store's
  // default, parts this small are refused before any request is sent.
  tv::testing::AnyPartSize any_part_size_;  // parts of a few KiB
  // Static because GoogleTest builds a new fixture object for each test; a plain member would
  // restart at 0 and the bucket names would collide.
  static inline int counter_ = 0;
  std::string endpoint_, a_, b_;
};

TEST_F(MotoCopyTest, StreamsBetweenTwoServicesWithTheirOwnCredentials) {
  FakeS3 fake;  // the source service, with credentials of its own
  fake.CreateBucket("src");
  // 12305 bytes in parts of 2048 make six full parts and one of 17 bytes, which is where the 7
  // reports and 7 GetObject requests below come from.
  const std::string data = Pattern(6 * 2048 + 17, 5);
  fake.PutObject("src", "in/obj.bin", data);
  Location src{fake.options().access_key, fake.options().secret_key, "", fake.endpoint(), "", "src"};
  CountingSink sink;
  auto r = Copy(Context(), src, Moto(b_), {"in/obj.bin", "out/obj.bin", static_cast<int64_t>(data.size())},
                {2048, 3, false, ""}, &sink);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->bytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(r->sha256_hex, Sha256Hex(data));
  EXPECT_EQ(sink.total.load(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(sink.calls.load(), 7);
  // Reads the target back with a client of its own, so the check does not rest on what Copy
  // reports about itself.
  auto stored = Client().GetObjectBytes(Context(), b_, "out/obj.bin");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_TRUE(*stored == data);
  EXPECT_EQ(Count(fake.Requests(), "GetObject"), 7);
}

TEST_F(MotoCopyTest, BetweenTwoBucketsOfOneService) {
  // 4500 bytes divide into exactly three parts of 1500, with no short last one. The concurrency of
  // 0 below selects the default.
  const std::string data = Pattern(3 * 1500, 2);
  ASSERT_TRUE(Client().PutObject(Context(), a_, "x", http::BodySource::FromView(data)));
  auto r = Copy(Context(), Moto(a_), Moto(b_), {"x", "y", static_cast<int64_t>(data.size())}, {1500, 0, true, ""});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->sha256_hex, Sha256Hex(data));  // two buckets: streamed even when server-side is asked
  EXPECT_EQ(*Client().GetObjectBytes(Context(), b_, "y"), data);
}

TEST_F(MotoCopyTest, ServerSideCopyWithinOneBucket) {
  const std::string data = Pattern(3000);
  ASSERT_TRUE(Client().PutObject(Context(), a_, "x", http::BodySource::FromView(data)));
  CountingSink sink;
  auto r = Copy(Context(), Moto(a_), Moto(a_), {"x", "copy/x", 3000}, {0, 0, true, ""}, &sink);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->bytes, 3000);
  // The bytes never pass through this process in a server-side copy, so there is nothing to hash
  // and the digest stays empty.
  EXPECT_EQ(r->sha256_hex, "");
  // Progress comes as one report for the whole object, as there are no parts to report.
  EXPECT_EQ(sink.calls.load(), 1);
  EXPECT_EQ(sink.total.load(), 3000);
  EXPECT_EQ(*Client().GetObjectBytes(Context(), a_, "copy/x"), data);

  // Onto itself, changing only the storage class.
  auto self = Copy(Context(), Moto(a_), Moto(a_), {"x", "x", 3000}, {0, 0, true, "STANDARD_IA"});
  ASSERT_TRUE(self) << self.error().Message();
  // S3 refuses a copy onto itself that changes nothing; the new storage class makes it a valid
  // request, and the content has to survive it.
  EXPECT_EQ(*Client().GetObjectBytes(Context(), a_, "x"), data);
}

// The object as the store holds it drives the copy: a declared size that is
// not the object's fails before anything is written, and 0 takes the
// store's.
TEST_F(MotoCopyTest, TheObjectsOwnSizeIsCopiedOrTheCopyFails) {
  // 3 * 2048 + 5 is 6149, the size named in the expected messages.
  const std::string data = Pattern(3 * 2048 + 5, 3);
  ASSERT_TRUE(Client().PutObject(Context(), a_, "src.bin", http::BodySource::FromView(data)));
  struct Case {
    const char* tgt;
    int64_t declared;
    std::string failure;  // empty: the whole object is copied
  };
  // The wrong sizes are 4096 and 8192, both whole multiples of the part size, so it is the
  // comparison with the store's size and not an uneven last part that must catch them.
  const Case cases[] = {
      {"equal", static_cast<int64_t>(data.size()), ""},
      {"unknown", 0, ""},
      {"smaller", 4096, "The object src.bin holds 6149 bytes, but the download expects 4096"},
      {"larger", 8192, "The object src.bin holds 6149 bytes, but the download expects 8192"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tgt);
    auto r = Copy(Context(), Moto(a_), Moto(b_), {"src.bin", c.tgt, c.declared}, {2048, 2, false, ""});
    // Fetched before the outcome is judged, because both branches use it: success needs the exact
    // bytes, and failure needs the object to be absent.
    auto stored = Client().GetObjectBytes(Context(), b_, c.tgt);
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->bytes, static_cast<int64_t>(data.size()));
      EXPECT_EQ(r->sha256_hex, Sha256Hex(data));
      EXPECT_TRUE(stored && *stored == data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.failure);
      EXPECT_NE(As<storage::ObjectMismatchError>(r.error()), nullptr);
      EXPECT_FALSE(stored);
    }
  }
  // Covers all four cases at once: neither a finished nor a refused copy may leave a multipart
  // upload open in the target bucket.
  auto open = Client().ListMultipartUploads(Context(), b_, "");
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_TRUE(open->empty());
}

// Replaces the source object, with bytes of the same size, once the first
// part has been copied; the part tasks run one at a time, so the second
// part is read after it.
class ReplacingSink : public ProgressSink {
 public:
  explicit ReplacingSink(std::function<void()> replace) : replace_(std::move(replace)) {}
  void OnBytes(int64_t) override {
    // exchange returns the old value, so only the first report sees false and runs the
    // replacement, even if reports were to come from several threads.
    if (!replaced_.exchange(true)) replace_();
  }

 private:
  std::function<void()> replace_;
  std::atomic<bool> replaced_{false};
};

TEST_F(MotoCopyTest, AnObjectReplacedBetweenTwoPartsFailsTheCopy) {
  const std::string v1 = Pattern(3 * 2048, 1);
  // The same length as v1, so a size check cannot notice the swap; only a check of the object's
  // version can.
  const std::string v2 = Pattern(3 * 2048, 2);
  ASSERT_TRUE(Client().PutObject(Context(), a_, "moving.bin", http::BodySource::FromView(v1)));
  // An ASSERT that fails in this lambda leaves the lambda only, not the test, but the failure is
  // still recorded.
  ReplacingSink sink(
      [&] { ASSERT_TRUE(Client().PutObject(Context(), a_, "moving.bin", http::BodySource::FromView(v2))); });
  // With one slot the order is fixed: part 1 is copied and reported, the sink replaces the object,
  // and then part 2 is requested and fails.
  auto r = Copy(Context(), Moto(a_), Moto(b_), {"moving.bin", "stitched.bin", 3 * 2048}, {2048, 1, false, ""}, &sink);
  ASSERT_FALSE(r) << "copied " << r->bytes << " bytes";
  EXPECT_THAT(r.error().Message(),
              ::testing::StartsWith("part copy: GetObject part 2: The object moving.bin changed in the store during "
                                    "the download; start the download again"));
  EXPECT_NE(As<storage::ObjectMismatchError>(r.error()), nullptr);
  // An object here would mix part 1 of the first version with later parts of the second.
  EXPECT_FALSE(Client().GetObjectBytes(Context(), b_, "stitched.bin"));
  auto open = Client().ListMultipartUploads(Context(), b_, "");
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_TRUE(open->empty());
}

// ---------------------------------------------------------------------------
// Against the fake store, which records requests.

class FakeCopyTest : public ::testing::Test {
 protected:
  FakeCopyTest() { fake_.CreateBucket("bkt"); }
  // The region can be varied while everything else stays the same, which lets a test check how two
  // locations are compared.
  Location Here(std::string region = "") const {
    return {fake_.options().access_key, fake_.options().secret_key, "", fake_.endpoint(), std::move(region), "bkt"};
  }
  tv::testing::AnyPartSize any_part_size_;  // parts of a few hundred bytes
  FakeS3 fake_;
};

TEST_F(FakeCopyTest, ZeroBytesIsOnePutObject) {
  fake_.PutObject("bkt", "empty", "");
  CountingSink sink;
  auto r = Copy(Context(), Here(), Here(), {"empty", "empty2", 0}, {0, 0, false, "GLACIER"}, &sink);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->bytes, 0);
  // An empty object still gets a digest, that of zero bytes, unlike a server-side copy, which
  // reports none.
  EXPECT_EQ(r->sha256_hex, Sha256Hex(""));
  EXPECT_EQ(sink.calls.load(), 1);
  // The size 0 is the store's, asked first.
  auto reqs = fake_.Requests();
  // Exactly two requests: no GetObject, as there is nothing to read, and no multipart upload.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].op, "HeadObject");
  EXPECT_EQ(reqs[1].op, "PutObject");
  EXPECT_EQ(fake_.StorageClass("bkt", "empty2"), "GLACIER");
}

TEST_F(FakeCopyTest, PartPlanAndRanges) {
  const std::string data = Pattern(1001);
  // 1000 bytes fill one part exactly and must not yield an empty second one. 1001 bytes leave a
  // single byte, whose range is 1000-1000 because both ends of an HTTP range are inclusive.
  for (int64_t size : {1000, 1001}) {
    SCOPED_TRACE(size);
    const std::string key = "s" + std::to_string(size);
    fake_.PutObject("bkt", key, data.substr(0, size));
    // Taken before the log is cleared, so the ETag is known independently of the copy and this
    // request is not among those examined.
    auto head =
        storage::SessionS3Client({fake_.options().access_key, fake_.options().secret_key, ""}, "", fake_.endpoint())
            .HeadObject(Context(), "bkt", key);
    ASSERT_TRUE(head) << head.error().Message();
    fake_.ClearRequests();
    auto r = Copy(Context(), Here(), Here(), {key, "t", size}, {1000, 4, false, ""});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->sha256_hex, Sha256Hex(data.substr(0, size)));
    std::vector<std::string> ranges;
    for (const auto& q : fake_.Requests()) {
      if (q.op != "GetObject") continue;
      ranges.push_back(q.Header("Range"));
      EXPECT_EQ(q.Header("If-Match"), head->etag);  // every part from the version the copy began with
    }
    // Parts are fetched concurrently, so the log may hold them in either order.
    std::sort(ranges.begin(), ranges.end());
    if (size == 1000) {
      EXPECT_THAT(ranges, ::testing::ElementsAre("bytes=0-999"));
    } else {
      EXPECT_THAT(ranges, ::testing::ElementsAre("bytes=0-999", "bytes=1000-1000"));
    }
    EXPECT_EQ(*fake_.Object("bkt", "t"), data.substr(0, size));
  }
}

TEST_F(FakeCopyTest, StreamedCopySendsTheStorageClassWhenGiven) {
  fake_.PutObject("bkt", "s", Pattern(2500));
  for (const char* storage_class : {"", "GLACIER"}) {
    SCOPED_TRACE(storage_class);
    fake_.ClearRequests();
    auto r = Copy(Context(), Here(), Here(), {"s", "t", 2500}, {1000, 2, false, storage_class});
    ASSERT_TRUE(r) << r.error().Message();
    int creates = 0;
    for (const auto& q : fake_.Requests()) {
      if (q.op != "CreateMultipartUpload") continue;
      ++creates;
      EXPECT_EQ(q.Header("x-amz-storage-class"), storage_class);
    }
    // Without this count, a copy that created no upload at all would skip the header check and
    // pass.
    EXPECT_EQ(creates, 1);
  }
}

TEST_F(FakeCopyTest, WhenTheServerSideCopyRuns) {
  fake_.PutObject("bkt", "s", "abc");
  struct Case {
    const char* name;
    Location src, tgt;
    // The size declared to Copy. The stored object holds 3 bytes in every case, so no 5 GiB object
    // is needed to test the limit.
    int64_t size;
    bool server_side;
    bool copy_object;  // expected: CopyObject, else a streamed copy (which first asks the object's size)
  };
  Location other_bucket = Here();
  other_bucket.bucket = "other";
  // CopyObject is expected only when it was asked for, both locations are equal and the declared
  // size is at most kMaxServerSideCopy. An empty region and a named one count as different, even
  // if they might reach the same place.
  const Case cases[] = {
      {"exactly 5 GiB", Here(), Here(), kMaxServerSideCopy, true, true},
      {"one byte more", Here(), Here(), kMaxServerSideCopy + 1, true, false},
      {"not asked", Here(), Here(), 3, false, false},
      {"empty and named region", Here(), Here("us-east-1"), 3, true, false},
      {"other bucket", Here(), other_bucket, 3, true, false},
  };
  fake_.CreateBucket("other");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    // One slot, so that the too-large streamed copy stops after its first part.
    (void)Copy(Context(), c.src, c.tgt, {"s", "t", c.size}, {0, 1, c.server_side, ""});
    auto reqs = fake_.Requests();
    EXPECT_EQ(Count(reqs, "CopyObject"), c.copy_object ? 1 : 0);
    EXPECT_EQ(Count(reqs, "HeadObject"), c.copy_object ? 0 : 1);
  }
  // The storage class, with "COPY" for a copy onto itself.
  auto self = Copy(Context(), Here(), Here(), {"s", "s", 3}, {0, 0, true, "GLACIER"});
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_EQ(fake_.StorageClass("bkt", "s"), "GLACIER");
  EXPECT_EQ(fake_.Requests().back().Header("x-amz-metadata-directive"), "COPY");
}

TEST_F(FakeCopyTest, ShortSourceFailsThePartCopyAndAborts) {
  // Parts of 1000 split this into 1000, 1000 and 500 bytes. Any of the three requests may meet the
  // fault first, so the expected message accepts any part number.
  fake_.PutObject("bkt", "s", Pattern(2500));
  fake_.AddFault(tv::testing::FakeS3Fault::Of(tv::testing::FakeS3Fault::Kind::kTruncateBody, "GetObject"));
  // Every part starts at once, so that the part whose body is cut ends the copy.
  auto r = Copy(Context(), Here(), Here(), {"s", "t", 2500}, {1000, 3, false, ""});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::ContainsRegex("^part copy: read part [123]: "));
  EXPECT_EQ(Count(fake_.Requests(), "AbortMultipartUpload"), 1);
  // The abort must have reached the store, not merely have been sent: no upload is left, and the
  // target key does not exist.
  EXPECT_TRUE(fake_.UploadIds().empty());
  EXPECT_FALSE(fake_.Object("bkt", "t"));
}

TEST_F(FakeCopyTest, FailureWhilePartsWaitForASlotReturnsTheCancellation) {
  fake_.PutObject("bkt", "s", Pattern(2000));
  fake_.AddFault(tv::testing::FakeS3Fault::Refuse("GetObject", 403, "AccessDenied", "Access Denied"));
  // 2000 bytes in parts of 100 are 20 tasks for a single slot, so most are still waiting when the
  // first GetObject is refused.
  auto r = Copy(Context(), Here(), Here(), {"s", "t", 2000}, {100, 1, false, ""});
  ASSERT_FALSE(r);
  // The failure cancels the waiting parts, and the caller gets that cancellation rather than the
  // 403. Where all parts hold a slot, as in the test of the short source, the part's own error
  // comes back.
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().Message();
  EXPECT_EQ(Count(fake_.Requests(), "AbortMultipartUpload"), 1);
  EXPECT_TRUE(fake_.UploadIds().empty());
}

TEST_F(FakeCopyTest, RefusedUploadPartIsNamed) {
  // 500 bytes fit in one part of 1000, so the failing upload can only be part 1.
  fake_.PutObject("bkt", "s", Pattern(500));
  fake_.AddFault(tv::testing::FakeS3Fault::Refuse("UploadPart", 500, "InternalError", "boom"));
  auto r = Copy(Context(), Here(), Here(), {"s", "t", 500}, {1000, 2, false, ""});
  ASSERT_FALSE(r);
  // The operation is named once, with the store's answer.
  EXPECT_THAT(r.error().Message(), HasSubstr("part copy: UploadPart 1: HTTP 500 InternalError: boom"));
  // The store's typed error stays reachable beneath the added text, so callers can inspect it
  // without parsing the message.
  EXPECT_NE(As<storage::S3Error>(r.error()), nullptr);
  EXPECT_TRUE(fake_.UploadIds().empty());

  // A negative size is refused, whereas 0 stands for a size to be asked from the store.
  auto negative = Copy(Context(), Here(), Here(), {"s", "t", -1}, {});
  ASSERT_FALSE(negative);
}

// A streamed copy that the target could not complete sends no request. A
// server-side copy makes no multipart upload and is not held to its bounds.
TEST_F(FakeCopyTest, CopiesBeyondTheStoresBoundsSendNothing) {
  // Overrides the fixture's relaxed minimum for this test, so that the store's own 5 MiB bound
  // applies.
  tv::testing::ScopedEnv store_default(storage::kMinPartSizeEnv, std::nullopt);
  fake_.PutObject("bkt", "s", Pattern(3000));
  struct Case {
    File file;
    Options options;
    std::string refusal;
  };
  // 700 GiB at the default 64 MiB is 700 * 16 = 11200 parts, over the limit of 10000. 3000 bytes
  // at 1000 are three parts, of which the first two are too small.
  const Case cases[] = {
      {{"s", "big", int64_t{700} << 30},
       {},
       "big needs 11200 parts of 64 MiB, more than the 10000 parts of one upload"},
      {{"s", "small", 3000},
       {1000, 2, false, ""},
       "small would be sent in 3 parts of 1000 bytes, below the 5 MiB that the object store takes for every part but "
       "the last"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.tgt_key);
    auto r = Copy(Context(), Here(), Here(), c.file, c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.refusal);
    // Not even HeadObject is sent: the plan is judged by the declared size alone. This is why
    // "big" gets the part-count message although the stored object has only 3000 bytes.
    EXPECT_TRUE(fake_.Requests().empty());
  }
  // The same size and part size as the refused "small" case; only the server-side flag differs.
  auto server_side = Copy(Context(), Here(), Here(), {"s", "copy", 3000}, {1000, 2, true, ""});
  ASSERT_TRUE(server_side) << server_side.error().Message();
  EXPECT_EQ(*fake_.Object("bkt", "copy"), Pattern(3000));
}

}  // namespace
}  // namespace tv::copier
