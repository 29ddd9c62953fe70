/*
 * Gives a test its own scratch directory and environment variables: constructors make the change
 * and destructors undo it. TempHome builds its directory first, since the overrides take their
 * values from its path; destruction runs in reverse, so the variables are restored before the
 * directory goes.
 */
#include "support/temp_env.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace tv::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tv-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so path_ can be taken from tmpl only after this call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::WriteFile(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate getenv's pointer. A variable set to "" still fills
  // old_, so it comes back empty, not unset.
  if (const char* v = getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

TempHome::TempHome()
    : home_("HOME", dir_.path().string()),
      xdg_("XDG_CONFIG_HOME", (dir_.path() / ".config").string()),
      state_("XDG_STATE_HOME", std::nullopt) {
  std::filesystem::create_directories(dir_.path() / ".config");
}

std::string ApprovingBrowserLines(const std::string& code) {
  return "q=${1#*\\?}\n"
         "field() { printf '%s' \"$q\" | tr '&' '\\n' | sed -n \"s/^$1=//p\"; }\n"
         "redirect=$(field redirect_uri | sed 's/%3A/:/g; s/%2F/\\//g')\n"
         "exec curl -s -o /dev/null \"$redirect?code=" +
         code + "&state=$(field state)\"\n";
}

}  // namespace tv::testing
