// Scratch directories and environment overrides for tests.

#ifndef TOLVENAR_TESTS_SUPPORT_TEMP_ENV_H_
#define TOLVENAR_TESTS_SUPPORT_TEMP_ENV_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tv::testing {

// A fresh directory under the system temporary directory, removed with all
// its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/rel (creating parents) and returns the path.
  std::filesystem::path WriteFile(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for its lifetime and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// For its lifetime the code under test sends multipart parts of any size
// (TOLVENAR_MIN_PART_SIZE=1), as the test stores take parts far below a
// real store's smallest: moto from 1024 bytes, FakeS3 of any size. Tests
// whose uploads cut small parts hold one; the child processes they start
// inherit it.
class AnyPartSize {
 public:
  AnyPartSize() : env_("TOLVENAR_MIN_PART_SIZE", "1") {}

 private:
  ScopedEnv env_;
};

// A temporary HOME and XDG_CONFIG_HOME (HOME/.config) for one test;
// XDG_STATE_HOME is unset, so the user's state goes below HOME too.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path config() const { return dir_.path() / ".config"; }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv xdg_;
  ScopedEnv state_;
};

// The shell lines of a stand-in browser ("xdg-open"): from the sign-in URL
// in $1 they go straight back to its redirect_uri with `code` and the state
// the URL carries, as a user who approves at once would.
std::string ApprovingBrowserLines(const std::string& code);

}  // namespace tv::testing

#endif  // TOLVENAR_TESTS_SUPPORT_TEMP_ENV_H_
