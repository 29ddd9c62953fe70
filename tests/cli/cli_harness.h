// What the command tests share: the real binary run in a scratch home with
// the fake platform server, and the stored sign-in record beside it.

#ifndef TOLVENAR_TESTS_CLI_CLI_HARNESS_H_
#define TOLVENAR_TESTS_CLI_CLI_HARNESS_H_

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "auth/credentials.h"
#include "core/files.h"
#include "support/fake_server.h"
#include "support/run_process.h"
#include "support/temp_env.h"

namespace tv::cli {

// One argv -> stdout, stderr, exit status expectation.
struct CommandCase {
  std::string name;
  std::vector<std::string> args;
  int exit = 0;
  std::string out;
  std::string err;
  bool err_is_prefix = false;  // stderr only has to begin with `err`
};

// A transfer session answer that points at the object store `endpoint`
// (moto's test credentials), with `files` as its file list.
inline std::string SessionJSON(const std::string& transfer_id, const std::string& endpoint, const std::string& bucket,
                               const std::string& prefix, nlohmann::json files = nlohmann::json::array()) {
  nlohmann::json s = {{"transfer_id", transfer_id},
                      {"credentials",
                       {{"access_key_id", "testing"},
                        {"secret_access_key", "testing"},
                        {"session_token", "testing"},
                        {"region", "us-east-1"},
                        {"bucket", bucket}}},
                      {"endpoint", endpoint},
                      {"prefix", prefix},
                      {"files", std::move(files)},
                      {"expires_at", "2099-01-01T00:00:00Z"}};
  return s.dump();
}

// A slow answer of `json` with `status` that never falls silent for long:
// the head, then three pieces of it, each `gap` after the one before (four
// gaps in all).
inline testing::Answer SlowJson(const std::string& json, std::chrono::milliseconds gap, int status = 200) {
  const size_t third = json.size() / 3;
  return testing::Answer::Trickle(status, "application/json",
                                  {json.substr(0, third), json.substr(third, third), json.substr(2 * third)}, gap);
}

// Reads back what `write` wrote to a FILE*.
inline std::string Capture(const std::function<void(FILE*)>& write) {
  FILE* f = std::tmpfile();
  write(f);
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

class CliHarness {
 public:
  testing::FakeServer& platform() { return platform_; }
  const testing::TempDir& home() const { return home_; }

  // The child's environment: this home, no session bus (so the credentials
  // live in the file), none of the TOLVENAR_ variables unless `extra` sets them.
  std::map<std::string, std::optional<std::string>> Env() const;

  // Runs the binary with `args` (and `extra` environment changes).
  testing::RunResult Run(const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& extra = {}) const;
  // Runs it under a pseudo-terminal (`script`), stdout and stderr merged.
  testing::RunResult RunOnTerminal(const std::vector<std::string>& args) const;
  // Runs the command line `argv` as it stands (a wrapper that runs the
  // binary, say) in the child's environment with `extra` changes.
  testing::RunResult RunArgv(const std::vector<std::string>& argv,
                             const std::map<std::string, std::optional<std::string>>& extra = {}) const;

  // A record signed in to the fake platform for a year.
  auth::Credentials Record() const;
  // Stores `record` where the binary will find it.
  void Store(const auth::Credentials& record) const;
  // Stores Record().
  void SignIn() const { Store(Record()); }
  // The stored record, or nullopt when none is stored.
  std::optional<auth::Credentials> Stored() const;

  // Runs `c` and checks stdout, stderr (exactly, or its beginning) and the
  // exit status.
  void Expect(const CommandCase& c) const;

 private:
  testing::FakeServer platform_;
  testing::TempDir home_;
};

namespace internal {

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace internal

inline std::map<std::string, std::optional<std::string>> CliHarness::Env() const {
  return {
      {"HOME", home_.path().string()},
      {"XDG_CONFIG_HOME", (home_.path() / ".config").string()},
      {"XDG_STATE_HOME", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string()},
      {"TOLVENAR_CREDENTIALS_JSON", std::nullopt},
      {"TOLVENAR_SERVER", std::nullopt},
      {"TOLVENAR_CLIENT_ID", std::nullopt},
  };
}

inline testing::RunResult CliHarness::Run(const std::vector<std::string>& args,
                                          const std::map<std::string, std::optional<std::string>>& extra) const {
  std::vector<std::string> argv{TV_BINARY_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunArgv(argv, extra);
}

inline testing::RunResult CliHarness::RunOnTerminal(const std::vector<std::string>& args) const {
  std::string command = internal::ShellQuote(TV_BINARY_PATH);
  for (const std::string& a : args) command += " " + internal::ShellQuote(a);
  return RunArgv({"/usr/bin/script", "-qec", command, "/dev/null"});
}

inline testing::RunResult CliHarness::RunArgv(const std::vector<std::string>& argv,
                                              const std::map<std::string, std::optional<std::string>>& extra) const {
  testing::RunOptions options;
  options.env = Env();
  for (const auto& [k, v] : extra) options.env[k] = v;
  options.timeout = std::chrono::seconds(60);
  auto r = testing::RunProcess(argv, options);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r) return {};
  EXPECT_FALSE(r->timed_out);
  return *r;
}

inline auth::Credentials CliHarness::Record() const {
  auth::Credentials c;
  c.access_token = "tok";
  c.refresh_token = "ref";
  c.token_type = "Bearer";
  c.expires_at = Time::Now().Add(std::chrono::hours(24 * 365));
  c.user_email = "ada@example.org";
  c.server_url = platform_.Url();
  c.client_id = "tolvenar-cli";
  return c;
}

inline void CliHarness::Store(const auth::Credentials& record) const {
  const auto dir = home_.path() / ".config" / "tolvenar";
  ASSERT_TRUE(MakePrivateDir(home_.path() / ".config"));
  ASSERT_TRUE(MakePrivateDir(dir));
  ASSERT_TRUE(AtomicReplace(dir / "credentials", auth::EncodeCredentials(record).value(), 0600));
}

inline std::optional<auth::Credentials> CliHarness::Stored() const {
  auto text = ReadFile(home_.path() / ".config" / "tolvenar" / "credentials");
  if (!text) return std::nullopt;
  auto record = auth::DecodeCredentials(*text);
  EXPECT_TRUE(record.has_value());
  if (!record) return std::nullopt;
  return *record;
}

inline void CliHarness::Expect(const CommandCase& c) const {
  SCOPED_TRACE(c.name);
  testing::RunResult r = Run(c.args);
  EXPECT_EQ(r.out, c.out);
  if (c.err_is_prefix) {
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  } else {
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(r.exit_code, c.exit);
}

}  // namespace tv::cli

#endif  // TOLVENAR_TESTS_CLI_CLI_HARNESS_H_
