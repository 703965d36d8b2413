/*
 * Turns the record of a tool call into one line of JSON and appends it to a file that stays open
 * between calls. auditLine() builds the line from a copy of the arguments in which credential
 * values are blanked and long texts cut. record() sends it to the log, then takes the mutex, opens
 * the file if none is open, and writes. Methods ending in Locked expect the caller to hold that
 * mutex, which guards the descriptor and the state that limits failure messages. The helpers that
 * look for credential names also serve the request log.
 */
#include "mcp/policy/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace luma {

std::string_view toString(ToolCallRecord::Decision decision) {
  return decision == ToolCallRecord::Decision::Denied ? "denied" : "allowed";
}

std::string_view toString(ToolCallRecord::Outcome outcome) {
  switch (outcome) {
    case ToolCallRecord::Outcome::OK:
      return "ok";
    case ToolCallRecord::Outcome::ToolError:
      return "tool_error";
    case ToolCallRecord::Outcome::RPCError:
      return "rpc_error";
    case ToolCallRecord::Outcome::Busy:
      return "busy";
    case ToolCallRecord::Outcome::Dropped:
      return "dropped";
    case ToolCallRecord::Outcome::Started:
      return "started";
    case ToolCallRecord::Outcome::Unauthorized:
      return "unauthorized";
    case ToolCallRecord::Outcome::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new outcome is left without a name.
  return "ok";
}

namespace {

constexpr int kMaxDepth = 32;
// Kept in lower case because they are searched for in a lowered name. The match is on any part of
// the name, so "max_tokens" is redacted too.
constexpr std::string_view kCredentialWords[] = {"password", "secret", "token", "key"};

bool isCredentialName(std::string_view name) {
  std::string lower = asciiLower(name);
  for (std::string_view word : kCredentialWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// The byte at the limit exists because the text is longer than that. If a two-byte character
// starts at byte 1023, byte 1024 is its continuation byte, so the cut moves back to 1023 and the
// character is dropped whole. The number appended is the size before the cut.
std::string cutText(std::string_view text) {
  if (text.size() <= kAuditTextBytes) return std::string(text);
  size_t cut = kAuditTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…({} bytes)", text.substr(0, cut), text.size());
}

// Builds the copy recursively and leaves `v` untouched. The outermost value has depth 0, so a
// value at depth 33 is replaced whatever its type, which bounds the recursion on deeply nested
// input.
json::value redacted(const json::value& v, int depth) {
  if (depth > kMaxDepth) return "[TOO DEEP]";
  if (const json::object* o = v.if_object()) {
    json::object out;
    for (const auto& member : *o) {
      std::string name = cutText(member.key());
      // Tests the full name, not the cut one, so a credential word past the cut still counts. A
      // match replaces the whole value, even an object or array, without descending into it.
      if (isCredentialName(member.key()))
        out[name] = "[REDACTED]";
      else
        out[name] = redacted(member.value(), depth + 1);
    }
    return out;
  }
  if (const json::array* a = v.if_array()) {
    json::array out;
    out.reserve(a->size());
    for (const json::value& item : *a) out.push_back(redacted(item, depth + 1));
    return out;
  }
  if (v.is_string() && v.get_string().size() > kAuditTextBytes) return json::value(cutText(v.get_string()));
  return v;
}

// RFC 3339 in local time with milliseconds and the numeric offset: 2026-05-04T10:11:12.345+02:00.
std::string localRFC3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 ms gives 0
  // s and -1, corrected here to second -1 and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  long offset = tm.tm_gmtoff / 60;
  // The sign is taken before the offset is made positive, since dividing a negative offset would
  // put a minus into both fields. For -12600 seconds the offset is -210 minutes, printed as
  // "-03:30".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, sign, offset / 60, offset % 60);
}

}  // namespace

json::value redactArguments(const json::object& arguments) { return redacted(arguments, 0); }

json::value redactValue(const json::value& value) { return redacted(value, 0); }

namespace {

// Walks the value without copying it and stops at the first matching name, using the same name
// test as redacted().
bool holdsCredentialNameAt(const json::value& v, int depth) {
  if (depth > kMaxDepth) return false;
  if (const json::object* o = v.if_object()) {
    for (const auto& member : *o) {
      if (isCredentialName(member.key()) || holdsCredentialNameAt(member.value(), depth + 1)) return true;
    }
  } else if (const json::array* a = v.if_array()) {
    for (const json::value& item : *a) {
      if (holdsCredentialNameAt(item, depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace

bool holdsCredentialName(const json::value& value) { return holdsCredentialNameAt(value, 0); }

namespace {

// Writes the text as a JSON string, so quotes or backslashes in a name cannot break the
// surrounding object.
void appendText(std::string& out, std::string_view text) {
  (void)json::append(out, json::value(boost::json::string_view(text.data(), text.size())), json::Form::compact);
}

}  // namespace

// Written member by member (no object built first): one of these goes out for every tool call.
std::string auditLine(const ToolCallRecord& r) {
  std::string line;
  // A first estimate, not a limit: the arguments are not counted, and the string grows if they
  // need more.
  line.reserve(224 + r.key.size() + r.remote.size() + r.tool.size());
  line.append("{\"time\":");
  appendText(line, localRFC3339(r.time));
  line.append(",\"key\":");
  appendText(line, r.key);
  line.append(",\"remote\":");
  appendText(line, r.remote);
  line.append(",\"tool\":");
  appendText(line, cutText(r.tool));
  line.append(",\"arguments\":");
  // Remembers where the arguments begin, so that a failed write can be undone. Cutting back to
  // this point removes any partial output, and the error text takes its place as a JSON string,
  // which keeps the line parseable.
  const size_t argumentsAt = line.size();
  Status written = r.arguments ? json::append(line, redactArguments(*r.arguments), json::Form::compact)
                               : (line.append("{}"), Status{});
  if (!written) {  // a number that JSON cannot hold (an argument beyond the double range)
    line.resize(argumentsAt);
    appendText(line, "[" + written.error().message() + "]");
  }
  line.append(",\"decision\":");
  appendText(line, toString(r.decision));
  line.append(",\"outcome\":");
  appendText(line, toString(r.outcome));
  // Goes through whole microseconds to keep three decimals: 1234 µs becomes 1.234.
  double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(r.duration).count()) / 1000.0;
  line.append(",\"duration_ms\":").append(json::formatNumber(ms));
  if (r.notRecorded > 0) line.append(",\"not_recorded\":").append(std::to_string(r.notRecorded));
  line.append("}");
  // Runs over the finished line, so the line feed must be added afterwards, as record() does;
  // added earlier it would be escaped too.
  return escapeControl(line);
}

// Any failure of stat passes, not just a missing file; opening the file reports the real error.
// The answer can also be outdated by then, which is why openLocked() checks the type again.
Status checkAuditLogPath(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  return Error(fmt::format("mcp.audit_log: {} is not a regular file", escapeControl(path)));
}

AuditLog::AuditLog(std::string path, Now now) : path_(std::move(path)), now_(std::move(now)) {
  if (path_.empty()) return;
  // No other thread can know the object yet; the lock keeps to the rule that openLocked() runs
  // with the mutex held. Its result is ignored because record() tries again.
  std::lock_guard lock(mu_);
  openLocked();
}

// Leaves the new descriptor in fd_ on success. Callers enter with fd_ empty, and on each failure
// it is still empty, which reopen() relies on to put the old one back.
bool AuditLog::openLocked() {
  // O_NONBLOCK: a FIFO must not hold the caller up until a reader comes (without one the open
  // fails with ENXIO); anything but a regular file is refused below.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0 && errno == ENXIO) {
    failedLocked(fmt::format("{} is not a regular file", path_));
    return false;
  }
  if (fd < 0) {
    failedLocked(errnoError("open " + path_, errno).message());
    return false;
  }
  // Owns the descriptor until the checks have passed, so the early returns close it.
  UniqueFD opened(fd);
  // Examines the file that was opened rather than the path, which may name another file by now.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    failedLocked(errnoError("stat " + path_, errno).message());
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    failedLocked(fmt::format("{} is not a regular file", path_));
    return false;
  }
  fd_.reset(opened.release());
  // The records name keys and arguments: a file that another program created or rotated with a
  // wider mode (logrotate's "create 0644") is narrowed to its owner.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0600) != 0) {
      // Saved first because closing the descriptor in reset() can change errno.
      int error = errno;
      fd_.reset();
      failedLocked(errnoError("chmod 0600 " + path_, error).message());
      return false;
    }
    log::print("[AUDIT] Set mode 0600 on the audit log {} (it was {:04o})", escapeControl(path_), st.st_mode & 07777);
  }
  return true;
}

// The first failure is logged at once; later ones within a minute of the last message are just
// counted. With failures at 0, 10, 20 and 65 seconds, messages appear at 0 and 65, the second with
// "(2 more failures not logged)". Counted failures do not move lastReport_, so a lasting fault
// still shows about once a minute.
void AuditLog::failedLocked(const std::string& message) {
  auto now = now_();
  if (reported_ && now - lastReport_ < std::chrono::minutes(1)) {
    ++unreported_;
    return;
  }
  std::string more = unreported_ > 0 ? fmt::format(" ({} more failures not logged)", unreported_) : "";
  log::print("[AUDIT] ERROR: cannot write the audit log: {}{}", escapeControl(message), more);
  reported_ = true;
  lastReport_ = now;
  unreported_ = 0;
}

// The log gets the line whether or not the file can be written. Building it before taking the
// mutex keeps the redaction work out of the locked section.
bool AuditLog::record(const ToolCallRecord& record) {
  std::string line = auditLine(record);
  log::line("[AUDIT] " + line);
  if (path_.empty()) return true;
  line.push_back('\n');
  std::lock_guard lock(mu_);
  if (!fd_.valid() && !openLocked()) return false;
  size_t off = 0;
  // An interrupted write is repeated and a short one continues at `off`. The mutex is held
  // throughout, so another record of this object cannot land between the pieces.
  while (off < line.size()) {
    ssize_t n = ::write(fd_.get(), line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failedLocked(errnoError("write " + path_, errno).message());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void AuditLog::reopen() {
  if (path_.empty()) return;
  std::lock_guard lock(mu_);
  // Sets the old descriptor aside so that openLocked() starts with fd_ empty. After success it
  // closes when `old` goes out of scope; otherwise it moves back and records keep going to the old
  // file.
  UniqueFD old(fd_.release());
  if (openLocked()) {
    log::print("[AUDIT] Reopened the audit log {}", escapeControl(path_));
  } else {
    fd_.reset(old.release());
  }
}

}  // namespace luma
