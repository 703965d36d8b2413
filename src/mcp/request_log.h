// The request log of the MCP server: the logging layer around the route table, and the masked
// and escaped forms in which request details appear in log lines.
//
// Credentials never appear in the clear: the X-API-Key value becomes one asterisk per character,
// the Authorization value keeps its scheme word and blank ("Bearer ") with the rest starred.
// Client text placed in lines has its control characters escaped (escapeControl).
#pragma once

#include <string>
#include <string_view>

#include "mcp/http_message.h"

namespace luma {

std::string maskAPIKey(std::string_view value);
std::string maskAuthorization(std::string_view value);

// The first value of `name` for a log line: masked when it is a credential header, control
// characters escaped, "" when absent.
std::string loggedHeader(const HTTPHeaders& headers, std::string_view name);

// All headers as "map[Name:[v1 v2] ...]": names in canonical form (X-Api-Key), sorted,
// credentials masked, control characters escaped.
std::string formatHeaders(const HTTPHeaders& headers);

// The query parameters as "map[key:[v1 v2] ...]", sorted by key, decoded ("+" is a blank),
// control characters escaped. Malformed pairs are left out.
std::string formatQueryParams(std::string_view rawQuery);

// "Content-Type" style: first letter and every letter after "-" upper case, the rest lower
// case; a name with characters outside the token set is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// Logs the connection line (and the debug connection details) for every request, serves it
// through `next`, then logs the reply line for statuses of 400 and more (404 with its own line;
// below 400 only in debug mode). The status logged is the one the reply carries.
RequestHandler loggingMiddleware(bool debug, RequestHandler next);

}  // namespace luma
