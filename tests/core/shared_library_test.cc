/*
 * Checks that SharedLibrary answers a missing library or symbol with null or false and an error
 * text naming it.
 */
#include "core/shared_library.h"

#include <gtest/gtest.h>

#include <string>

namespace tv {
namespace {

TEST(SharedLibraryTest, AMissingLibraryAnswersNullAndSaysWhy) {
  SharedLibrary lib("libtolvenar-absent.so.0");
  EXPECT_FALSE(lib.Available());
  EXPECT_EQ(lib.Symbol("curl_easy_init"), nullptr);
  // Asked again, it stays closed with the same reason.
  EXPECT_FALSE(lib.Available());
  EXPECT_NE(lib.Error().find("libtolvenar-absent.so.0"), std::string::npos) << lib.Error();
}

TEST(SharedLibraryTest, OpensTheSystemLibraryAndNamesAMissingSymbol) {
  SharedLibrary lib("libcurl.so.4");
  // Stops here if the library did not open, since the symbol checks below depend on it.
  ASSERT_TRUE(lib.Available()) << lib.Error();
  EXPECT_NE(lib.Symbol("curl_version"), nullptr);
  // Checked before the failing lookup, which sets the error text.
  EXPECT_EQ(lib.Error(), "");
  EXPECT_EQ(lib.Symbol("curl_no_such_function"), nullptr);
  EXPECT_EQ(lib.Error(), "libcurl.so.4: no symbol curl_no_such_function");
}

TEST(SharedLibraryTest, TheHttpLibraryIsThere) {
  EXPECT_TRUE(CurlLibrary().Available()) << CurlLibrary().Error();
}

}  // namespace
}  // namespace tv
