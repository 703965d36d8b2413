/*
 * Exercises service-manager notifications over real Unix datagram sockets. Where delivery is
 * expected, a Receiver is bound first, the message is sent, and the queued datagram is then read
 * back without waiting. Sending to an explicit address is tested apart from taking the address out
 * of NOTIFY_SOCKET, and the remaining tests need no receiver because they look at the returned
 * Status alone.
 */
#include "app/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace luma {
namespace {

// A datagram socket bound to `address` ("/path" or "@abstract") that plays the service manager.
class Receiver {
 public:
  // The address must be non-empty and fit in sun_path, since its first byte is read and all its
  // bytes are copied as they stand.
  explicit Receiver(const std::string& address) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    bool abstract = address[0] == '@';
    if (abstract) sa.sun_path[0] = '\0';
    // The length is part of an abstract name, so no terminator may be counted there, while a path
    // counts its NUL. "@ab" gives the offset plus 3, "/ab" the offset plus 4.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), length) == 0;
  }
  ~Receiver() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // The next datagram, or "(nothing)" when none is queued.
  std::string next() const {
    char buf[256];
    // MSG_DONTWAIT turns an empty queue into an error return instead of a hang. A zero-length
    // datagram would give "", which stays distinct from "(nothing)".
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? "(nothing)" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notify, SendsTheStateToPathAndAbstractSockets) {
  test::TempDir dir;
  // Abstract names are not tied to a directory, so the process id keeps simultaneous test runs
  // from colliding.
  const std::string addresses[] = {
      dir.path() + "/notify",
      "@luma-notify-test-" + std::to_string(getpid()),
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    Receiver receiver(address);
    ASSERT_TRUE(receiver.bound());
    Status s = sendNotification(address, "READY=1");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(receiver.next(), "READY=1");
    // A second read shows that one call sends exactly one datagram.
    EXPECT_EQ(receiver.next(), "(nothing)");
  }
}

TEST(Notify, ReadsTheSocketFromTheEnvironment) {
  test::TempDir dir;
  std::string address = dir.path() + "/notify";
  Receiver receiver(address);
  ASSERT_TRUE(receiver.bound());
  test::ScopedEnv env("NOTIFY_SOCKET", address);
  Status s = notifyServiceManager("READY=1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(receiver.next(), "READY=1");
}

TEST(Notify, WithoutTheVariableNothingIsSent) {
  test::ScopedEnv env("NOTIFY_SOCKET", "");
  EXPECT_TRUE(notifyServiceManager("READY=1"));
  EXPECT_TRUE(sendNotification("", "READY=1"));
}

TEST(Notify, BadAddressesAreErrors) {
  test::TempDir dir;
  // The second address is 201 bytes, more than the 108 that sun_path holds on Linux; the third is
  // well formed, so its error comes from the system.
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {"relative/notify", "invalid NOTIFY_SOCKET \"relative/notify\": not an absolute path or @name"},
      {"/" + std::string(200, 'x'), "invalid NOTIFY_SOCKET \"/" + std::string(200, 'x') + "\": too long"},
      {dir.path() + "/nobody-listens", "notify socket: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Status s = sendNotification(c.address, "READY=1");
    ASSERT_FALSE(s);
    // Compares only the beginning of the message, so text after the expected part does not fail
    // the case.
    EXPECT_EQ(s.error().message().substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace luma
