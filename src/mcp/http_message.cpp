/*
 * Builds a request record from the parts of an HTTP message. makeRequest has parseTarget split the
 * target, decoding the path but leaving the query raw, then copies the headers, with Host taken
 * out into its own field. Header lookups go through equalsIgnoreCase, since HTTP field names have
 * no case.
 */
#include "mcp/http_message.h"

#include <algorithm>

namespace luma {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal gets no end for b and would read past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

void HttpHeaders::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void HttpHeaders::set(std::string_view name, std::string value) {
  // Every field of that name goes, in any letter case, so that one remains, now last in the list.
  std::erase_if(fields_, [&](const HttpHeader& h) { return equalsIgnoreCase(h.name, name); });
  fields_.push_back({std::string(name), std::move(value)});
}

const std::string* HttpHeaders::find(std::string_view name) const {
  for (const auto& h : fields_) {
    // The first of several equal names wins; the pointer holds only until the headers change.
    if (equalsIgnoreCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string HttpHeaders::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : std::string();
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Status percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must exist: in "%4" i + 2 equals the size, so hi is -1 and in[i + 2] is not
    // read. "%2F" gives 2 * 16 + 15 = 47, a slash.
    int hi = i + 2 < in.size() ? hexDigit(in[i + 1]) : -1;
    int lo = hi >= 0 ? hexDigit(in[i + 2]) : -1;
    if (lo < 0) return Error("invalid URL escape \"" + std::string(in.substr(i, 3)) + "\"");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return {};
}

}  // namespace

Status parseTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  std::string_view rest = target;
  if (rest.empty()) return Error("empty request target");
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path (possibly empty).
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return Error("invalid request target");
    for (char c : rest.substr(0, colon)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      if (!ok) return Error("invalid request target");
    }
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    // With neither a slash nor a question mark after the authority, nothing is left and the path
    // comes out empty.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  size_t q = rest.find('?');
  rawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return percentDecode(rest.substr(0, q), path);
}

Result<ServerRequest> makeRequest(std::string method, std::string target, HttpHeaders headers,
                                std::string body, std::string peer) {
  ServerRequest req;
  if (Status s = parseTarget(target, req.path, req.rawQuery); !s) return s.error();
  req.method = std::move(method);
  req.target = std::move(target);
  for (const auto& h : headers.fields()) {
    if (equalsIgnoreCase(h.name, "Host")) {
      // The first non-empty Host value is kept; later ones are dropped and none reaches
      // req.headers.
      if (req.host.empty()) req.host = h.value;
    } else {
      req.headers.add(h.name, h.value);
    }
  }
  req.contentLength = static_cast<int64_t>(body.size());
  req.body = std::move(body);
  req.peer = std::move(peer);
  return req;
}

}  // namespace luma
