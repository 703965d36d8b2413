/*
 * Sends one state datagram to a Unix socket whose name is a path or an "@" name. The name is
 * checked and copied into a socket address, and the message goes out through a socket opened for
 * this call alone.
 */
#include "app/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"
#include "base/unique_fd.h"

namespace luma {

Status sendNotification(std::string_view address, std::string_view state) {
  if (address.empty()) return {};
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An abstract name may fill sun_path completely; a path needs room for its terminating NUL.
  const bool abstract = address.front() == '@';
  if (!abstract && address.front() != '/')
    return Error("invalid NOTIFY_SOCKET " + quote(address) + ": not an absolute path or @name");
  // With the 108-byte sun_path of Linux, a path may have 107 bytes and an abstract name 108, its
  // '@' included.
  if (address.size() > sizeof(sa.sun_path) - (abstract ? 0 : 1))
    return Error("invalid NOTIFY_SOCKET " + quote(address) + ": too long for a socket address");
  std::memcpy(sa.sun_path, address.data(), address.size());
  // A leading NUL is what marks an abstract name for the kernel; it takes the place of the '@', so
  // the length is unchanged.
  if (abstract) sa.sun_path[0] = '\0';
  // Abstract names are not NUL-terminated: their length is part of the address.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  UniqueFD fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errnoError("notify socket", errno);
  ssize_t sent = sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&sa), length);
  // Saved at once, before another call can overwrite errno.
  int err = errno;
  if (sent < 0) return errnoError("notify socket", err);
  if (static_cast<size_t>(sent) != state.size()) return Error("notify socket: short send");
  return {};
}

Status notifyServiceManager(std::string_view state) {
  const char* address = std::getenv("NOTIFY_SOCKET");
  // A string_view can't be built from a null pointer, so an unset variable becomes the empty
  // address, which sends nothing.
  return sendNotification(address ? address : "", state);
}

}  // namespace luma
