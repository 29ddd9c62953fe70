/*
 * Covers the two steps that follow parsing: Recover, which verifies a record and opens its frames,
 * and ExtractTar, which writes a recovered tar to disk. Recover judges the signature first, then
 * the digest over stub and body, then the frames and the metadata, and each stage has its own kind
 * of error. To reach the later stages a case must have TwmSealer seal the bad content, because a
 * change made after sealing already fails the digest. ExtractTar works in two passes, checking the
 * whole archive and the target before it writes, so most refusals leave the disk as it was.
 */
#include "watermark/twm_recover.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/text.h"
#include "support/temp_env.h"
#include "support/twm_sealer.h"
#include "watermark/twm_container.h"

namespace tv::watermark {
namespace {

namespace fs = std::filesystem;
using testing::BuildTar;
using testing::TarMember;
using testing::TempDir;
using testing::TwmSealer;

std::string RecoverError(const TwmSealer& sealer) {
  auto r = Recover(sealer.Seal(), sealer.Registry());
  return r ? "" : r.error().Message();
}

// The text that wraps a detail for ErrUnrecoverable. Frame lengths outside the allowed range are
// reported without it, so those cases give the bare message.
std::string Unrecoverable(const std::string& detail) {
  return "watermark is unrecoverable: modified or corrupted: " + detail;
}

// A four-byte length, lowest byte first, and then zeros. The two arguments are separate so that a
// frame can promise more than it holds: Frame(40, 39) is one byte short.
std::string Frame(uint32_t len, size_t bytes) {
  std::string f;
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(len >> (8 * i)));
  return f + std::string(bytes, '\0');
}

// A file that cannot be opened reads as an empty string, so the tests compare with contents that
// are not empty.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Uses lstat, so a symlink would show its own mode and not that of its target. A missing path
// gives 0, which matches none of the expected modes.
unsigned Mode(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(TwmRecover, RecoversTheIssuedRecord) {
  TwmSealer sealer;
  auto r = Recover(sealer.Seal(), sealer.Registry());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->payload, sealer.payload);
  ASSERT_TRUE(r->meta.is_object());
  EXPECT_EQ(r->meta.Find("note")->as_string(), "a<b & c>d");
  EXPECT_EQ(r->header.Find("record_id")->as_string(), sealer.record_id);

  TwmSealer empty;
  // An empty payload is legal: recovery succeeds and returns no bytes.
  empty.payload_kind = "raw";
  empty.payload.clear();
  empty.meta = R"( { "z" : 1 , "a" : [ 2.50 ] } )";  // not canonical, any order
  auto e = Recover(empty.Seal(), empty.Registry());
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_TRUE(e->payload.empty());
  // The number keeps its written form; as a double it would lose the last zero of 2.50.
  EXPECT_EQ(e->meta.Find("a")->as_list()[0].number_text(), "2.50");
}

TEST(TwmRecover, AnyChangeToStubOrBodyBreaksTheSeal) {
  TwmSealer sealer;
  const std::string record = sealer.Seal();
  const size_t stub_at = testing::TwmStubOffset(record);
  // The first and last byte of the stub, the first byte of the body, one a little further in and
  // the very last. The body starts with a frame length, so a digest error there shows that the
  // digest is checked before any length is read.
  for (size_t pos : {stub_at, stub_at + 31, stub_at + 32, stub_at + 40, record.size() - 1}) {
    std::string bad = record;
    bad[pos] ^= 0x01;
    auto r = Recover(bad, sealer.Registry());
    ASSERT_FALSE(r) << pos;
    EXPECT_TRUE(Is(r.error(), ErrUnrecoverable())) << pos;
    EXPECT_EQ(r.error().Message(), Unrecoverable("sealed body does not match the signed digest")) << pos;
  }
  auto truncated = Recover(record.substr(0, record.size() - 1), sealer.Registry());
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Message(), Unrecoverable("sealed body does not match the signed digest"));
  // These positions are all in the header, past the ten-byte preamble. Depending on the byte hit,
  // the result is a parse error or a forged signature, but never an unrecoverable body.
  for (size_t pos : {size_t{12}, stub_at / 2, stub_at - 2}) {
    std::string bad = record;
    bad[pos] ^= 0x01;
    auto r = Recover(bad, sealer.Registry());
    ASSERT_FALSE(r) << pos;
    EXPECT_FALSE(Is(r.error(), ErrUnrecoverable())) << pos << ": " << r.error().Message();
  }
}

TEST(TwmRecover, HeaderChangedAfterSigningOrUnknownKeyIsForged) {
  TwmSealer changed;
  changed.edit_after_signing = [](JsonValue& h) {
    // The new mark still meets the header's format rules, so parsing succeeds and it is the
    // signature that gives the change away.
    h.as_object()["mark"] = JsonValue("QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB");
  };
  auto r = Recover(changed.Seal(), changed.Registry());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrForged());

  TwmSealer sealer;
  r = Recover(sealer.Seal(), envelope::SigningKeyRegistry());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrForged()));
  EXPECT_FALSE(Is(r.error(), ErrUnrecoverable()));
}

struct BodyCase {
  const char* what;
  // Gets the whole sealer, so a case can replace the metadata or install a hook on the frames.
  std::function<void(TwmSealer&)> setup;
  std::string error;
};

TEST(TwmRecover, IssuedBodiesThatDoNotHold) {
  // Frame 0 holds the metadata and the payload follows from frame 1. The hooks run before the body
  // is sealed, so digest and signature hold and the frame checks are reached. Swapped frames fail
  // at frame 1 because a frame is bound to its index. The overlong metadata frame has 4194321
  // bytes: the limit of 4194304, the 16-byte tag and one more.
  const std::vector<BodyCase> cases = {
      {"empty body", [](TwmSealer& s) { s.edit_frames = [](auto& f) { f.clear(); }; },
       Unrecoverable("missing metadata frame")},
      {"metadata frame holds only its tag",
       [](TwmSealer& s) { s.edit_frames = [&s](auto& f) { f[0] = s.Frame(0, ""); }; },
       Unrecoverable("missing metadata frame")},
      {"one frame too many",
       [](TwmSealer& s) { s.edit_frames = [&s](auto& f) { f.push_back(s.Frame(f.size(), "extra")); }; },
       Unrecoverable("signed sizes do not match the body")},
      {"frames swapped", [](TwmSealer& s) { s.edit_frames = [](auto& f) { std::swap(f[1], f[2]); }; },
       Unrecoverable("frame 1 authentication failed")},
      {"truncated length", [](TwmSealer& s) { s.edit_frames = [](auto& f) { f.push_back("\x10\0"); }; },
       Unrecoverable("truncated frame length")},
      {"truncated ciphertext", [](TwmSealer& s) { s.edit_frames = [](auto& f) { f.push_back(Frame(40, 39)); }; },
       Unrecoverable("truncated frame ciphertext")},
      {"metadata frame too long", [](TwmSealer& s) { s.edit_frames = [](auto& f) { f[0] = Frame(4194321, 4194321); }; },
       "TWM1 frame ciphertext length is out of range"},
      {"frame shorter than a tag", [](TwmSealer& s) { s.edit_frames = [](auto& f) { f.push_back(Frame(15, 15)); }; },
       "TWM1 frame ciphertext length is out of range"},
      {"metadata list", [](TwmSealer& s) { s.meta = "[1]"; }, Unrecoverable("metadata is not a JSON object")},
      {"metadata null", [](TwmSealer& s) { s.meta = "null"; }, Unrecoverable("metadata is not a JSON object")},
      {"metadata duplicate key", [](TwmSealer& s) { s.meta = R"({"a":1,"a":2})"; },
       Unrecoverable("metadata is not valid JSON")},
      {"metadata not UTF-8", [](TwmSealer& s) { s.meta = "{\"a\":\"\xff\"}"; },
       Unrecoverable("metadata is not valid UTF-8")},
  };
  for (const BodyCase& c : cases) {
    // Some hooks keep a reference to this sealer, so it has to live until RecoverError has sealed
    // the record.
    TwmSealer sealer;
    c.setup(sealer);
    const std::string err = RecoverError(sealer);
    EXPECT_EQ(err, c.error) << c.what;
  }
}

TEST(TwmRecover, PayloadFrameLimitIsChunkSizePlusTag) {
  TwmSealer fits;
  fits.payload_kind = "raw";
  fits.chunk_size = 1024;
  fits.payload = std::string(1024, 'p');  // one frame of 1,040 bytes
  EXPECT_EQ(RecoverError(fits), "");

  TwmSealer over = fits;
  // One byte above 1,024 + 16. These zeros could not be authenticated either, so the length error
  // shows that the size is checked before decryption.
  over.edit_frames = [](auto& f) { f[1] = Frame(1041, 1041); };
  EXPECT_EQ(RecoverError(over), "TWM1 frame ciphertext length is out of range");
}

TEST(TwmExtract, WritesMembersPrivately) {
  TempDir tmp;
  // Neither directory exists yet; extraction has to create both.
  const fs::path out = tmp.path() / "new" / "out";
  TwmSealer sealer;
  ASSERT_TRUE(ExtractTar(sealer.payload, out));
  EXPECT_EQ(ReadAll(out / "report/summary.txt"), "all figures final\n");
  EXPECT_EQ(ReadAll(out / "report/data/values.csv"), std::string(150, 'v'));
  // Only the owner gets access to what is written, files and directories alike.
  EXPECT_EQ(Mode(out / "report/summary.txt"), 0600u);
  EXPECT_EQ(Mode(out / "report/data"), 0700u);

  // A second extraction refuses before writing anything.
  auto again = ExtractTar(sealer.payload, out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "refusing to overwrite existing path " + Quote((out / "report/summary.txt").string()));
}

TEST(TwmExtract, ExistingDirectoriesAndGlobalHeaders) {
  TempDir tmp;
  // A directory member may meet a directory that is already there, whereas an existing file would
  // be refused.
  fs::create_directories(tmp.path() / "report");
  // Type 'g' is a pax global header, which describes the archive and is not a file, so it must
  // leave nothing on disk, however often it occurs. Type '\0' is the old mark for a regular file
  // and is extracted like '0'.
  const std::string tar = BuildTar({{.name = "global", .type = 'g', .data = "9 a=bcd\n"},
                                    {.name = "report/", .type = '5'},
                                    {.name = "global2", .type = 'g', .data = "9 a=bcd\n"},
                                    {.name = "report/new.txt", .data = "n"},
                                    {.name = "old-style", .type = '\0', .data = "o"}});
  ASSERT_TRUE(ExtractTar(tar, tmp.path()));
  EXPECT_EQ(ReadAll(tmp.path() / "report/new.txt"), "n");
  EXPECT_EQ(ReadAll(tmp.path() / "old-style"), "o");
  EXPECT_FALSE(fs::exists(tmp.path() / "global"));
}

TEST(TwmExtract, HostileArchivesWriteNothing) {
  struct Case {
    const char* what;
    std::vector<TarMember> members;
    std::string error;
  };
  // Each archive starts with a good a.txt, so writing member by member would leave that file
  // behind. Names are compared after normalising, which makes "d//b" a duplicate of "d/b". The
  // last case declares 1 << 20 bytes in its header but carries one.
  const std::vector<Case> cases = {
      {"symlink",
       {{.name = "a.txt", .data = "a"}, {.name = "link", .type = '2', .linkname = "/etc"}},
       "unsupported member type '2' in recovered tar: \"link\""},
      {"hard link",
       {{.name = "a.txt", .data = "a"}, {.name = "h", .type = '1', .linkname = "a.txt"}},
       "unsupported member type '1' in recovered tar: \"h\""},
      {"fifo",
       {{.name = "a.txt", .data = "a"}, {.name = "p", .type = '6'}},
       "unsupported member type '6' in recovered tar: \"p\""},
      {"parent",
       {{.name = "a.txt", .data = "a"}, {.name = "../x", .data = "x"}},
       "unsafe path in recovered tar: \"../x\""},
      {"absolute",
       {{.name = "a.txt", .data = "a"}, {.name = "/etc/x", .data = "x"}},
       "unsafe path in recovered tar: \"/etc/x\""},
      {"duplicate",
       {{.name = "a.txt", .data = "a"}, {.name = "d/b", .data = "1"}, {.name = "d//b", .data = "2"}},
       "duplicate member in recovered tar: \"d/b\""},
      {"implausible size",
       {{.name = "a.txt", .data = "a"}, {.name = "big", .data = "b", .header_size = 1 << 20}},
       "implausible size 1048576 for recovered tar member \"big\""},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path out = tmp.path() / "out";
    auto st = ExtractTar(BuildTar(c.members), out);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.error) << c.what;
    // Not even the target directory may have been created.
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
}

TEST(TwmExtract, RefusesWhatIsOnDisk) {
  TempDir tmp;
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out / "real");
  // The link leads to the parent of the target, so following it for via/evil.txt would write
  // outside out. The second case shows that a directory member is refused there too, although the
  // link does point to a directory.
  fs::create_symlink(tmp.path(), out / "via");
  std::ofstream(out / "file") << "x";
  const std::string first = "first.txt";
  struct Case {
    std::string member;
    bool dir;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"via/evil.txt", false, "refusing to extract through the existing symlink " + Quote((out / "via").string())},
      {"via", true, "refusing to extract through the existing symlink " + Quote((out / "via").string())},
      {"file/below.txt", false,
       "recovered tar member \"file/below.txt\" is nested under the existing file " + Quote((out / "file").string())},
      {"real", false, "refusing to overwrite existing path " + Quote((out / "real").string())},
  };
  for (const Case& c : cases) {
    std::vector<TarMember> members = {{.name = first, .data = "1"}};
    members.push_back(c.dir ? TarMember{.name = c.member + "/", .type = '5'}
                            : TarMember{.name = c.member, .data = "e"});
    auto st = ExtractTar(BuildTar(members), out);
    ASSERT_FALSE(st) << c.member;
    EXPECT_EQ(st.error().Message(), c.error) << c.member;
    // The good first member is missing as well, so the conflict was found before the first write.
    EXPECT_FALSE(fs::exists(out / first)) << c.member;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "evil.txt"));
  // The target that was refused four times accepts a directory member for real/ and a new file in
  // it, so its state alone is no obstacle.
  EXPECT_TRUE(ExtractTar(BuildTar({{.name = "real/", .type = '5'}, {.name = "real/in.txt", .data = "i"}}), out));
}

// The names differ and the target is empty, so the first pass finds neither a duplicate nor a
// conflict on disk. The second pass writes a as a file and then cannot create a/b below it. Here
// the refusal does leave something behind: a keeps its content.
TEST(TwmExtract, LaterMemberCollidingWithAnEarlierOneFailsInTheSecondPass) {
  TempDir tmp;
  auto st = ExtractTar(BuildTar({{.name = "a", .data = "1"}, {.name = "a/b", .data = "2"}}), tmp.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadAll(tmp.path() / "a"), "1");
}

}  // namespace
}  // namespace tv::watermark
