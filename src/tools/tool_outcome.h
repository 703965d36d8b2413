// What every tool handler returns, and the readers of tool arguments.
//
// A tool handler takes the arguments object of a call (numbers arrive as doubles) and returns a
// ToolOutcome; it never fails in any other way. The MCP layer turns the outcome into a JSON-RPC
// result or error according to the tool's wrapper style (mcp/tool_envelope.h).
//
// Everything here is stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace luma {

struct ToolOutcome {
  bool ok = false;
  // The tool's result on success; on failure usually null (no data), but some tools also
  // return data on failure. Null means "no data".
  json::value data;
  // On failure the reason, written for a person (may be empty when the data explains it).
  std::string message;
};

ToolOutcome toolSuccess(json::value data);
ToolOutcome toolFailure(std::string message, json::value data = nullptr);

// The member `key` when it exists and is a JSON string (also an empty one), else `fallback`.
// Not trimmed. Switches are read with it too: on only for the exact text "true".
std::string getStringParam(const json::object& arguments, std::string_view key, std::string_view fallback);

// The member `key` as a 64-bit integer, else `fallback`:
// - a number is truncated toward zero (2.9 -> 2, -2.9 -> -2); a number outside the 64-bit
//   range (or NaN) gives `fallback`;
// - a text must be an optional sign and decimal digits only, within range ("050" -> 50);
//   anything else ("50.5", " 5", "", "abc") gives `fallback`;
// - true, false, null, objects and lists give `fallback`.
int64_t getIntParam(const json::object& arguments, std::string_view key, int64_t fallback);

}  // namespace luma
