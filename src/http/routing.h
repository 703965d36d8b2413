// The route table of the MCP server: exact and subtree patterns, the clean-path redirect and the
// plain-text 404. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/http_message.h"

namespace luma {

// A pattern ending in "/" matches itself and every path below it; any other pattern matches
// only itself. Matching is case-sensitive; the longest matching pattern wins.
struct RoutePattern {
  std::string_view pattern;
  int route;  // caller's identifier of the endpoint
};

// The route for `path`, or nullopt when no pattern matches.
std::optional<int> matchRoute(std::span<const RoutePattern> table, std::string_view path);

// The clean form of a path: a leading "/", no doubled slashes, no "." or ".." segments, and a
// trailing slash kept when the path had one ("" -> "/", "/mcp//health" -> "/mcp/health",
// "/a/../b/" -> "/b/").
std::string cleanPath(std::string_view path);

// "404 page not found\n" as text/plain.
ServerReply notFoundResponse();

// The 404 for the OAuth discovery and registration paths that clients probe after a 401: the
// same status, with a text that tells the client (and whoever reads its log) to send the API key
// as a header instead, since the server offers no OAuth sign-in.
ServerReply noOAuthResponse();

// 301 to the cleaned `path` (escaped again), with `rawQuery` kept.
ServerReply redirectResponse(std::string_view cleanedPath, std::string_view rawQuery);

}  // namespace luma
