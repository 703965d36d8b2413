#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace luma {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Exactly one owner closes a descriptor, once: at the end of its life, on reset, never after a
// move or a release.
TEST(UniqueFDTest, ClosesOnceWhereOwnershipEnds) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFD first(fds[0]);
    UniqueFD second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(second.get(), fds[0]);
    UniqueFD third;
    third = std::move(second);
    EXPECT_TRUE(isOpen(fds[0]));
  }
  EXPECT_FALSE(isOpen(fds[0]));

  UniqueFD kept(fds[1]);
  int released = kept.release();
  EXPECT_FALSE(kept.valid());
  kept.reset();  // holds nothing: closes nothing
  EXPECT_TRUE(isOpen(released));
  kept.reset(released);
  kept.reset();
  EXPECT_FALSE(isOpen(released));
}

}  // namespace
}  // namespace luma
