// The request log of the MCP server: the logging layer around the route table, and the masked
// and escaped forms in which request details appear in log lines.
//
// Credentials never appear in the clear: the X-API-Key value becomes one asterisk per character,
// the Authorization value keeps its scheme word and blank ("Bearer ") with the rest starred.
// Client text placed in lines has its control characters escaped (escapeControl).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "http/http_message.h"

namespace luma {

inline constexpr size_t kLoggedTextBytes = 256;
// Params, arguments and ids in the lines of an authenticated request.
inline constexpr size_t kLoggedValueBytes = 1024;

// Client text for a log line: cut after at most `limit` bytes (never inside a UTF-8 sequence)
// with "…(N bytes)" appended, N being the whole length; control characters escaped.
std::string loggedClientText(std::string_view text, size_t limit = kLoggedTextBytes);

// A client's JSON value for a log line, in its natural (%v) form or as compact JSON: members
// whose names name a credential read "[REDACTED]" as in the audit record (redactValue), and the
// text is cut as loggedClientText after kLoggedValueBytes. So a large request adds a bounded
// line, and a password argument never reaches the log.
enum class LoggedForm { Natural, JSON };
std::string loggedJSON(const json::value& value, LoggedForm form);

std::string maskAPIKey(std::string_view value);
std::string maskAuthorization(std::string_view value);

// The first value of `name` for a log line: masked when it is a credential header, cut and
// escaped as loggedClientText, "" when absent.
std::string loggedHeader(const HTTPHeaders& headers, std::string_view name);

// Whether a header's value is a credential that no log line shows: Authorization,
// Proxy-Authorization, Cookie, Set-Cookie, X-API-Key, and any name that contains "token",
// "secret", "key" or "auth" (case-insensitive).
bool isCredentialHeader(std::string_view name);

// All headers as "map[Name:[v1 v2] ...]": names in canonical form (X-Api-Key), sorted,
// credential values as "[REDACTED]", control characters escaped.
std::string formatHeaders(const HTTPHeaders& headers);

// The query parameters as "map[key:[v1 v2] ...]", sorted by key, decoded ("+" is a blank),
// credential values as "[REDACTED]", control characters escaped. Malformed pairs are left out.
std::string formatQueryParams(std::string_view rawQuery);

// "Content-Type" style: first letter and every letter after "-" upper case, the rest lower
// case; a name with characters outside the token set is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

inline constexpr int kLoggedUnauthorizedPerSecond = 20;

// A limit on the requests that fail authentication whose lines are logged: at most `perSecond`
// in each second, each also handed to `admitted`; the lines of the others are dropped and
// counted, and the count is handed to `leftOut` (by default logged as "[MCP] N more unauthorized
// requests not logged") once that second is over: at the next request, or from the limit's own
// thread within about a second after a burst that nothing follows. So at most one count a
// second. The thread starts with the first request left out and ends with the limit.
// Thread-safe.
class UnauthorizedLogLimit {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  using Admitted = std::function<void(const ServerRequest&)>;
  using LeftOut = std::function<void(long long count)>;
  explicit UnauthorizedLogLimit(int perSecond = kLoggedUnauthorizedPerSecond, Now now = &std::chrono::steady_clock::now,
                                Admitted admitted = {}, LeftOut leftOut = {});
  ~UnauthorizedLogLimit();
  UnauthorizedLogLimit(const UnauthorizedLogLimit&) = delete;
  UnauthorizedLogLimit& operator=(const UnauthorizedLogLimit&) = delete;

  // For a request that fails authentication: whether its lines may be logged.
  bool admit(const ServerRequest& request);
  // Hands on the count of requests left out, once their second is over.
  void report();

 private:
  void reportLater();

  const int perSecond_;
  const Now now_;
  const Admitted admitted_;
  const LeftOut leftOut_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point windowStart_{};
  int inWindow_ = 0;
  long long left_ = 0;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread reporter_;
};

// Logs the connection line (and the debug connection details) for every request, serves it
// through `next`, then logs the reply line for statuses of 400 and more (404 with its own line;
// below 400 only in debug mode). The status logged is the one the reply carries. Paths are cut
// as loggedClientText. When `failsAuth` says a request will fail authentication, its lines are
// logged only as `limit` admits.
RequestHandler loggingMiddleware(bool debug, RequestHandler next,
                                 std::function<bool(const ServerRequest&)> failsAuth = {},
                                 std::shared_ptr<UnauthorizedLogLimit> limit = nullptr);

}  // namespace luma
