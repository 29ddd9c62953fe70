// A command whose standard error cannot be written ends with the status of
// its run, never by a signal: the real binary with its standard error on a
// full device, or its two outputs in a pipe whose reader has left, as a
// terminal that closed, a dropped remote session or a log on a full disk
// leave them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "core/files.h"
#include "support/fake_s3.h"

namespace tv::cli {
namespace {

using testing::Answer;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr const char* kBucket = "tv-cli-stderr";

// Where the child's outputs go.
enum class Outputs {
  kErrorFull,   // standard error on /dev/full
  kBothFull,    // both on /dev/full, as `>/dev/full 2>&1`
  kOutputFull,  // standard output alone on /dev/full
  kBothGone,    // both into one pipe whose reader has left
  kOutputGone,  // standard output alone into such a pipe
};

// The shell lines that set up `outputs` and run the binary ("$0" "$@") with
// no core file. A pipe whose reader has left is a FIFO opened for reading and
// writing, then for writing, whose reading end is closed before the binary
// starts: every write to it then fails with EPIPE (or raises SIGPIPE).
std::string Wrapper(Outputs outputs, const std::string& fifo) {
  const std::string gone = "rm -f " + internal::ShellQuote(fifo) + " && mkfifo " + internal::ShellQuote(fifo) +
                           " && exec 3<>" + internal::ShellQuote(fifo) + " 4>" + internal::ShellQuote(fifo) +
                           " 3<&- && rm " + internal::ShellQuote(fifo) + " && ";
  const std::string run = "ulimit -c 0 && ";
  switch (outputs) {
    case Outputs::kErrorFull:
      return run + "exec \"$0\" \"$@\" 2>/dev/full";
    case Outputs::kBothFull:
      return run + "exec \"$0\" \"$@\" >/dev/full 2>&1";
    case Outputs::kOutputFull:
      return run + "exec \"$0\" \"$@\" >/dev/full";
    case Outputs::kBothGone:
      return gone + run + "exec \"$0\" \"$@\" >&4 2>&4 4>&-";
    case Outputs::kOutputGone:
      return gone + run + "exec \"$0\" \"$@\" >&4 4>&-";
  }
  return "";
}

struct Case {
  std::string name;
  bool signed_in;
  std::vector<std::string> args;
  Outputs outputs;
  int exit;
  std::string err_ends = "";  // what standard error ends with, when it is kept
};

class StandardErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.SignIn();
    auto& p = h_.platform();
    p.Route("GET", "/api/projects/", {Answer::Json(200, R"([{"id":"p1","name":"P"}])")});
    p.Route("GET", "/api/assets/A/content/",
            {Answer::Json(200, R"([{"id":"C1","status":"available","size_bytes":5,)"
                               R"("files":[{"filename":"a.txt","size":5}]}])")});
    testing::FakeS3Options options;
    options.access_key = options.secret_key = options.session_token = "testing";
    store_ = std::make_unique<testing::FakeS3>(options);
    store_->CreateBucket(kBucket);
    store_->PutObject(kBucket, "dl/a.txt", "alpha");
    const nlohmann::json files = {{{"filename", "a.txt"}, {"size", 5}}};
    p.Route("POST", "/api/transfers/",
            {Answer::Json(201, SessionJSON("D", store_->endpoint(), kBucket, "dl/", files))});
    p.Route("PATCH", "/api/transfers/D/", {Answer::Json(200, "{}")});
    // The completion fails, so that a finished download has a warning to
    // tell on standard error.
    p.Route("POST", "/api/transfers/D/complete/", {Answer::Json(403, R"({"detail":"refused"})")});
  }

  testing::RunResult Run(const Case& c) const {
    const CliHarness& h = c.signed_in ? h_ : nobody_;
    std::vector<std::string> argv = {"/bin/sh", "-c", Wrapper(c.outputs, (h.home().path() / "gone").string()),
                                     TV_BINARY_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    return h.RunArgv(argv);
  }

  CliHarness h_;
  CliHarness nobody_;
  std::unique_ptr<testing::FakeS3> store_;
};

TEST_F(StandardErrorTest, EveryCommandEndsWithItsOwnStatus) {
  const std::string out_dir = (h_.home().path() / "out").string();
  // Each download writes to a directory of its own, so that each writes the file.
  auto download = [&](const std::string& dir) {
    return std::vector<std::string>{"download", "--asset", "A", "--output", out_dir + "/" + dir};
  };
  const std::vector<Case> cases = {
      // Standard error alone is gone: the run's own status.
      {"unknown command", true, {"frobnicate"}, Outputs::kErrorFull, 2},
      {"rejected flag", true, {"list", "--bogus"}, Outputs::kErrorFull, 2},
      {"list with its counts lost", true, {"list", "--projects"}, Outputs::kErrorFull, 0},
      {"auth status signed out", false, {"auth", "status"}, Outputs::kErrorFull, 1},
      {"download signed out", false, download("signed-out"), Outputs::kErrorFull, 1},
      {"download with its warning lost", true, download("warning-lost"), Outputs::kErrorFull, 0},
      // A help request asks only for what goes to standard error.
      {"download help", true, {"download", "--help"}, Outputs::kErrorFull, 1},
      {"auth help", true, {"auth", "--help"}, Outputs::kErrorFull, 1},
      {"daemon help", true, {"daemon", "--help"}, Outputs::kErrorFull, 1},
      {"agent help", true, {"agent", "--help"}, Outputs::kErrorFull, 1},
      // Both gone: the lost standard output fails the command.
      {"usage", true, {"--help"}, Outputs::kBothFull, 1},
      {"commands", true, {"commands"}, Outputs::kBothFull, 1},
      {"auth status", true, {"auth", "status"}, Outputs::kBothFull, 1},
      {"list", true, {"list", "--projects"}, Outputs::kBothFull, 1},
      {"download to a full disk", true, download("both-full"), Outputs::kBothFull, 1},
      {"download into a pipe gone", true, download("both-gone"), Outputs::kBothGone, 1},
      {"list into a pipe gone", true, {"list", "--projects"}, Outputs::kBothGone, 1},
      // Standard output alone gone: told on standard error.
      {"download, output full", true, download("out-full"), Outputs::kOutputFull, 1,
       "error: write standard output: No space left on device\n"},
      {"download, output gone", true, download("out-gone"), Outputs::kOutputGone, 1,
       "error: write standard output: Broken pipe\n"},
      {"list, output gone", true, {"list", "--projects"}, Outputs::kOutputGone, 1,
       "error: write standard output: Broken pipe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RunResult r = Run(c);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    if (c.outputs == Outputs::kErrorFull && c.exit == 0) {
      EXPECT_NE(r.out, "");
    }
    if (!c.err_ends.empty()) {
      EXPECT_THAT(r.err, EndsWith(c.err_ends));
    }
    if (c.signed_in && c.args.size() == 5 && c.args[0] == "download") {
      // The file was written all the same.
      EXPECT_EQ(ReadFile(c.args.back() + "/a.txt").value_or(""), "alpha");
    }
  }
}

// The control: with standard error in place, the warning that the cases
// above lose is there, and the download succeeds.
TEST_F(StandardErrorTest, TheWarningIsToldWhereStandardErrorIsKept) {
  const std::string dir = (h_.home().path() / "kept").string();
  testing::RunResult r = h_.Run({"download", "--asset", "A", "--output", dir});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("warning: could not complete transfer record"));
  EXPECT_EQ(ReadFile(dir + "/a.txt").value_or(""), "alpha");
}

}  // namespace
}  // namespace tv::cli
