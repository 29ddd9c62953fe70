/*
 * Runs small real programs through RunProcess and checks what comes back to the caller. A child
 * that started yields a value even if it exited non-zero or was killed at the deadline, with the
 * details in its exit code, signal and timeout flag; a program that cannot be found yields an
 * error instead. The options carry the child's input, its environment changes and its time limit,
 * and each test builds its own.
 */
#include "support/run_process.h"

#include <gtest/gtest.h>

namespace tv::testing {
namespace {

TEST(RunProcessTest, StdinRoundTripsThroughTheChild) {
  RunOptions options;
  // Larger than a pipe buffer both ways, so writing and reading must interleave.
  for (int i = 0; i < 200000; ++i) options.stdin_text += static_cast<char>('a' + i % 26);
  auto r = RunProcess({"/bin/sh", "-c", "cat; cat /dev/null >&2"}, options);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, options.stdin_text);
}

TEST(RunProcessTest, EnvironmentChangesAndExitStatus) {
  RunOptions options;
  // A nullopt removes the variable instead of emptying it. The shell's ${HOME-unset}, without a
  // colon, gives the fallback only for an unset variable, so an empty HOME would print a blank
  // line and fail the test.
  options.env = {{"TV_RP_SET", "v 1"}, {"HOME", std::nullopt}};
  auto r = RunProcess({"/bin/sh", "-c", "echo \"$TV_RP_SET\"; echo \"${HOME-unset}\" >&2; exit 3"}, options);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "v 1\n");
  EXPECT_EQ(r->err, "unset\n");
}

TEST(RunProcessTest, ChildThatIgnoresStdinDoesNotHurtTheCaller) {
  RunOptions options;
  // One mebibyte is more than a pipe holds by default, so the caller is still writing when the
  // child exits unread. Neither SIGPIPE nor the failed write may reach the caller.
  options.stdin_text.assign(1 << 20, 'x');
  auto r = RunProcess({"/bin/true"}, options);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunProcessTest, TimeoutKillsTheChild) {
  RunOptions options;
  options.timeout = std::chrono::milliseconds(300);
  // The second child has closed its output, so only the deadline ends the wait.
  for (const char* script : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = RunProcess({"/bin/sh", "-c", script}, options);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->timed_out) << script;
    EXPECT_EQ(r->term_signal, SIGKILL) << script;
    // Far below the 30 seconds of the sleep, so waiting for the child to end by itself would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(RunProcessTest, MissingProgramIsAnError) {
  EXPECT_FALSE(RunProcess({"/nonexistent/program"}));
  RunOptions options;
  options.env["PATH"] = "/nonexistent:/bin";
  auto missing = RunProcess({"tv-no-such-program"}, options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "tv-no-such-program not found: scripts/deps.sh installs it");
}

TEST(RunProcessTest, BareNameIsLookedUpOnPath) {
  RunOptions options;
  // The lookup has to get past a missing directory and an empty entry before it finds sh in /bin.
  options.env["PATH"] = "/nonexistent::/bin";
  auto r = RunProcess({"sh", "-c", "echo found"}, options);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "found\n");
}

}  // namespace
}  // namespace tv::testing
