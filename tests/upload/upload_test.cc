/*
 * Drives ObjectKey, upload::Run and RunMany against two stores. The Moto server speaks the S3
 * protocol, so its cases read objects back and list unfinished multipart uploads; the fake store
 * logs requests, so its cases can also show that something was not sent. A case writes local files
 * into a temporary folder, points a session at a store, runs the upload and then looks at the
 * store with a client or accessor of its own. Fake-store cases that prepare state through requests
 * clear the log before counting, or the preparation would be counted too.
 */
#include "upload/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/blake3.h"
#include "core/files.h"
#include "storage/multipart.h"
#include "storage/s3_client.h"
#include "support/fake_s3.h"
#include "support/moto_server.h"
#include "support/temp_env.h"
#include "support/test_data.h"

namespace tv::upload {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tv::testing::FakeS3;
using tv::testing::MotoServer;
using tv::testing::TempDir;

// The part size of the multi-part cases: small enough that a run under the
// sanitizers stays quick, above the test servers' smallest part.
constexpr int64_t kSmallPart = 64 * 1024;

// Bytes that differ at nearby offsets, so a misplaced part shows.
using tv::testing::Pattern;

api::UploadSession Session(const std::string& endpoint, const std::string& access, const std::string& secret,
                           const std::string& bucket, const std::string& prefix) {
  api::UploadSession s;
  s.transfer_id = "tr-1";
  s.credentials = {access, secret, "", "", bucket};  // empty region: us-east-1
  s.endpoint = endpoint;
  s.prefix = prefix;
  return s;
}

// Names us-east-1 outright, the region that the session's empty one stands for, so that the
// reading client and the upload address the store alike.
storage::S3Client Client(const std::string& endpoint, const std::string& access, const std::string& secret) {
  return storage::S3Client(storage::S3ClientConfig{{access, secret, ""}, "us-east-1", endpoint, true});
}

// The sizes are the ones a claim declares, not sizes measured on disk, so a case can declare a
// wrong one (c as 4 bytes when it holds 3) or name a file that does not exist.
std::vector<api::FileEntry> Files(std::initializer_list<std::pair<const char*, int64_t>> list) {
  std::vector<api::FileEntry> out;
  for (const auto& [name, size] : list) out.push_back({name, size, "", "", ""});
  return out;
}

int Count(const std::vector<tv::testing::FakeS3Request>& reqs, std::string_view op) {
  int n = 0;
  for (const auto& r : reqs) n += r.op == op;
  return n;
}

// Slashes at the end of the prefix and at the start of the name collapse into the one that joins
// them: "t/abc//" with "//a" gives "t/abc/a". A prefix that is empty or all slashes adds nothing,
// so the key never starts with a slash in these cases.
TEST(ObjectKeyTest, JoinsPrefixAndName) {
  struct Case {
    const char* prefix;
    const char* name;
    const char* key;
  };
  const Case cases[] = {
      {"t/abc/", "d/a.txt", "t/abc/d/a.txt"},
      {"t/abc//", "//a", "t/abc/a"},
      {"", "/a.txt", "a.txt"},
      {"///", "a", "a"},
      {"p", "a", "p/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(ObjectKey(c.prefix, c.name), c.key) << c.prefix << " " << c.name;
}

// ---------------------------------------------------------------------------
// Against a real S3-protocol server.

class MotoUploadTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use endpoint_ and
  // bucket_ without checking them.
  void SetUp() override {
    auto server = MotoServer::Shared();
    ASSERT_TRUE(server) << server.error().Message();
    endpoint_ = (*server)->endpoint();
    bucket_ = "tv-upload-" + std::to_string(++counter_);
    ASSERT_TRUE((*server)->CreateBucket(bucket_));
  }
  api::UploadSession MotoSession(const std::string& prefix = "t/abc/") const {
    return Session(endpoint_, "testing", "testing", bucket_, prefix);
  }
  storage::S3Client MotoClient() const { return Client(endpoint_, "testing", "testing"); }

  tv::testing::AnyPartSize any_part_size_;  // parts of kSmallPart
  // Static because GoogleTest builds a new fixture object for each test: the count carries on
  // (tv-upload-1, tv-upload-2), and no test sees the objects or unfinished uploads of another.
  static inline int counter_ = 0;
  std::string endpoint_, bucket_;
  TempDir dir_;
};

// 5000 bytes fit in a single part of the default size, so progress is reported once, with
// everything done.
TEST_F(MotoUploadTest, OneFileWithProgress) {
  const std::string data = Pattern(5000);
  auto path = dir_.WriteFile("report.bin", data);
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto progress = [&](int64_t done, int64_t size, double rate) {
    calls.emplace_back(done, size);
    EXPECT_GE(rate, 0);
  };
  // After the session and the path come the name, a flag that tells whether a size was declared,
  // that size, and optionally the part size. An empty name takes the file's own, here report.bin;
  // with the flag false the 0 is not compared with the file.
  auto r = upload::Run(Context(), progress, {MotoSession(), path.string(), "", false, 0});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->bytes, 5000);
  EXPECT_EQ(r->checksum, "blake3:" + Blake3Hex(data));
  EXPECT_THAT(calls, ElementsAre(std::pair<int64_t, int64_t>{5000, 5000}));
  auto stored = MotoClient().GetObjectBytes(Context(), bucket_, "t/abc/report.bin");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(*stored, data);
}

// With the flag true, 0 is a real declaration that the empty file meets. There are no bytes to
// report, so the progress callback must not run, yet the object has to exist afterwards. The given
// name "e" replaces the local name "empty" in the key.
TEST_F(MotoUploadTest, EmptyFileIsStored) {
  auto path = dir_.WriteFile("empty", "");
  int calls = 0;
  auto r =
      upload::Run(Context(), [&](int64_t, int64_t, double) { ++calls; }, {MotoSession(), path.string(), "e", true, 0});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->bytes, 0);
  EXPECT_EQ(r->checksum, "blake3:" + Blake3Hex(""));
  EXPECT_EQ(calls, 0);
  auto stored = MotoClient().GetObjectBytes(Context(), bucket_, "t/abc/e");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(*stored, "");
}

// An upload cancelled after its first part leaves the multipart upload
// behind (the abort cannot reach the store); the next run continues it.
TEST_F(MotoUploadTest, ResumesAfterAnInterruptedRun) {
  // 68,536 bytes make two parts, one of 65,536 and one of 3,000, so there is exactly one point
  // between parts at which to interrupt.
  const std::string data = Pattern(kSmallPart + 3000, 7);
  auto path = dir_.WriteFile("big.bin", data);
  auto [ctx, cancel] = Context::WithCancel(Context());
  // Progress runs once part 1 is stored, so cancelling from the callback makes part 2 the one that
  // fails.
  auto first = upload::Run(ctx, [&](int64_t, int64_t, double) { cancel(); },
                           {MotoSession(), path.string(), "", false, 0, kSmallPart});
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Message(), HasSubstr("upload part 2: "));
  auto left = MotoClient().ListMultipartUploads(Context(), bucket_, "t/abc/big.bin");
  ASSERT_TRUE(left);
  // The second run can only continue what is still there, so without this one entry the rest of
  // the test would prove nothing about resuming.
  ASSERT_EQ(left->size(), 1u);

  std::vector<int64_t> done;
  auto second = upload::Run(Context(), [&](int64_t d, int64_t, double) { done.push_back(d); },
                            {MotoSession(), path.string(), "", false, 0, kSmallPart});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->bytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(second->checksum, "blake3:" + Blake3Hex(data));
  // Progress counts from the start of the file, not of the run: the part kept from the first run
  // is reported as 65,536 before the total of 68,536.
  EXPECT_THAT(done, ElementsAre(kSmallPart, static_cast<int64_t>(data.size())));
  // The interrupted upload was the one completed: none is left.
  left = MotoClient().ListMultipartUploads(Context(), bucket_, "t/abc/big.bin");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  auto stored = MotoClient().GetObjectBytes(Context(), bucket_, "t/abc/big.bin");
  ASSERT_TRUE(stored);
  // Compared as a bool, so a mismatch does not print two strings of 68,536 bytes.
  EXPECT_TRUE(*stored == data);
}

TEST_F(MotoUploadTest, RunManyUploadsClaimedFilesAndRefusesEscapes) {
  dir_.WriteFile("granted/a.txt", "alpha");
  dir_.WriteFile("granted/sub/b.txt", "beta!");
  dir_.WriteFile("outside/secret.txt", "secret");
  // The claimed name link/secret.txt looks harmless as text; only resolving the link shows that it
  // leaves the granted folder.
  std::filesystem::create_symlink(dir_.path() / "outside", dir_.path() / "granted/link");
  const std::string granted = (dir_.path() / "granted").string();

  std::vector<std::string> reported;
  auto on_file = [&](const std::string& name, int64_t bytes, const std::string&, int done, int total) -> Status {
    reported.push_back(fmt::format("{} {} {}/{}", name, bytes, done, total));
    return Ok();
  };
  // All three sizes match the disk, so the path alone can be the reason for the refusal.
  ManyOptions opts{MotoSession("p/"), granted, Files({{"a.txt", 5}, {"sub/b.txt", 5}, {"link/secret.txt", 6}})};
  ManyResult r = RunMany(Context(), on_file, opts);
  ASSERT_FALSE(r.status);
  // The message quotes resolved paths. The temporary folder may itself be reached through a
  // symlink, so the expected text has to be resolved as well.
  std::string real_root = std::filesystem::canonical(granted).string();
  std::string real_file = std::filesystem::canonical(dir_.path() / "outside/secret.txt").string();
  EXPECT_EQ(r.status.error().Message(),
            fmt::format("refusing upload: \"link/secret.txt\" resolves to \"{}\", outside the granted folder \"{}\"",
                        real_file, real_root));
  // Files are handled in claim order, and the two before the refused one stay uploaded and listed
  // in the result although the status is an error.
  ASSERT_EQ(r.completed.size(), 2u);
  EXPECT_EQ(r.completed[1].filename, "sub/b.txt");
  EXPECT_EQ(r.completed[1].size, 5);
  EXPECT_EQ(r.completed[1].checksum, "blake3:" + Blake3Hex("beta!"));
  // The total counts the whole claim, including the file that is refused, hence 2/3 at the last
  // report.
  EXPECT_THAT(reported, ElementsAre("a.txt 5 1/3", "sub/b.txt 5 2/3"));
  auto stored = MotoClient().GetObjectBytes(Context(), bucket_, "p/sub/b.txt");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "beta!");
  EXPECT_FALSE(MotoClient().HeadObject(Context(), bucket_, "p/link/secret.txt"));
}

// ---------------------------------------------------------------------------
// Against the fake store, which counts requests.

class FakeUploadTest : public ::testing::Test {
 protected:
  // Creating the bucket this way leaves the request log empty; the cases that expect no requests
  // at all depend on it.
  FakeUploadTest() { fake_.CreateBucket("bkt"); }
  api::UploadSession FakeSession() const {
    return Session(fake_.endpoint(), fake_.options().access_key, fake_.options().secret_key, "bkt", "t/");
  }
  storage::S3Client FakeClient() const {
    return Client(fake_.endpoint(), fake_.options().access_key, fake_.options().secret_key);
  }
  // An unfinished upload of `key` holding the given parts.
  std::string Unfinished(const std::string& key, const std::vector<std::string>& parts) {
    auto c = FakeClient();
    auto id = c.CreateMultipartUpload(Context(), "bkt", key);
    EXPECT_TRUE(id);
    // S3 numbers parts from 1, so parts[0] is sent as part 1.
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_TRUE(
          c.UploadPart(Context(), "bkt", key, *id, static_cast<int>(i + 1), http::BodySource::FromView(parts[i])));
    }
    // Drops the requests made here, so that a test counts only those of the upload it runs.
    fake_.ClearRequests();
    return *id;
  }

  tv::testing::AnyPartSize any_part_size_;  // parts of kSmallPart
  FakeS3 fake_;
  TempDir dir_;
};

TEST_F(FakeUploadTest, ResumeReusesMatchingPartsAndResendsChangedOnes) {
  // 131,082 bytes: two full parts and a third of 10 bytes.
  const std::string data = Pattern(2 * kSmallPart + 10, 3);
  auto path = dir_.WriteFile("f.bin", data);
  std::string changed = data.substr(kSmallPart, kSmallPart);
  // One flipped bit keeps the stored part at its full size, so only a comparison of content can
  // tell that it no longer matches the file.
  changed[100] ^= 1;
  Unfinished("t/f.bin", {data.substr(0, kSmallPart), changed});

  auto r = upload::Run(Context(), nullptr, {FakeSession(), path.string(), "", false, 0, kSmallPart});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->checksum, "blake3:" + Blake3Hex(data));
  auto reqs = fake_.Requests();
  // No new upload is created, which shows that the parts went into the unfinished one.
  EXPECT_EQ(Count(reqs, "CreateMultipartUpload"), 0);
  EXPECT_EQ(Count(reqs, "UploadPart"), 2);  // the changed part 2 and part 3
  auto stored = fake_.Object("bkt", "t/f.bin");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == data);
  EXPECT_TRUE(fake_.UploadIds().empty());
}

// The stored part holds the very bytes of the file, yet it is shorter than the default part size
// used here, so the run starts an upload of its own and completes that.
TEST_F(FakeUploadTest, UploadWithAShortPartIsNotContinued) {
  const std::string data = Pattern(1000);
  auto path = dir_.WriteFile("f.bin", data);
  std::string old = Unfinished("t/f.bin", {data});

  auto r = upload::Run(Context(), nullptr, {FakeSession(), path.string(), "", false, 0});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Count(fake_.Requests(), "CreateMultipartUpload"), 1);
  EXPECT_THAT(fake_.UploadIds(), ElementsAre(old));  // the old one is left alone
  EXPECT_EQ(*fake_.Object("bkt", "t/f.bin"), data);
}

// The size on disk is compared with the claim before the store is contacted, so a file that
// changed since then leaves no trace there.
TEST_F(FakeUploadTest, DeclaredSizeMismatchSendsNothing) {
  auto path = dir_.WriteFile("f.bin", "12345");
  auto r = upload::Run(Context(), nullptr, {FakeSession(), path.string(), "", true, 4});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            path.string() +
                " is 5 bytes on disk but the claim declared 4; the local file changed since the transfer was created");
  EXPECT_TRUE(fake_.Requests().empty());
}

// An upload that the store could not complete is refused before any request:
// a file beyond 10,000 parts of 64 MiB (sparse on disk), and parts below the
// store's smallest.
TEST_F(FakeUploadTest, UploadsBeyondTheStoresBoundsSendNothing) {
  // Unsets the variable, so that the store's default minimum of 5 MiB applies; under the fixture's
  // setting the 64 KiB parts of the second case would be accepted.
  tv::testing::ScopedEnv store_default(storage::kMinPartSizeEnv, std::nullopt);
  auto huge = dir_.path() / "huge.bin";
  dir_.WriteFile("huge.bin", "");
  // One byte more than 10,000 full parts, so the last byte needs part 10,001. The first case
  // declares this same size, which lets it pass the size comparison and reach the part count.
  std::filesystem::resize_file(huge, 10000 * kPartSize + 1);
  // Three full parts of 65,536 bytes: the first two are not the last one, so the minimum applies
  // to them.
  auto small = dir_.WriteFile("small.bin", Pattern(3 * kSmallPart));
  // Were an upload started, it would end here instead of sending 625 GiB.
  fake_.AddFault(tv::testing::FakeS3Fault::Refuse("CreateMultipartUpload", 500, "InternalError", "not here", 3));
  struct Case {
    Options options;
    std::string refusal;
  };
  const Case cases[] = {
      {{FakeSession(), huge.string(), "", true, 10000 * kPartSize + 1},
       huge.string() + " needs 10001 parts of 64 MiB, more than the 10000 parts of one upload"},
      {{FakeSession(), small.string(), "", false, 0, kSmallPart},
       small.string() + " would be sent in 3 parts of 65536 bytes, below the 5 MiB that the object store takes for "
                        "every part but the last"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.file_path);
    auto r = upload::Run(Context(), nullptr, c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.refusal);
    EXPECT_TRUE(fake_.Requests().empty());
  }

  // A claim with such a file sends none of its files, not even those before it.
  dir_.WriteFile("g/a", "a");
  // Only g/a exists on disk. The size declared for b is enough to refuse the claim, and this
  // happens before a, which is fine by itself, is sent.
  ManyResult many =
      RunMany(Context(), nullptr,
              {FakeSession(), (dir_.path() / "g").string(), Files({{"a", 1}, {"b", 10000 * kPartSize + 1}})});
  ASSERT_FALSE(many.status);
  EXPECT_EQ(many.status.error().Message(),
            "refusing upload: b needs 10001 parts of 64 MiB, more than the 10000 parts of one upload");
  EXPECT_TRUE(many.completed.empty());
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(FakeUploadTest, FailuresAbortTheUpload) {
  auto path = dir_.WriteFile("f.bin", Pattern(100));
  fake_.AddFault(tv::testing::FakeS3Fault::Refuse("UploadPart", 500, "InternalError", "boom"));
  auto r = upload::Run(Context(), nullptr, {FakeSession(), path.string(), "", false, 0});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("upload part 1: "));
  // The "upload part 1: " prefix wraps the store's error without hiding it, so callers can still
  // get at the S3Error inside.
  EXPECT_NE(As<storage::S3Error>(r.error()), nullptr);
  // The failed run cleans up after itself, unlike a cancelled one, whose abort does not get
  // through.
  EXPECT_EQ(Count(fake_.Requests(), "AbortMultipartUpload"), 1);
  EXPECT_TRUE(fake_.UploadIds().empty());

  auto missing = upload::Run(Context(), nullptr, {FakeSession(), (dir_.path() / "nope").string(), "", false, 0});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("open file: open "));
  // The wrapped error must still be recognised as a missing file.
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(FakeUploadTest, RunManyStopsAtUnsafeNamesAndCallbackErrors) {
  dir_.WriteFile("g/a", "a");
  dir_.WriteFile("g/b", "bb");
  dir_.WriteFile("g/c", "ccc");
  const std::string g = (dir_.path() / "g").string();
  // One name climbs out of the folder, the other has an empty path element. Names are checked as
  // each file's turn comes, so a is already complete by then; the part limits, in contrast, are
  // checked for the whole claim up front.
  for (const char* bad : {"../x", "a//b"}) {
    ManyResult r = RunMany(Context(), nullptr, {FakeSession(), g, Files({{"a", 1}, {bad, 1}})});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), fmt::format("refusing upload: unsafe filename \"{}\"", bad));
    EXPECT_EQ(r.completed.size(), 1u);
  }

  const Error stop("agent says stop");
  auto on_file = [&](const std::string&, int64_t, const std::string&, int done, int) -> Status {
    // The callback runs after its file is stored, so an error at the second file still leaves two
    // completed, and c is never started.
    if (done == 2) return Fail(stop);
    return Ok();
  };
  fake_.ClearRequests();
  ManyResult r = RunMany(Context(), on_file, {FakeSession(), g, Files({{"a", 1}, {"b", 2}, {"c", 3}})});
  ASSERT_FALSE(r.status);
  // A callback error is handed back as it is, while the failure of a file gets the prefix "upload
  // c: ", as below.
  EXPECT_TRUE(r.status.error() == stop);  // unchanged
  EXPECT_EQ(r.completed.size(), 2u);
  EXPECT_EQ(Count(fake_.Requests(), "CreateMultipartUpload"), 2);

  ManyResult wrong = RunMany(Context(), nullptr, {FakeSession(), g, Files({{"c", 4}})});
  ASSERT_FALSE(wrong.status);
  EXPECT_THAT(wrong.status.error().Message(), HasSubstr("upload c: "));
  EXPECT_THAT(wrong.status.error().Message(), HasSubstr("is 3 bytes on disk but the claim declared 4"));
}

// A FIFO that a claim names in the granted folder is not opened for
// reading, which would wait for a writer for ever: the file fails.
TEST_F(FakeUploadTest, RunManyDoesNotWaitOnAFifo) {
  const std::filesystem::path g = std::filesystem::canonical(dir_.path());
  const std::filesystem::path fifo = g / "p";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on a thread of its own, so the wait below can time out instead of hanging the whole test
  // run.
  auto done = std::async(std::launch::async, [&] {
    return RunMany(Context(), nullptr, {FakeSession(), g.string(), Files({{"p", 0}})});
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Let the blocked open return so that the test can end.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the open for writing does not block either; if nobody has the FIFO open for
    // reading it fails and fd is negative.
    if (fd >= 0) ::close(fd);
    // The task refers to locals of this test, so it has to finish before they go away.
    done.wait();
    FAIL() << "the upload waited on the FIFO";
  }
  ManyResult r = done.get();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "upload p: open file: " + fifo.string() + " is not a regular file");
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace tv::upload
