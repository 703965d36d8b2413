// The audit trail of the MCP server: one compact JSON object per tool call, logged to standard
// error as "[AUDIT] " + the object and, when a file is configured, appended to that file too.
//
// The object's members, in order: time (RFC 3339, local time with its offset), key (the key's
// name, never the key), remote, tool, arguments (credential values and long texts cut, see
// redactArguments), decision ("allowed"/"denied"), outcome ("ok", "tool_error", "rpc_error",
// "busy", "dropped", "cancelled"; "started" before a host-changing tool runs; "unauthorized" for
// a request without a valid key), duration_ms; and, on the record that counts unauthorized requests left
// out of the trail (at most 20 are recorded a second), not_recorded.
//
// The file is opened with O_APPEND (created with mode 0600) and each line is one write(2), so
// lines of concurrent calls never mix. Only a regular file is used: the path is opened without
// blocking (a FIFO without a reader would hold up the start) and anything else is refused.
// reopen() opens the path anew, for logrotate's SIGHUP. A failure to open or write is logged at
// most once a minute; record() says whether the line reached the file, and the caller decides
// (mcp.audit_required) whether a call may go on without it. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unique_fd.h"
#include "mcp/policy/tool_call_record.h"

namespace luma {

// Texts longer than this are cut in the audit record, with "…(N bytes)" appended.
inline constexpr size_t kAuditTextBytes = 1024;

// `arguments` for the audit record: the value of every member whose name contains "password",
// "secret", "token" or "key" (any letter case) becomes "[REDACTED]", at any depth; texts (values
// and member names) over kAuditTextBytes are cut at a character boundary with "…(N bytes)"
// appended; values nested deeper than 32 levels become "[TOO DEEP]".
json::value redactArguments(const json::object& arguments);
// The same for any JSON value.
json::value redactValue(const json::value& value);
// Whether `value` has a member whose name redactArguments replaces, at any depth up to its limit.
bool holdsCredentialName(const json::value& value);

// The record as one line of compact JSON (without the line feed), control characters escaped
// as in every log line.
std::string auditLine(const ToolCallRecord& record);

// The JSON-RPC error message (-32000) of a host-changing call refused under mcp.audit_required
// because its "started" record could not be written.
inline constexpr std::string_view kAuditRequiredMessage =
    "Audit record could not be written; mcp.audit_required refuses tools that change the host";

// Whether `path` can be the audit file: absent (it is created) or a regular file (after symbolic
// links). Error: "mcp.audit_log: PATH is not a regular file" (PATH with control characters escaped).
Status checkAuditLogPath(const std::string& path);

class AuditLog {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // `path` "": standard error only. The file is opened at once; when that fails, the failure is
  // logged and each later record tries again.
  explicit AuditLog(std::string path, Now now = &std::chrono::steady_clock::now);
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Logs the record to standard error and appends it to the file; returns whether the file holds
  // it (true without a file).
  bool record(const ToolCallRecord& record);
  // Opens the path anew; the old file stays in use when the new one cannot be opened.
  void reopen();
  const std::string& path() const { return path_; }

 private:
  bool openLocked();
  void failedLocked(const std::string& message);

  const std::string path_;
  const Now now_;
  std::mutex mu_;
  UniqueFD fd_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point lastReport_{};
  long long unreported_ = 0;
};

}  // namespace luma
