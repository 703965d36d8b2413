/*
 * Logs each request on arrival and, depending on status and debug mode, its reply, while keeping
 * credentials out of the header, query and JSON texts it formats. loggingMiddleware() wraps the
 * next handler and counts replies by status. UnauthorizedLogLimit lets a fixed number of requests
 * that fail authentication be logged per window of a second and counts the rest. That count is
 * reported either by the next request through the middleware or by a background thread, whichever
 * comes first after the window ends.
 */
#include "mcp/policy/request_log.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/redaction.h"
#include "base/telemetry.h"
#include "mcp/policy/audit_log.h"
#include "base/strings.h"

namespace luma {

namespace {

// One asterisk per character: UTF-8 continuation bytes do not count.
std::string stars(std::string_view text) {
  size_t n =
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  return std::string(n, '*');
}

std::string maskedValue(std::string_view name, std::string_view value) {
  if (equalsIgnoringASCIICase(name, "X-API-Key")) return maskAPIKey(value);
  if (equalsIgnoringASCIICase(name, "Authorization")) return maskAuthorization(value);
  return std::string(value);
}

// The characters that HTTP allows in a token, which is what a header name must be.
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Gives, for example, "map[a:[1 2] b:[3]]", with names in sorted order because the map is ordered.
// Control characters are escaped once over the whole text, names included.
std::string formatMultiMap(const std::map<std::string, std::vector<std::string>>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, values] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(key).append(":[");
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out.push_back(' ');
      out.append(values[i]);
    }
    out.push_back(']');
  }
  out.push_back(']');
  return escapeControl(out);
}

}  // namespace

// Cuts before escaping, so the cut cannot split an escape sequence; the result may therefore be
// longer than `limit`. The size shown is that of the original text.
std::string loggedClientText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return escapeControl(text);
  size_t cut = limit;
  // Back to the start of a UTF-8 sequence (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return escapeControl(text.substr(0, cut)) + "…(" + std::to_string(text.size()) + " bytes)";
}

// Redaction works on the structured value, before it becomes text and is cut to length. If the
// JSON form cannot be written, the error message in angle brackets stands in for it.
std::string loggedJSON(const json::value& value, LoggedForm form) {
  auto text = [form](const json::value& v) {
    if (form == LoggedForm::Natural) return formatValue(v);
    Result<std::string> written = json::write(v);
    return written ? std::move(*written) : "<" + written.error().message() + ">";
  };
  // Most requests name no credential: their value is written as it is, without a copy.
  std::string written = holdsCredentialName(value) ? text(redactValue(value)) : text(value);
  return loggedClientText(written, kLoggedValueBytes);
}

std::string maskAPIKey(std::string_view value) { return stars(value); }

// Keeps the scheme readable: "Bearer abc" becomes "Bearer ***". Without a blank the whole value
// may be the credential, so all of it is masked.
std::string maskAuthorization(std::string_view value) {
  size_t blank = value.find(' ');
  if (blank == std::string_view::npos) return stars(value);
  return std::string(value.substr(0, blank + 1)) + stars(value.substr(blank + 1));
}

std::string loggedHeader(const HTTPHeaders& headers, std::string_view name) {
  const std::string* v = headers.find(name);
  return v ? loggedClientText(maskedValue(name, *v)) : std::string();
}

// Gives different spellings of a name one form: "x-api-key" and "X-API-KEY" both become
// "X-Api-Key". A name with a character outside the token set is returned unchanged.
std::string canonicalHeaderName(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

bool isCredentialHeader(std::string_view name) {
  for (std::string_view exact : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", "X-API-Key"}) {
    if (equalsIgnoringASCIICase(name, exact)) return true;
  }
  return namesCredential(name);
}

std::string formatHeaders(const HTTPHeaders& headers) {
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& h : headers.fields()) {
    // Fields whose names differ just in letter case share one entry, with their values in the
    // order of the fields.
    m[canonicalHeaderName(h.name)].push_back(isCredentialHeader(h.name) ? std::string(kRedacted) : h.value);
  }
  return formatMultiMap(m);
}

// For example, "a=1&b=x+y&a=2" gives "map[a:[1 2] b:[x y]]". Empty pairs, pairs containing ';' and
// pairs with an empty name are left out.
std::string formatQueryParams(std::string_view rawQuery) {
  std::map<std::string, std::vector<std::string>> m;
  for (std::string_view pair : split(rawQuery, '&')) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    // Query components: '+' is a blank; a pair with a malformed escape is left out.
    if (!percentDecode(pair.substr(0, eq), key, PlusSign::Blank)) continue;
    // Without '=' the whole pair is the name and the value stays empty, so "flag" is shown as
    // "flag:[]".
    if (eq != std::string_view::npos && !percentDecode(pair.substr(eq + 1), value, PlusSign::Blank)) continue;
    if (key.empty()) continue;
    // The name is tested after decoding, so percent escapes in it do not hide a credential name.
    m[key].push_back(isCredentialQueryName(key) ? std::string(kRedacted) : value);
  }
  return formatMultiMap(m);
}

UnauthorizedLogLimit::UnauthorizedLogLimit(int perSecond, Now now, Admitted admitted, LeftOut leftOut)
    : perSecond_(perSecond), now_(std::move(now)), admitted_(std::move(admitted)), leftOut_(std::move(leftOut)) {}

UnauthorizedLogLimit::~UnauthorizedLogLimit() {
  {
    // Setting the flag under the mutex prevents the reporter from missing the wake-up between its
    // test and its wait. The lock must be released before join(), because the reporter needs it to
    // leave the wait.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (reporter_.joinable()) reporter_.join();
}

// A window starts with the first request that comes a second or more after the previous start.
// With a limit of 20, requests 1 to 20 pass and the 21st is counted in left_. A new window resets
// inWindow_ but not left_, so an unreported count carries over.
bool UnauthorizedLogLimit::admit(const ServerRequest& request) {
  auto now = now_();
  {
    std::lock_guard lock(mu_);
    if (now - windowStart_ >= std::chrono::seconds(1)) {
      windowStart_ = now;
      inWindow_ = 0;
    }
    if (inWindow_ >= perSecond_) {
      // Only the step from zero needs a wake-up, as the reporter is already timing its wait after
      // that. The thread is created here, so a server that never exceeds the limit has none.
      if (left_++ == 0) {
        if (!reporter_.joinable()) reporter_ = std::thread([this] { reportLater(); });
        wake_.notify_all();
      }
      return false;
    }
    ++inWindow_;
  }
  // Called after the lock is released, so a slow callback does not hold up other requests.
  if (admitted_) admitted_(request);
  return true;
}

// Both the middleware and the reporter thread call this. Reading and clearing the count under one
// lock means that each request left out is reported by just one of them.
void UnauthorizedLogLimit::report() {
  long long left = 0;
  {
    auto now = now_();
    std::lock_guard lock(mu_);
    if (left_ == 0 || now - windowStart_ < std::chrono::seconds(1)) return;
    left = left_;
    left_ = 0;
  }
  if (leftOut_) {
    leftOut_(left);
  } else {
    log::print("[MCP] {} more unauthorized requests not logged", left);
  }
}

// The reporter thread: while a count waits, reports it once its second is over.
void UnauthorizedLogLimit::reportLater() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (left_ == 0) {
      // Needs no predicate: after any wake-up, spurious ones included, the loop tests stopping_
      // and left_ again.
      wake_.wait(lock);
      continue;
    }
    // Until the second is over by the limit's clock; a clock that a test drives may never get
    // there, so the wait is at least 10 ms and at most a second.
    auto due = windowStart_ + std::chrono::seconds(1) - now_();
    auto wait =
        std::clamp<std::chrono::steady_clock::duration>(due, std::chrono::milliseconds(10), std::chrono::seconds(1));
    wake_.wait_for(lock, wait);
    if (stopping_) break;
    // report() takes mu_ itself, so it must not be held here. The count may have changed by the
    // time the lock is back, and the loop reads it afresh.
    lock.unlock();
    report();
    lock.lock();
  }
}

RequestHandler loggingMiddleware(bool debug, RequestHandler next, std::function<bool(const ServerRequest&)> failsAuth,
                                 std::shared_ptr<UnauthorizedLogLimit> limit) {
  return [debug, next = std::move(next), failsAuth = std::move(failsAuth), limit = std::move(limit)](
             const ServerRequest& req, ReplyFunction reply) {
    std::optional<log::QuietScope> quiet;
    if (limit) {
      // Must come before admit(), which can start a new window and so put a waiting count off for
      // another second. It also keeps the count's own line outside the quiet scope.
      limit->report();
      // The handler answers such a request at once, on this thread: the scope covers its lines.
      if (failsAuth && failsAuth(req) && !limit->admit(req)) quiet.emplace();
    }
    // Client text is cut and escaped once here and reused by the reply line.
    std::string method = loggedClientText(req.method);
    std::string path = loggedClientText(req.path);
    std::string peer = escapeControl(req.peer);
    log::print("[MCP CONN] {} {} from {}", method, path, peer);
    if (debug) {
      log::line("[MCP DEBUG] Connection details:");
      log::print("  Remote Address: {}", peer);
      log::print("  Method: {}", method);
      log::print("  Path: {}", path);
      log::print("  Query: {}", redactedQuery(req.rawQuery));
      log::print("  Protocol: {}", escapeControl(req.proto));
      log::print("  Host: {}", escapeControl(req.host));
      log::print("  User-Agent: {}", loggedHeader(req.headers, "User-Agent"));
      log::print("  Content-Length: {}", req.contentLength);
    }
    // The closure owns its texts, so the reply line does not depend on `req` still existing when
    // the reply arrives.
    next(req, [debug, method = std::move(method), path = std::move(path), peer = std::move(peer),
               reply = std::move(reply)](ServerReply res) mutable {
      // Read before `res` is moved into reply(). The counter below takes in each reply, even one
      // whose log lines are suppressed.
      int status = res.status;
      telemetry::registry().add(telemetry::kMCPRequests, {std::to_string(status)});
      if (status == 404) {
        log::print("[MCP ERROR] 404 Not Found: {} {} from {}", method, path, peer);
        if (debug) log::print("[MCP DEBUG] 404 - Path '{}' does not match any registered routes", path);
      } else if (status >= 400) {
        log::print("[MCP] Response: {} for {} {}", status, method, path);
      } else if (debug) {
        log::print("[MCP DEBUG] Response: {} for {} {}", status, method, path);
      }
      reply(std::move(res));
    });
  };
}

}  // namespace luma
