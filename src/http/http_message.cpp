/*
 * Keeps header fields in one ordered list searched without regard to letter case, and builds a
 * request value from its parts. makeRequest sends the target through parseTarget first, so a bad
 * target fails before anything is moved into the request.
 */
#include "http/http_message.h"

#include <algorithm>

#include "base/strings.h"

namespace luma {

void HTTPHeaders::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void HTTPHeaders::set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const HTTPHeader& h) { return equalsIgnoringASCIICase(h.name, name); });
  // `name` is read again here, after the erase, so it must not view a field held by this object.
  fields_.push_back({std::string(name), std::move(value)});
}

const std::string* HTTPHeaders::find(std::string_view name) const {
  for (const auto& h : fields_) {
    // The pointer leads into the vector, so a later add() or set() may invalidate it.
    if (equalsIgnoringASCIICase(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string HTTPHeaders::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : std::string();
}

Status parseTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  std::string_view rest = target;
  if (rest.empty()) return Error("empty request target");
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path (possibly empty).
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return Error("invalid request target");
    for (char c : rest.substr(0, colon)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                c == '.';
      if (!ok) return Error("invalid request target");
    }
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  size_t q = rest.find('?');
  rawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  // Decoding follows the split, so an escaped "%3F" stays in the path. On failure `rawQuery` has
  // already been overwritten.
  return percentDecode(rest.substr(0, q), path, PlusSign::Literal);
}

Result<ServerRequest> makeRequest(std::string method, std::string target, HTTPHeaders headers, std::string body,
                                  std::string peer) {
  ServerRequest req;
  if (Status s = parseTarget(target, req.path, req.rawQuery); !s) return s.error();
  req.method = std::move(method);
  req.target = std::move(target);
  for (const auto& h : headers.fields()) {
    if (equalsIgnoringASCIICase(h.name, "Host")) {
      // The first non-empty Host wins; later ones are dropped, not kept among the headers.
      if (req.host.empty()) req.host = h.value;
    } else {
      req.headers.add(h.name, h.value);
    }
  }
  // Taken before the body is moved away.
  req.contentLength = static_cast<int64_t>(body.size());
  req.body = std::move(body);
  req.peer = std::move(peer);
  return req;
}

}  // namespace luma
