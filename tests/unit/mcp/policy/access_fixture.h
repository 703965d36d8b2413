// The stub tool table and the key and call builders that the access and audit tests share.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "mcp/catalog/tool_catalog.h"
#include "support/mcp_test_util.h"

namespace luma::test {

inline constexpr ToolEffects kChanges{.changesHost = true, .destructive = true, .idempotent = false, .openWorld = true};

// Two looking tools (one callable only through tools/call) and two that change the host (one
// left out of tools/list), all stubs.
inline const ToolTable& accessTable() {
  static const ToolTable table = {
      {"look", "d", {}, true, true, ToolStyle::Envelope, &test::stubTool},
      {"change", "d", {}, true, true, ToolStyle::EnvelopeOrError, &test::stubTool, kChanges},
      {"look_call_only", "d", {}, true, false, ToolStyle::EnvelopeOrError, &test::stubTool},
      {"hidden_change", "d", {}, false, true, ToolStyle::EnvelopeOrError, &test::stubTool, kChanges},
  };
  return table;
}

inline MCPKeyConfig key(std::string name, std::string secret, bool readOnly = false,
                        std::vector<std::string> tools = {}) {
  MCPKeyConfig k;
  k.Name = std::move(name);
  k.Key = std::move(secret);
  k.ReadOnly = readOnly;
  k.Tools = std::move(tools);
  return k;
}

inline std::string callBody(const std::string& tool, const std::string& arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
         arguments + "}}";
}

}  // namespace luma::test
