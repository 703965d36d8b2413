/*
 * Picks a route by scanning the whole table, and turns untidy paths into clean redirect targets.
 * Cleaning works on the text alone: cleanPath roots the path, cleanRooted resolves its segments,
 * and a trailing slash is put back afterwards. redirectResponse escapes the path it gets, so that
 * path must not be percent-encoded yet.
 */
#include "http/routing.h"

#include <vector>

namespace luma {

std::optional<int> matchRoute(std::span<const RoutePattern> table, std::string_view path) {
  std::optional<int> best;
  size_t bestLength = 0;
  for (const auto& entry : table) {
    std::string_view p = entry.pattern;
    bool subtree = !p.empty() && p.back() == '/';
    // "/a/" takes "/a/" and "/a/b" but not "/a".
    bool match = subtree ? path.starts_with(p) : path == p;
    // Strictly longer, so of equal patterns the first in the table wins; `!best` lets an empty
    // pattern (length 0) match an empty path.
    if (match && (!best || p.size() > bestLength)) {
      best = entry.route;
      bestLength = p.size();
    }
  }
  return best;
}

namespace {

// Lexical clean of a rooted path: collapse slashes, drop ".", resolve "..", no trailing slash.
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // A ".." at the root is dropped: "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  return out.empty() ? "/" : out;
}

// '%' and '?' are not kept, so a literal one becomes %25 or %3F and cannot pass for an escape or
// the start of the query.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 0x7F still indexes kHex within 0 to 15: 0xC3 gives "%C3".
  for (unsigned char c : path) {
    if (keepInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string p = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  std::string np = cleanRooted(p);
  // The root is already a slash, so "/a/../" gives "/" and not "//".
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

ServerReply notFoundResponse() {
  ServerReply res;
  res.status = 404;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
  return res;
}

ServerReply noOAuthResponse() {
  ServerReply res = notFoundResponse();
  res.body =
      "404 page not found: this server has no OAuth sign-in; send its API key as the header "
      "\"X-API-Key: KEY\" or \"Authorization: Bearer KEY\"\n";
  return res;
}

ServerReply redirectResponse(std::string_view cleanedPath, std::string_view rawQuery) {
  std::string location = escapePath(cleanedPath);
  if (!rawQuery.empty()) location.append("?").append(rawQuery);
  ServerReply res;
  res.status = 301;
  res.headers.set("Location", std::move(location));
  return res;
}

}  // namespace luma
