// The real daemon binary as a child process for the end-to-end tests, the
// sign-in record it is given, and a suite fixture of one signed-in daemon.

#ifndef TOLVENAR_TESTS_DAEMON_DAEMON_CHILD_H_
#define TOLVENAR_TESTS_DAEMON_DAEMON_CHILD_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "core/timefmt.h"
#include "support/fake_server.h"
#include "support/ipc_client.h"
#include "support/temp_env.h"

extern char** environ;

namespace tv::daemon {

// The daemon as a child process with its own HOME and the sign-in record in
// TOLVENAR_CREDENTIALS_JSON; killed when the object goes away.
class Daemon {
 public:
  Daemon(const std::filesystem::path& home, const std::string& socket, const std::string& creds_json) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string k = kv.substr(0, kv.find('='));
      if (k != "HOME" && k != "XDG_CONFIG_HOME" && k != "DBUS_SESSION_BUS_ADDRESS" && k != "TOLVENAR_SERVER" &&
          k != "TOLVENAR_CREDENTIALS_JSON") {
        env.push_back(kv);
      }
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
    env.push_back("TOLVENAR_CREDENTIALS_JSON=" + creds_json);
    std::vector<std::string> args = {TV_BINARY_PATH, "daemon", "--socket", socket, "--log-level", "debug"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    err_path_ = home / "daemon-stderr.log";
    int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err_fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err_fd);
  }
  ~Daemon() { Kill(); }
  // SIGKILL, as a crash would end it, and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  std::string Log() const {
    std::ifstream in(err_path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path err_path_;
};

// The sign-in record of a user signed in to `platform` for a year.
inline std::string SignedInTo(const tv::testing::FakeServer& platform) {
  auth::Credentials creds;
  creds.access_token = "tok";
  creds.token_type = "Bearer";
  creds.expires_at = Time::Now().Add(std::chrono::hours(24 * 365));
  creds.server_url = platform.Url();
  return auth::EncodeCredentials(creds).value();
}

// One daemon, signed in to one fake platform, for a whole suite; every test
// uses ids of its own so that routes and logs do not mix.
class SignedInDaemonSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform_ = new tv::testing::FakeServer();
    home_ = new tv::testing::TempDir();
    socket_ = (home_->path() / "d.sock").string();
    daemon_ = new Daemon(home_->path(), socket_, SignedInTo(*platform_));
    auto c = tv::testing::IpcClient::Connect(socket_);
    ASSERT_TRUE(c) << c.error().Message() << daemon_->Log();
    client_ = c->release();
  }
  static void TearDownTestSuite() {
    delete client_;
    delete daemon_;
    delete home_;
    delete platform_;
    client_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(client_, nullptr); }

  static inline tv::testing::FakeServer* platform_ = nullptr;
  static inline tv::testing::TempDir* home_ = nullptr;
  static inline std::string socket_;
  static inline Daemon* daemon_ = nullptr;
  static inline tv::testing::IpcClient* client_ = nullptr;
};

}  // namespace tv::daemon

#endif  // TOLVENAR_TESTS_DAEMON_DAEMON_CHILD_H_
