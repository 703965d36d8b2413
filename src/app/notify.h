// Readiness notification to the service manager over its notify socket: one datagram with
// newline-separated KEY=VALUE assignments (e.g. "READY=1") sent to the AF_UNIX socket named by
// $NOTIFY_SOCKET. A name starting with '@' is an abstract socket. Without NOTIFY_SOCKET (not run
// by systemd, or Type= is not notify) nothing is sent and the call succeeds.
//
// The send never blocks: a full receive queue is reported as an error, not waited for.
#pragma once

#include <string_view>

#include "base/error.h"

namespace luma {

// Sends `state` to the socket named by $NOTIFY_SOCKET; succeeds without sending when it is unset
// or empty. Errors: "invalid NOTIFY_SOCKET ...", "notify socket: <system error>".
Status notifyServiceManager(std::string_view state);

// Sends `state` to `address` ("/absolute/path" or "@abstract-name"); an empty address is a no-op.
Status sendNotification(std::string_view address, std::string_view state);

}  // namespace luma
