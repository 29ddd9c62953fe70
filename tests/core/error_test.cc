/*
 * Checks that wrapping an error keeps its text and the identity of its cause, and that the macros
 * pass a failure up.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

// One static object, because Is compares identity: a fresh error on each call would not match.
const Error& ErrSentinel() {
  static const Error e("sentinel");
  return e;
}

TEST(ErrorTest, WrapChainsTextAndKeepsIdentity) {
  Error e = Wrap(Wrap(ErrSentinel(), "inner"), "outer");
  EXPECT_EQ(e.Message(), "outer: inner: sentinel");
  EXPECT_TRUE(Is(e, ErrSentinel()));
  EXPECT_FALSE(Is(e, Error("sentinel")));  // same text, other value
}

TEST(ErrorTest, TwoCausesAreBothReachable) {
  Error coded = Coded("ERR_X", "boom");
  Error e = WithCauses("first and second", ErrSentinel(), Wrap(coded, "ctx"));
  EXPECT_TRUE(Is(e, ErrSentinel()));
  // The coded error is the second cause and under a wrap, so the search must go past the first.
  const CodedError* c = As<CodedError>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code(), "ERR_X");
  EXPECT_EQ(coded.Message(), "ERR_X: boom");
  EXPECT_EQ(As<CodedError>(ErrSentinel()), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  TV_ASSIGN_OR_RETURN(int h, Half(v));
  TV_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ErrorTest, MacrosPropagate) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, so it is the second Half that fails.
  ASSERT_FALSE(Quarter(6).has_value());
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
}

}  // namespace
}  // namespace tv
