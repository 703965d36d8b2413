/*
 * Keeps the JSON Schemas of the tools' structured results as literal texts and hands each out as a
 * parsed value. The accessors share one shape: a function-local static is filled through parsed()
 * on the first call, and later calls return a reference to that same value. C++ runs such an
 * initialisation once even when threads race for it, and the values are const afterwards, so no
 * lock is needed. No accessor depends on another, so they can be called in any order. Their
 * signature is that of OutputSchema, which lets a catalog row hold a plain pointer to one.
 */
#include "mcp/catalog/tool_output_schemas.h"

#include <string_view>

namespace luma::output_schemas {

namespace {

// The schemas are constant texts; one that did not parse (a slip caught by the unit tests) is
// null, and tools/list then shows no outputSchema for its tool rather than a wrong one.
json::value parsed(std::string_view text) {
  // The parse error itself is dropped here. The caller's static then keeps the null for the life
  // of the process, so a bad text is not parsed again on the next call.
  Result<json::value> schema = json::parse(text);
  return schema ? std::move(*schema) : json::value();
}

}  // namespace

// Integers are the members the tools write from integer fields; "number" those written from
// floating-point ones (percentages, GB, KB/s), whose values may or may not be whole.

const json::value& listContainers() {
  // The raw literal ends at the first closing parenthesis directly followed by a double quote, so
  // no schema text may contain that pair, for instance at the end of a description. A schema also
  // cannot say that "count" equals the length of the array; keeping the two equal is up to the
  // tool.
  static const json::value schema = parsed(R"({
    "type": "object",
    "properties": {
      "containers": {"type": "array", "items": {
        "type": "object",
        "properties": {
          "id": {"type": "string"}, "name": {"type": "string"}, "image": {"type": "string"},
          "status": {"type": "string"}, "state": {"type": "string"}, "created": {"type": "string"}
        },
        "required": ["id", "name", "image", "status", "state", "created"]
      }},
      "count": {"type": "integer"}
    },
    "required": ["containers", "count"]
  })");
  return schema;
}

// Only "inspect" is required, since a stopped container has no "stats". Once "stats" is there,
// though, it must be complete: {"inspect":"..."} conforms, while adding "stats":{"cpu":"1%"} does
// not, because the other four members are missing. The figures are typed as strings, so a tool
// that began to write them as numbers would break the schema.
const json::value& containerStatus() {
  static const json::value schema = parsed(R"({
    "type": "object",
    "properties": {
      "inspect": {"type": "string", "description": "docker inspect output, environment values redacted"},
      "stats": {
        "type": "object",
        "description": "present while the container runs",
        "properties": {
          "cpu": {"type": "string"}, "memory": {"type": "string"}, "mem_pct": {"type": "string"},
          "net_io": {"type": "string"}, "block_io": {"type": "string"}
        },
        "required": ["cpu", "memory", "mem_pct", "net_io", "block_io"]
      }
    },
    "required": ["inspect"]
  })");
  return schema;
}

// All three members are required and "logs" must be a string, so a container that has written
// nothing needs an empty string there; null or a missing member would not conform.
const json::value& containerLogs() {
  static const json::value schema = parsed(R"({
    "type": "object",
    "properties": {
      "container": {"type": "string"}, "lines": {"type": "integer"}, "logs": {"type": "string"}
    },
    "required": ["container", "lines", "logs"]
  })");
  return schema;
}

// "disk" must be present but may be an empty array, as no minimum length is set. Each entry in it
// must carry all eight members, so a file system whose figures cannot be read has to be left out
// whole rather than listed in part.
const json::value& hostMetrics() {
  static const json::value schema = parsed(R"({
    "type": "object",
    "properties": {
      "hostname": {"type": "string"},
      "uptime_seconds": {"type": "integer"},
      "cpu": {
        "type": "object",
        "properties": {"usage_percent": {"type": "number"}, "cores": {"type": "integer"}},
        "required": ["usage_percent", "cores"]
      },
      "memory": {
        "type": "object",
        "properties": {
          "total_bytes": {"type": "integer"}, "used_bytes": {"type": "integer"},
          "available_bytes": {"type": "integer"}, "used_percent": {"type": "number"},
          "total_gb": {"type": "number"}, "used_gb": {"type": "number"}
        },
        "required": ["total_bytes", "used_bytes", "available_bytes", "used_percent", "total_gb", "used_gb"]
      },
      "disk": {"type": "array", "items": {
        "type": "object",
        "properties": {
          "mountpoint": {"type": "string"}, "device": {"type": "string"},
          "total_bytes": {"type": "integer"}, "used_bytes": {"type": "integer"},
          "free_bytes": {"type": "integer"}, "used_percent": {"type": "number"},
          "total_gb": {"type": "number"}, "used_gb": {"type": "number"}
        },
        "required": ["mountpoint", "device", "total_bytes", "used_bytes", "free_bytes", "used_percent",
                     "total_gb", "used_gb"]
      }},
      "collected_at": {"type": "string"}
    },
    "required": ["hostname", "uptime_seconds", "cpu", "memory", "disk", "collected_at"]
  })");
  return schema;
}

// "unit" is required even when no filter was given: the result then carries an empty string, not
// null and not a missing member.
const json::value& hostLogs() {
  static const json::value schema = parsed(R"({
    "type": "object",
    "properties": {
      "lines": {"type": "integer"}, "logs": {"type": "string"},
      "unit": {"type": "string", "description": "the unit filter, empty for none"}
    },
    "required": ["lines", "logs", "unit"]
  })");
  return schema;
}

// Also the data of a refused or failed real installation (isError true).
const json::value& installPackage() {
  // The "status" list is closed, so a new status in the tool must be added here too, or clients
  // that check results will reject it. Twelve of the fifteen members are required;
  // "denial_reasons", "install_command" and "install_output" may be absent. The three "would_"
  // lists must be arrays even when there is nothing to name, so an empty one is [] and not null.
  static const json::value schema = parsed(R"({
    "type": "object",
    "properties": {
      "package": {"type": "string"},
      "status": {"type": "string", "enum": ["safe", "denied", "already_installed", "package_not_found",
        "no_installation_candidate", "dependency_error", "error", "installed", "install_failed"]},
      "would_install": {"type": "array", "items": {"type": "string"}},
      "would_upgrade": {"type": "array", "items": {"type": "string"}},
      "would_remove": {"type": "array", "items": {"type": "string"}},
      "new_packages": {"type": "integer"},
      "upgraded_count": {"type": "integer"},
      "removed_count": {"type": "integer"},
      "download_size": {"type": "string"},
      "installed_size": {"type": "string"},
      "safe_to_install": {"type": "boolean"},
      "denial_reasons": {"type": "array", "items": {"type": "string"}},
      "install_command": {"type": "string"},
      "installed": {"type": "boolean"},
      "install_output": {"type": "string"}
    },
    "required": ["package", "status", "would_install", "would_upgrade", "would_remove", "new_packages",
                 "upgraded_count", "removed_count", "download_size", "installed_size", "safe_to_install",
                 "installed"]
  })");
  return schema;
}

// "processes" may be null but not absent: {"count":0,"processes":null} conforms, {"count":0} does
// not. The "items" rule applies only to arrays, so it does not get in the way of null. Within an
// entry only "pid" and "name" are certain; a client must allow for the memory and CPU figures
// being missing.
const json::value& topSwapProcesses() {
  static const json::value schema = parsed(R"({
    "type": "object",
    "properties": {
      "count": {"type": "integer"},
      "processes": {
        "type": ["array", "null"],
        "description": "null when no process has memory swapped out",
        "items": {
          "type": "object",
          "properties": {
            "pid": {"type": "integer"}, "name": {"type": "string"}, "memory_mb": {"type": "number"},
            "cpu_percent": {"type": "number"}, "memory_percent": {"type": "number"}
          },
          "required": ["pid", "name"]
        }
      }
    },
    "required": ["count", "processes"]
  })");
  return schema;
}

// Only "deviation_duration" may be missing at the top level; the four objects and all their
// members are required. JSON has no infinity or NaN, so both multipliers must be finite numbers
// even when a baseline is zero.
const json::value& networkTraffic() {
  static const json::value schema = parsed(R"({
    "type": "object",
    "properties": {
      "alert_config": {
        "type": "object",
        "properties": {"duration_seconds": {"type": "integer"}, "in_alert_state": {"type": "boolean"}},
        "required": ["duration_seconds", "in_alert_state"]
      },
      "baseline": {
        "type": "object",
        "properties": {
          "in_kbps": {"type": "number"}, "out_kbps": {"type": "number"},
          "sample_count": {"type": "integer"}, "window_size": {"type": "integer"}
        },
        "required": ["in_kbps", "out_kbps", "sample_count", "window_size"]
      },
      "current": {
        "type": "object",
        "properties": {"in_kbps": {"type": "number"}, "out_kbps": {"type": "number"}},
        "required": ["in_kbps", "out_kbps"]
      },
      "deviation": {
        "type": "object",
        "properties": {
          "in_deviation": {"type": "boolean"}, "in_multiplier": {"type": "number"},
          "out_deviation": {"type": "boolean"}, "out_multiplier": {"type": "number"},
          "threshold": {"type": "number"}
        },
        "required": ["in_deviation", "in_multiplier", "out_deviation", "out_multiplier", "threshold"]
      },
      "deviation_duration": {"type": "string", "description": "how long the current deviation has lasted"}
    },
    "required": ["alert_config", "baseline", "current", "deviation"]
  })");
  return schema;
}

// Also the data of a refused command (isError true, "accepted" false).
const json::value& executeCommand() {
  // One schema covers both a command that ran and a refused one, so only the two members they
  // share are required. A missing "exit_code" means 0 only when "accepted" is true; a refusal such
  // as {"command":"x","accepted":false} has none because nothing ran. "accepted" must stay a
  // boolean: isRefusedCommand() in the envelope code tests for the boolean false, and any other
  // type would turn the refusal into a plain JSON-RPC error.
  static const json::value schema = parsed(R"({
    "type": "object",
    "properties": {
      "command": {"type": "string", "description": "the command line that ran, or the refused name"},
      "accepted": {"type": "boolean"},
      "reason": {"type": "string"},
      "exit_code": {"type": "integer", "description": "left out for 0"},
      "stdout": {"type": "string"},
      "stderr": {"type": "string"},
      "duration": {"type": "string"},
      "timed_out": {"type": "boolean"},
      "timeout_seconds": {"type": "integer"}
    },
    "required": ["command", "accepted"]
  })");
  return schema;
}

// Every entry states "available", so a client can tell from the entry itself whether the command
// can be used. An empty "commands" array with a "count" of 0 conforms.
const json::value& listCommands() {
  static const json::value schema = parsed(R"({
    "type": "object",
    "properties": {
      "commands": {"type": "array", "items": {
        "type": "object",
        "properties": {
          "name": {"type": "string"}, "command": {"type": "string"}, "binary": {"type": "string"},
          "description": {"type": "string"}, "available": {"type": "boolean"}
        },
        "required": ["name", "command", "binary", "description", "available"]
      }},
      "count": {"type": "integer"}
    },
    "required": ["commands", "count"]
  })");
  return schema;
}

}  // namespace luma::output_schemas
