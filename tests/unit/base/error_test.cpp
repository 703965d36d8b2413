/*
 * Pins down how errors are built and carried: wrapping puts context in front of the message, the
 * kind survives it, and Result and Status hold either success or an Error.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace luma {
namespace {

// Wrapping adds its prefix each time, even when the same text is already there, and a kind not
// given at the start is Other.
TEST(ErrorTest, WrapChainsMessagesAndKeepsKind) {
  Error inner("no such file");
  Error outer = wrap("failed to get public IP", wrap("failed to get public IP", inner));
  EXPECT_EQ(outer.message(), "failed to get public IP: failed to get public IP: no such file");
  EXPECT_EQ(outer.kind(), ErrorKind::Other);
  Error tooLarge = wrap("failed to read response", Error("response body too large", ErrorKind::TooLarge));
  EXPECT_EQ(tooLarge.message(), "failed to read response: response body too large");
  EXPECT_EQ(tooLarge.kind(), ErrorKind::TooLarge);
}

TEST(ErrorTest, ErrnoErrorUsesLowerCaseSystemText) {
  EXPECT_EQ(errnoError("open /x", ENOENT).message(), "open /x: no such file or directory");
}

// A default-constructed Status means success; both types convert implicitly from an Error.
TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 3;
  Result<int> bad = Error("boom");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  Status fine;
  Status failed = Error("x");
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(failed.error().message(), "x");
}

}  // namespace
}  // namespace luma
