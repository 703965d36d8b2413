// Reading a configuration: the file luma starts with, YAML text, and the defaults of the option
// table (options.h), with the checks the loader makes. Pure functions of their input (and the
// file), thread-safe.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace luma {

// Reads and validates the file at `path`, applying the defaults of options.h (those of a section
// only when the section is enabled; interval_seconds and the MCP limits also for any value below
// 1, whatever the section says; webhook_retries only when the key is left out). Only a regular
// file of at most kMaxConfigBytes is read.
// Errors: "failed to read config file: ..." (also "read PATH: is a directory",
// "read PATH: not a regular file", "read PATH: larger than 1048576 bytes"),
// "failed to parse config file: ...",
// "server.id is required in config", "heartbeat_webhook_url is required in config",
// "monitoring.interval_seconds must not be negative",
// "monitoring.network.baseline_window must not be negative",
// "monitoring.webhook_retries must be at most 20",
// "interval_seconds must be at most 31536000" (kMaxIntervalSeconds, each setting in seconds).
Result<Config> loadConfig(const std::string& path);

// The start-up warning for a configuration file that holds a credential and that group or
// others may read: "Warning: PATH is readable by other users and holds the MCP API key; run
// chmod 600 PATH" (PATH with control characters escaped; "the Alertmanager bearer token", or
// both, for monitoring.alertmanager.bearer_token). Nothing when neither mcp.api_key nor an
// mcp.keys entry holds a key in the clear and no bearer token is set, the file
// is readable by its owner only, or it cannot be examined.
std::optional<std::string> configPermissionWarning(const std::string& path, const Config& config);

// Decodes YAML text into a Config without defaults or checks (the wizard's round trip uses it);
// only a key whose default stands for its absence (Unset::Absent) has it when left out.
Result<Config> parseConfig(const std::string& text);

// The Config that a file naming no key gives, without the loader's checks (required texts stay
// empty): the start of a Config built in code (tests, benchmarks), so that it holds the limits a
// loaded one has.
Config defaultConfig();

}  // namespace luma
