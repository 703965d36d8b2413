// HTTP requests and replies as plain values, independent of the socket layer, so that the MCP
// endpoints can be driven and tested without a connection.
//
// An RequestHandler gets a request and must call its reply function exactly once, on any thread,
// possibly after the handler has returned. The request is only valid during the handler call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace luma {

struct HTTPHeader {
  std::string name;
  std::string value;
};

// Header fields in the order received or set; names compare without regard to letter case.
class HTTPHeaders {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string value);
  // The first value of the field, or nullptr when absent.
  const std::string* find(std::string_view name) const;
  // The first value of the field, or "" when absent.
  std::string get(std::string_view name) const;
  const std::vector<HTTPHeader>& fields() const { return fields_; }

 private:
  std::vector<HTTPHeader> fields_;
};

struct ServerRequest {
  std::string method;    // as sent, letter case kept
  std::string target;    // the request-target as sent, e.g. "/mcp/health?probe=1"
  std::string path;      // the decoded path without the query
  std::string rawQuery;  // the query without "?", still encoded
  std::string proto = "HTTP/1.1";
  std::string host;           // the Host header
  HTTPHeaders headers;        // every other header field as received
  int64_t contentLength = 0;  // declared body length; -1 for a chunked body
  std::string body;
  std::string peer;           // "host:port" or "[v6addr]:port"
  std::string local;          // the address the connection reached, in the same form; "" unknown
  bool bodyTooLarge = false;  // the body exceeded the server's limit and was not read
  bool bodyWithheld = false;  // "Expect: 100-continue" was refused: the body was not read
  // Set by the transport once the client has closed the connection while the request waits
  // for its reply; null when nobody watches (requests built without a socket).
  std::shared_ptr<const std::atomic<bool>> clientGone;
};

// A reply body produced in pieces instead of held whole. The transport pulls it on its I/O
// thread as the connection takes more, so only the piece being written is held by the transport.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's total length when known ahead: sent as Content-Length (the bytes on the wire are
  // then those of a reply holding the same body whole). nullopt: the body is sent with
  // "Transfer-Encoding: chunked" (to an HTTP/1.0 client: unframed, and the connection closes
  // after it) and ends when pull() says End.
  virtual std::optional<std::size_t> size() const = 0;
  enum class Pull { Ready, Pending, End };
  // Called on the I/O thread when the connection can take more: appends at most `max` bytes to
  // `out` (Ready), or has nothing yet (Pending: it must call `wake` once, from any thread, when
  // more is ready or the body has ended), or the body is complete (End; `out` may still hold a
  // last piece). A source of known size that ends short of it, or gives more, has the
  // connection closed.
  virtual Pull pull(std::string& out, std::size_t max, std::function<void()> wake) = 0;
  // The client went away, the write failed or timed out, or the reply takes no body (HEAD, 204,
  // 304): nothing more is pulled, and the source may release what it holds. Called at most
  // once, on the I/O thread (or on the thread that destroys the server).
  virtual void abandon() {}
};

struct ServerReply {
  int status = 200;
  HTTPHeaders headers;
  std::string body;
  // When set, the body comes from here and `body` is unused.
  std::shared_ptr<BodySource> source;
};

using ReplyFunction = std::function<void(ServerReply)>;
using RequestHandler = std::function<void(const ServerRequest&, ReplyFunction)>;

// Splits an origin-form ("/a/b?q") or absolute-form ("http://host/a/b?q") request-target into
// the decoded path and the raw query. Fails for any other form and for malformed %-escapes.
Status parseTarget(std::string_view target, std::string& path, std::string& rawQuery);

// A request as the socket layer would deliver it: path and query from the target, Host taken
// out of the headers, contentLength from the body. For tests and fuzzing.
Result<ServerRequest> makeRequest(std::string method, std::string target, HTTPHeaders headers, std::string body,
                                  std::string peer = "127.0.0.1:40000");

}  // namespace luma
