// The record of one tool call (a tools/call or a tool's own JSON-RPC method), made once per call
// where the request path finishes it and handed to the server's observers: the audit log is one,
// counters may be another. Observers run on the thread that finished the call (an I/O thread for
// a refused call, a tool thread otherwise), so they must be thread-safe and must not block long.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace luma {

struct ToolCallRecord {
  enum class Decision { Allowed, Denied };
  // ok: a result that is not an error; tool_error: a result with isError true; rpc_error: a
  // JSON-RPC error (a denied call too); busy: refused because too many calls wait; dropped: the
  // client left before the call started, so it never ran; started: a host-changing tool is about
  // to run (its outcome follows in a record of its own); unauthorized: a request to the tools
  // without a valid key (no tool, no arguments); cancelled: the client cancelled the call (or
  // went away) while it ran, and its read-only programs were ended.
  enum class Outcome { OK, ToolError, RPCError, Busy, Dropped, Started, Unauthorized, Cancelled };

  std::chrono::system_clock::time_point time;  // when the request reached the endpoint
  std::string key;                             // the key's name; "" when the server has no key
  std::string remote;                          // the client's address:port
  std::string tool;                            // the tool name as requested
  const json::object* arguments = nullptr;     // as received; valid while the observers run
  Decision decision = Decision::Allowed;
  Outcome outcome = Outcome::OK;
  std::chrono::nanoseconds duration{0};  // from arrival to the finished reply
  // For unauthorized: the requests left out of the trail before this record (0: this record is
  // one request).
  long long notRecorded = 0;
};

std::string_view toString(ToolCallRecord::Decision decision);
std::string_view toString(ToolCallRecord::Outcome outcome);

using ToolCallObserver = std::function<void(const ToolCallRecord&)>;

}  // namespace luma
