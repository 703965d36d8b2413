// The JSON Schemas of the tools' structured results, shown by tools/list as each tool's
// outputSchema to clients of the revisions that have it. Clients check every structuredContent
// against its tool's schema, error results included, and reject a mismatch; so a schema says
// only what holds for every result its tool can give: `required` names the members present on
// every path, and no object is closed (no additionalProperties), so a member may be added later.
//
// Which tools have one. A result carries structuredContent, the tool's data, in every wrapper
// style but Plain (tool_envelope.h); a Plain tool answers with its data as the result itself
// and has no schema. An outputSchema must have "type":"object" at its root, so a tool whose data
// could be anything but an object (a list, a text) could have none; every tool of the catalog
// with structuredContent gives an object on every path, so each of them has a schema.
//
// Each schema is built on first use and kept; thread-safe.
#pragma once

#include "base/json.h"

namespace luma::output_schemas {

const json::value& listContainers();
const json::value& containerStatus();
const json::value& containerLogs();
const json::value& hostMetrics();
const json::value& hostLogs();
const json::value& installPackage();
const json::value& topSwapProcesses();
const json::value& networkTraffic();
const json::value& executeCommand();
const json::value& listCommands();

}  // namespace luma::output_schemas
