// The registry of container deploy jobs that the MCP server holds. The deploy tools fill it in;
// for now it is an empty table that the service creates once and lends to the MCP server.
#pragma once

namespace luma {

class DeployJobManager {};

}  // namespace luma
