// The download records that the workers of these tests keep (the locks of
// the files they write) go to a scratch state directory of the test
// program's own, never to the user's.

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace tv::transfer {
namespace {

class ScratchStateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<tv::testing::TempDir>();
    ASSERT_EQ(::setenv("XDG_STATE_HOME", dir_->path().c_str(), 1), 0);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<tv::testing::TempDir> dir_;
};

const auto* const kScratchStateHome = ::testing::AddGlobalTestEnvironment(new ScratchStateHome);

}  // namespace
}  // namespace tv::transfer
