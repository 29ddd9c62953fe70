// Every command whose result cannot be written to standard output fails:
// the real binary with its standard output on a full device.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "core/encoding.h"
#include "support/tenv_sealer.h"
#include "support/twm_sealer.h"

namespace tv::cli {
namespace {

using testing::Answer;
using ::testing::EndsWith;

// Runs the binary as the harness does, with standard output on /dev/full
// when `full`.
testing::RunResult RunTo(const CliHarness& h, const std::vector<std::string>& args, bool full) {
  // The shell takes the word after the script as $0 and the rest as "$@", so no argument needs
  // quoting. With exec the binary replaces the shell, and the exit status is its own. Both
  // variants go through the shell, so the redirection is the only difference between them.
  std::vector<std::string> argv = {"/bin/sh", "-c", full ? "exec \"$0\" \"$@\" >/dev/full" : "exec \"$0\" \"$@\"",
                                   TV_BINARY_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunOptions options;
  options.env = h.Env();
  options.timeout = std::chrono::seconds(60);
  auto r = testing::RunProcess(argv, options);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // If the process could not be run, the failure is already recorded above, and an empty result
  // spares the caller from reading a value that is not there.
  return r ? *r : testing::RunResult{};
}

// Runs each command twice with the same arguments, first with standard output kept and then on
// /dev/full, where every write fails with ENOSPC.
TEST(StandardOutputTest, AnOutputThatCannotBeWrittenFailsTheCommand) {
  CliHarness h;
  h.SignIn();
  auto& p = h.platform();
  testing::TenvSealer tenv;
  testing::TwmSealer twm;
  // Set before the two Seal() calls below, and the same address that the envelope and watermark
  // cases pass as --server.
  tenv.base_url = twm.base_url = p.Url();
  const auto& pk = tenv.signer.public_key();  // the two sealers sign with one key
  // One key record serves the envelope and the watermark cases alike, because it is listed under
  // the key id and public key of the signer they share. The raw key bytes are copied into a string
  // only to be encoded as Base64.
  p.Route(
      "GET", "/api/envelopes/signing-keys/",
      {Answer::Json(200, nlohmann::json::array({{{"key_id", tenv.key_id},
                                                 {"alg", "Ed25519"},
                                                 {"public_key_b64", Base64Encode(std::string(pk.begin(), pk.end()))},
                                                 {"status", "active"}}})
                             .dump())});
  p.Route("GET", "/api/projects/", {Answer::Json(200, R"([{"id":"p1","name":"P"}])")});
  p.Route("GET", "/api/assets/A/", {Answer::Json(200, R"({"id":"A","title":"T"})")});
  const std::string sealed = h.home().WriteFile("batch.bin", tenv.Seal()).string();
  const std::string marked = h.home().WriteFile("marked.twm", twm.Seal()).string();

  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"envelope info", {"envelope", "info", "--server", p.Url(), sealed}},
      {"envelope verify", {"envelope", "verify", "--server", p.Url(), sealed}},
      {"watermark info", {"watermark", "info", "--server", p.Url(), marked}},
      {"watermark verify", {"watermark", "verify", "--server", p.Url(), marked}},
      {"auth status", {"auth", "status"}},
      {"commands", {"commands"}},
      {"auth commands", {"auth", "commands"}},
      {"envelope commands", {"envelope", "commands"}},
      {"watermark commands", {"watermark", "commands"}},
      {"metadata commands", {"metadata", "commands"}},
      {"list", {"list", "--projects"}},
      {"metadata get", {"metadata", "get", "--asset", "A"}},
      {"usage", {"help"}},
      {"version", {"version"}},
      {"--version", {"--version"}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    // The control run: the command must succeed and print something while its output is kept.
    // Without that, the failure below could have another cause, and a command that prints nothing
    // would have no write to lose.
    testing::RunResult written = RunTo(h, args, false);
    EXPECT_EQ(written.exit_code, 0) << written.err;
    EXPECT_NE(written.out, "");
    testing::RunResult lost = RunTo(h, args, true);
    EXPECT_EQ(lost.exit_code, 1);
    // Only the end is compared, which leaves room for whatever a command tells on standard error
    // before this line.
    EXPECT_THAT(lost.err, EndsWith("error: write standard output: No space left on device\n"));
  }
}

}  // namespace
}  // namespace tv::cli
