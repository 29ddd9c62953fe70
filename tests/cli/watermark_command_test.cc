/*
 * Runs the watermark subcommands info, verify and recover on records sealed within each test,
 * first in process and then through the built binary. In process, Execute collects the output and
 * the returned status, and KeysOf supplies the signing keys, so no platform is needed. A TwmSealer
 * makes the input: a test changes its fields first and then calls Seal, and a record counts as
 * genuine when its signer is in the registry the command is given. The binary cannot be handed
 * such a key source, so its tests write a key cache file for kServer and pass that server and the
 * cache on the command line.
 */
#include "cli/watermark_command.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/encoding.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "support/run_process.h"
#include "support/temp_env.h"
#include "support/twm_sealer.h"
#include "watermark/twm_container.h"
#include "watermark/twm_recover.h"

namespace tv::cli {
namespace {

namespace fs = std::filesystem;
using testing::BuildTar;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TwmSealer;

// Equals the issuer address that a default TwmSealer puts in its header, as the info test shows,
// so verify has no mismatch to note. The key cache of the binary tests is written for the same
// address.
constexpr const char* kServer = "https://platform.example";

// Standard output and error of one in-process run.
struct Captured {
  Status status;
  std::string out;
  std::string err;
};

// Calls the command with two memory streams in place of standard output and error. The returned
// status is kept beside the text because the command hands its error back and does not print it;
// the "error: " line appears in the binary tests alone.
Captured Execute(const std::vector<std::string>& args, const SigningKeySource& keys) {
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  FILE* out = open_memstream(&out_buf, &out_len);
  FILE* err = open_memstream(&err_buf, &err_len);
  Captured c{executeWatermarkCommand(Context::Background(), args, out, err, keys), "", ""};
  // The buffer and length of a memory stream are sure to be up to date only after a flush or
  // close, so both streams are closed before the text is copied.
  std::fclose(out);
  std::fclose(err);
  c.out.assign(out_buf, out_len);
  c.err.assign(err_buf, err_len);
  // The streams' buffers are allocated with malloc and belong to the caller once the streams are
  // closed.
  std::free(out_buf);
  std::free(err_buf);
  return c;
}

// The lambda holds its own copy of the registry, so it stays valid if the sealer changes or goes
// away. It gives the same keys for any server and cache path, which means a test makes an unknown
// signer by sealing with another key, not by naming another server.
SigningKeySource KeysOf(const TwmSealer& sealer) {
  return [registry = sealer.Registry()](const Context&, const std::string&, const fs::path&) {
    return Result<envelope::SigningKeyRegistry>(registry);
  };
}

// Returns the path as a string, ready to be put in an argument list. Using a name again replaces
// the earlier content, which the verdict cases rely on.
std::string Write(const TempDir& tmp, const std::string& name, const std::string& bytes) {
  return tmp.WriteFile(name, bytes).string();
}

// Help that was asked for counts as success, while a missing or unknown subcommand is an error.
// The stream differs too: the group's own help goes to standard output, but the usage shown for a
// missing subcommand and the flag help of verify go to standard error.
TEST(WatermarkCommand, GroupDispatch) {
  TwmSealer sealer;
  auto none = Execute({}, KeysOf(sealer));
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().Message(), "watermark subcommand is required");
  EXPECT_THAT(none.err, StartsWith("Usage: tolvenar watermark <subcommand> [flags]\n\nSubcommands:\n"));
  EXPECT_THAT(none.err, HasSubstr("\nRecovery is keyless: any modification makes the record unrecoverable.\n"));

  auto help = Execute({"help"}, KeysOf(sealer));
  EXPECT_TRUE(help.status);
  EXPECT_THAT(help.out, HasSubstr("  verify    Full offline check"));

  auto unknown = Execute({"peel"}, KeysOf(sealer));
  ASSERT_FALSE(unknown.status);
  EXPECT_EQ(unknown.status.error().Message(), "unknown watermark subcommand \"peel\"");

  auto flag_help = Execute({"verify", "--help"}, KeysOf(sealer));
  EXPECT_TRUE(flag_help.status);
  EXPECT_THAT(flag_help.err, HasSubstr("Backend base URL used to refresh signing keys"));

  auto commands = Execute({"commands"}, KeysOf(sealer));
  EXPECT_TRUE(commands.status);
  EXPECT_THAT(commands.out, HasSubstr("Subcommands of 'tolvenar watermark'"));
}

TEST(WatermarkCommand, FileArgumentAndKeysComeFirst) {
  TwmSealer sealer;
  TempDir tmp;
  const std::string file = Write(tmp, "a.twm", sealer.Seal());
  // The file may stand before or after the flags, so both orders must give the same verdict.
  EXPECT_EQ(Execute({"verify", file, "--server", kServer}, KeysOf(sealer)).out, "OK\n");
  EXPECT_EQ(Execute({"verify", "--server", kServer, file}, KeysOf(sealer)).out, "OK\n");
  auto surplus = Execute({"verify", file, "other.twm"}, KeysOf(sealer));
  EXPECT_EQ(surplus.status.error().Message(), "only one watermark file may be provided");
  auto missing = Execute({"verify", "--server", kServer}, KeysOf(sealer));
  EXPECT_EQ(missing.status.error().Message(), "exactly one .twm file is required");

  // This key source fails and notes the server it was asked for, which shows that --server reaches
  // it unchanged.
  std::string asked_server;
  SigningKeySource failing = [&](const Context&, const std::string& server, const fs::path&) {
    asked_server = server;
    return Result<envelope::SigningKeyRegistry>(Fail("fetch TENV signing keys: refused"));
  };
  // The file does not exist either, yet the error is the one about the keys: they are fetched
  // before the file is opened.
  auto no_keys = Execute({"info", (tmp.path() / "absent.twm").string(), "--server", "https://x.example"}, failing);
  EXPECT_EQ(no_keys.status.error().Message(), "fetch TENV signing keys: refused");
  EXPECT_EQ(asked_server, "https://x.example");
}

TEST(WatermarkCommand, ReadingTheFile) {
  TempDir tmp;
  auto dir = readWatermarkFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "watermark path " + Quote(tmp.path().string()) + " is not a regular file");

  const fs::path fifo = tmp.path() / "pipe.twm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = readWatermarkFile(fifo);  // refused without blocking on the open
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().Message(), "watermark path " + Quote(fifo.string()) + " is not a regular file");

  auto absent = readWatermarkFile(tmp.path() / "absent.twm");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().Message(), StartsWith("open watermark: "));

  // Sparse files: the limit is inclusive.
  const fs::path at_limit = tmp.path() / "limit.twm";
  std::ofstream(at_limit).close();
  // One byte above the limit: 4,294,967,296 + 1 gives the 4,294,967,297 in the message. Just this
  // size is tried, as a file at the limit itself would have to be read in full.
  fs::resize_file(at_limit, static_cast<uintmax_t>(kWatermarkReaderLimit) + 1);
  auto over = readWatermarkFile(at_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "watermark file is 4294967297 bytes, above the 4294967296-byte reader limit");
}

TEST(WatermarkCommand, InfoPrintsTheSignedHeader) {
  TwmSealer sealer;
  // The sealer starts with one asset id, so this second one makes the asset_count of 2 expected
  // below.
  sealer.asset_ids.push_back("b1b2c3d4-e5f6-4789-8abc-def012345678");
  TempDir tmp;
  std::string record = sealer.Seal();
  // The signature still holds because it covers the header, and the header carries a digest of the
  // body. Only a command that looks at the body can notice this change, so signature_valid stays
  // true.
  record.back() ^= 1;  // a damaged body: info does not decrypt
  const std::string file = Write(tmp, "a.twm", record);
  auto info = Execute({"info", file, "--server", kServer}, KeysOf(sealer));
  ASSERT_TRUE(info.status) << info.status.error().Message();
  const std::string id = sealer.record_id;
  EXPECT_THAT(info.out, StartsWith("{\n  \"content\": {\n    \"asset_count\": 2,\n    \"asset_ids\": [\n      \""));
  EXPECT_THAT(info.out, HasSubstr("  \"issuer\": {\n    \"base_url\": \"https://platform.example\",\n"));
  EXPECT_THAT(info.out, HasSubstr("  \"record_id\": \"" + id + "\",\n  \"signature\": {\n    \"alg\": \"Ed25519\""));
  EXPECT_THAT(info.out, HasSubstr("\n  \"signature_valid\": true\n}\n"));
  // The header's crypto section is left out of what info prints.
  EXPECT_EQ(info.out.find("\"crypto\""), std::string::npos);
}

TEST(WatermarkCommand, VerifyVerdicts) {
  TwmSealer sealer;
  TempDir tmp;
  const std::string good = sealer.Seal();
  std::string tampered = good;
  // Flips one bit in the last byte, the smallest change that can be made to the sealed body.
  tampered.back() ^= 1;
  TwmSealer respelled;
  // Adds a space after the first colon of the header. The JSON value is the same but the bytes are
  // not the canonical ones, and that alone must be refused.
  respelled.edit_header_bytes = [](std::string& h) { h.replace(h.find("\":"), 2, "\": "); };
  // Signed with a key that the registry of the default sealer does not hold. The other issuer
  // address plays no part in the verdict; it is there for the note tested after the loop.
  TwmSealer foreign;
  foreign.base_url = "https://other.example";
  foreign.signer = testing::TestSigningKey(3);
  std::string v2 = good;
  // The four bytes of magic take up offsets 0 to 3, so offset 4 is the format version.
  v2[4] = 2;

  struct Case {
    std::string what;
    std::string bytes;
    std::string out;
    std::string error;  // "" for success
  };
  // A word is printed just for input that could be judged as a record. The last three cases are
  // not readable as version 1, so they give an error with empty output, not a TAMPERED that would
  // suggest a record had been altered.
  const std::vector<Case> cases = {
      {"intact", good, "OK\n", ""},
      {"body changed", tampered, "TAMPERED\n",
       "watermark is unrecoverable: modified or corrupted: sealed body does not match the signed digest"},
      {"respelled header", respelled.Seal(), "TAMPERED\n", "TWM1 header bytes are not canonical JSON"},
      {"unknown signer", foreign.Seal(), "FORGED\n", "watermark signature verification failed"},
      {"other magic", "TENV" + good.substr(4), "", "invalid TWM1 magic"},
      {"five bytes", "TWM1\x01", "", "truncated TWM1 preamble"},
      {"version 2", v2, "", "unsupported TWM1 format version 2"},
  };
  for (const Case& c : cases) {
    auto r = Execute({"verify", Write(tmp, "v.twm", c.bytes), "--server", kServer}, KeysOf(sealer));
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.status ? "" : r.status.error().Message(), c.error) << c.what;
  }
  // A wrong --server looks the same as a forgery, since the keys belong to another issuer. The
  // note names both addresses so that the user can try again before drawing that conclusion.
  auto forged = Execute({"verify", Write(tmp, "f.twm", foreign.Seal()), "--server", kServer}, KeysOf(sealer));
  EXPECT_EQ(forged.err,
            "note: this container declares issuer \"https://other.example\" but signing keys were resolved for "
            "\"https://platform.example\". If https://other.example is the issuing Console, re-run with --server "
            "https://other.example before treating this as a forgery.\n");
  // The same issuer in another letter case and with a slash at the end: the addresses are compared
  // by meaning, so there is no note although the keys still do not match.
  EXPECT_EQ(
      Execute({"verify", Write(tmp, "f.twm", foreign.Seal()), "--server", "HTTPS://OTHER.example/"}, KeysOf(sealer))
          .err,
      "");
}

TEST(WatermarkCommand, RecoverTarAndRaw) {
  TwmSealer sealer;
  TempDir tmp;
  const std::string file = Write(tmp, "r.twm", sealer.Seal());
  const fs::path out = tmp.path() / "out";
  // The payload is a tar archive, so the output path becomes a directory with the archive's
  // content below it.
  auto r = Execute({"recover", file, "-o", out.string()}, KeysOf(sealer));
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.out, fmt::format("recovered {} bytes to {}\n{{\n  \"filename\": \"report.tar\",\n  \"note\": "
                               "\"a\\u003cb \\u0026 c\\u003ed\"\n}}\n",
                               sealer.payload.size(), out.string()));
  EXPECT_TRUE(fs::is_regular_file(out / "report/summary.txt"));

  // A second run finds the output of the first and must leave it alone, as recover does not
  // replace existing files.
  auto again = Execute({"recover", file, "-o", out.string()}, KeysOf(sealer));
  ASSERT_FALSE(again.status);
  EXPECT_THAT(again.status.error().Message(), StartsWith("refusing to overwrite existing path "));

  TwmSealer raw;
  raw.payload_kind = "raw";
  raw.payload = "raw bytes";
  const std::string raw_file = Write(tmp, "x.twm", raw.Seal());
  // The slash at the end marks a directory, which does not exist yet and has to be made. The file
  // in it is named after the record, x.twm plus .payload, although the default metadata names
  // report.tar.
  auto written = Execute({"recover", "-o", (tmp.path() / "rawout/").string(), raw_file}, KeysOf(raw));
  ASSERT_TRUE(written.status) << written.status.error().Message();
  const fs::path target = tmp.path() / "rawout" / "x.twm.payload";
  EXPECT_THAT(written.out, StartsWith("recovered 9 bytes to " + target.string() + "\n"));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Recovered content may be read and written by its owner alone, so no permission bit for group
  // or others may be set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without the slash the path still counts as a directory, because it exists by now. The target
  // is the same file as before, so the run is refused.
  auto twice = Execute({"recover", "-o", (tmp.path() / "rawout").string(), raw_file}, KeysOf(raw));
  EXPECT_FALSE(twice.status);

  TwmSealer foreign;
  foreign.signer = testing::TestSigningKey(3);
  auto forged =
      Execute({"recover", Write(tmp, "f.twm", foreign.Seal()), "-o", (tmp.path() / "f").string()}, KeysOf(sealer));
  ASSERT_FALSE(forged.status);
  EXPECT_EQ(forged.status.error().Message(), "unrecoverable: watermark signature verification failed");
  // The wrapped error can still be recognised as a forgery by Is, so callers need not search the
  // message text.
  EXPECT_TRUE(Is(forged.status.error(), watermark::ErrForged()));
  // The signature is checked before anything is created, so a forged record leaves no output
  // directory behind.
  EXPECT_FALSE(fs::exists(tmp.path() / "f"));
}

TEST(WatermarkCommand, MetadataAsIssuedMayHoldEscapesThatNameNoCharacter) {
  TwmSealer sealer;
  sealer.payload_kind = "raw";
  sealer.payload = "p";
  sealer.meta = R"({"note":"a\ud800b"})";
  TempDir tmp;
  const std::string file = Write(tmp, "m.twm", sealer.Seal());
  auto verified = Execute({"verify", file, "--server", kServer}, KeysOf(sealer));
  EXPECT_EQ(verified.out, "OK\n");
  EXPECT_TRUE(verified.status) << verified.status.error().Message();
  auto r = Execute({"recover", file, "-o", tmp.path().string()}, KeysOf(sealer));
  ASSERT_TRUE(r.status) << r.status.error().Message();
  // The lone half is printed as U+FFFD, the bytes EF BF BD. The literal is split before the b
  // because a hex escape takes in every hex digit after it, and b is one.
  EXPECT_THAT(r.out, HasSubstr("\n{\n  \"note\": \"a\xef\xbf\xbd" "b\"\n}\n"));
}

TEST(WatermarkCommand, RecoverIntoALinkToADirectory) {
  TwmSealer sealer;
  TempDir tmp;
  const std::string file = Write(tmp, "r.twm", sealer.Seal());
  fs::create_directory(tmp.path() / "real");
  // The target is relative, so it is resolved from the directory that holds the link and leads to
  // the "real" directory made just above.
  fs::create_directory_symlink("real", tmp.path() / "link");
  // The user named this link as the output directory, so following it is what was asked for.
  auto r = Execute({"recover", file, "-o", (tmp.path() / "link").string()}, KeysOf(sealer));
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "real/report/summary.txt"));

  // A link below the output directory is still refused.
  TempDir other;
  fs::create_directory(other.path() / "elsewhere");
  fs::create_directory(other.path() / "out");
  // The archive holds report/summary.txt, so this link sits exactly where extraction would step
  // into a directory, and it leads out of the output directory.
  fs::create_directory_symlink(other.path() / "elsewhere", other.path() / "out/report");
  auto below = Execute({"recover", file, "-o", (other.path() / "out").string()}, KeysOf(sealer));
  ASSERT_FALSE(below.status);
  EXPECT_THAT(below.status.error().Message(), StartsWith("refusing to extract through the existing symlink "));
  // Refusing is not enough on its own: nothing may have been written through the link before the
  // error.
  EXPECT_TRUE(fs::is_empty(other.path() / "elsewhere"));
}

// ---- the real binary

class WatermarkBinaryTest : public ::testing::Test {
 protected:
  // A key cache fetched now for kServer holding the sealer's key.
  void SetUp() override {
    // Its key is the one every default TwmSealer signs with, so the tests below can seal with a
    // sealer of their own and still match this cache.
    TwmSealer sealer;
    // The cache carries the current time and kServer as its origin, so that the binary takes the
    // keys from it and needs no network. The doubled braces are fmt's way to write one brace.
    const std::string cache = fmt::format(
        R"({{"fetched_at":"{}","server_url":"{}","keys":[{{"key_id":7,"alg":"Ed25519","public_key_b64":"{}","status":"active"}}]}})",
        FormatRFC3339(Time::Now()), kServer,
        Base64Encode(std::string(sealer.signer.public_key().begin(), sealer.signer.public_key().end())));
    cache_ = tmp_.WriteFile("keys.json", cache).string();
  }

  // Builds the command line around the subcommand, which must be the first element of args:
  // {"verify", f} becomes watermark verify --server <kServer> --key-cache <cache_> f.
  testing::RunResult Run(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), {"watermark"});
    args.insert(args.begin() + 2, {"--server", kServer, "--key-cache", cache_});
    std::vector<std::string> argv = {TV_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!cwd.empty()) {
      // A working directory is set by way of a shell. The exec replaces the shell with the binary,
      // so the exit code is the binary's own. Arguments are put in single quotes and may not hold
      // one themselves; cwd is not quoted, so it must be a plain path.
      std::string line = "cd " + cwd + " && exec";
      for (const std::string& a : argv) line += " '" + a + "'";
      argv = {"/bin/sh", "-c", line};
    }
    testing::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    options.env["TOLVENAR_SERVER"] = std::nullopt;
    auto r = testing::RunProcess(argv, options);
    EXPECT_TRUE(r.has_value());
    // The check above does not stop the test, so a process that could not be run gives an empty
    // result for the caller to compare.
    return r ? *r : testing::RunResult{};
  }

  TempDir tmp_;
  std::string cache_;
};

TEST_F(WatermarkBinaryTest, ExitCodes) {
  TwmSealer sealer;
  const std::string good = Write(tmp_, "good.twm", sealer.Seal());
  std::string bad = sealer.Seal();
  bad.back() ^= 1;
  const std::string tampered = Write(tmp_, "bad.twm", bad);
  TwmSealer foreign;
  // The cache holds only the default sealer's key, so this signature is valid for nobody the
  // binary knows.
  foreign.signer = testing::TestSigningKey(4);
  const std::string forged = Write(tmp_, "forged.twm", foreign.Seal());

  auto ok = Run({"verify", good});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "OK\n");
  auto t = Run({"verify", tampered});
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_EQ(t.out, "TAMPERED\n");
  // The binary prints the returned error after "error: ", while the verdict word goes to standard
  // output, where a script can read it by itself.
  EXPECT_THAT(t.err, HasSubstr("error: watermark is unrecoverable: modified or corrupted: sealed body"));
  auto f = Run({"verify", forged});
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_EQ(f.out, "FORGED\n");
  auto info = Run({"info", good});
  EXPECT_EQ(info.exit_code, 0);
  EXPECT_THAT(info.out, HasSubstr("\"signature_valid\": true"));
  auto flags = Run({"info", good, "--no-such-flag"});
  EXPECT_EQ(flags.exit_code, 1);
  auto help = Run({"recover", "--help"});
  EXPECT_EQ(help.exit_code, 0);

  // Started directly because Run needs a subcommand to place its flags behind.
  auto bare = testing::RunProcess({TV_BINARY_PATH, "watermark"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->exit_code, 1);
  EXPECT_THAT(bare->err, HasSubstr("error: watermark subcommand is required\n"));
}

TEST_F(WatermarkBinaryTest, RecoverRawIntoTheWorkingDirectory) {
  TwmSealer raw;
  raw.payload_kind = "raw";
  raw.payload = std::string(1000, 'r');
  const fs::path work = tmp_.path() / "work";
  fs::create_directories(work);
  Write(tmp_, "work/x.twm", raw.Seal());
  // Neither the input path nor the missing -o names a directory, so both reading and writing
  // depend on the working directory.
  auto r = Run({"recover", "x.twm"}, work.string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("recovered 1000 bytes to x.twm.payload\n"));
  EXPECT_EQ(fs::file_size(work / "x.twm.payload"), 1000u);
  // The payload file from the first run is still there, so this run must fail and not replace it.
  EXPECT_EQ(Run({"recover", "x.twm"}, work.string()).exit_code, 1);
}

TEST_F(WatermarkBinaryTest, StaleOrForeignCacheIsNotTrusted) {
  TwmSealer sealer;
  const std::string good = Write(tmp_, "good.twm", sealer.Seal());
  // The cache is fresh but was fetched for kServer, so its keys may not be used for another
  // address. Nothing is expected to listen on port 1 of the local host, so the fetch that has to
  // follow fails quickly. Run is not used here because it would add kServer.
  auto r = testing::RunProcess(
      {TV_BINARY_PATH, "watermark", "verify", good, "--server", "http://127.0.0.1:1", "--key-cache", cache_});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  // Without keys there is no verdict, so neither OK nor FORGED may be printed.
  EXPECT_EQ(r->out, "");
  EXPECT_THAT(r->err, HasSubstr("error: fetch TENV signing keys: "));
}

}  // namespace
}  // namespace tv::cli
