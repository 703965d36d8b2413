/*
 * Reads the YAML configuration into a Config in two stages. Decoding copies the keys that are
 * present and leaves the others zero or empty; loadConfig then checks required keys and replaces
 * zeros with defaults. Type errors travel as a private exception through the decoding helpers and
 * become a Result in parseConfig, so callers see only Errors.
 */
#include "config/config.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace luma {
namespace {

// Decoding errors carry the key path and the line, since yaml-cpp's own conversion errors name
// neither.
struct DecodeError {
  // Text without the "yaml: " prefix, which parseConfig adds.
  std::string message;
};

// Names what was found for an error text: a collection by its kind only, a scalar with its text,
// as in !!str `abc`.
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "!!str `" + node.Scalar() + "`";
  }
}

[[noreturn]] void fail(const YAML::Node& node, const std::string& key, const char* type) {
  throw DecodeError{fmt::format("line {}: cannot unmarshal {} into {} ({})", node.Mark().line + 1,
                                describe(node), type, key)};
}

// A key with no value ("port:") is null in YAML and counts as left out, just like a missing key.
bool present(const YAML::Node& node) { return node.IsDefined() && !node.IsNull(); }

// Leaves `out` untouched when the key is absent or null, as the other read helpers do; the
// defaults in loadConfig rely on that. The scalar is taken as written, so an id of 007 stays
// "007". `path` serves only the error text, while `name` is the key looked up.
void readText(const YAML::Node& parent, const char* name, const std::string& path, std::string& out) {
  YAML::Node n = parent[name];
  if (!present(n)) return;
  if (!n.IsScalar()) fail(n, path, "string");
  out = n.Scalar();
}

void readInt(const YAML::Node& parent, const char* name, const std::string& path, int64_t& out) {
  YAML::Node n = parent[name];
  if (!present(n)) return;
  if (!n.IsScalar()) fail(n, path, "int64");
  // The conversion throws for text such as "30s" or "3.5". Catching it here adds the key path,
  // which parseConfig's general YAML handler could not supply.
  try {
    out = n.as<int64_t>();
  } catch (const YAML::Exception&) {
    fail(n, path, "int64");
  }
}

void readDouble(const YAML::Node& parent, const char* name, const std::string& path, double& out) {
  YAML::Node n = parent[name];
  if (!present(n)) return;
  if (!n.IsScalar()) fail(n, path, "float64");
  try {
    // Whole numbers are accepted too: "80" reads as 80.0.
    out = n.as<double>();
  } catch (const YAML::Exception&) {
    fail(n, path, "float64");
  }
}

void readBool(const YAML::Node& parent, const char* name, const std::string& path, bool& out) {
  YAML::Node n = parent[name];
  if (!present(n)) return;
  if (!n.IsScalar()) fail(n, path, "bool");
  try {
    // yaml-cpp also takes words such as yes, no, on and off as booleans.
    out = n.as<bool>();
  } catch (const YAML::Exception&) {
    fail(n, path, "bool");
  }
}

// A section that is absent or null stays zero; anything but a mapping is a type error.
YAML::Node section(const YAML::Node& parent, const char* name, const std::string& path, bool& found) {
  YAML::Node n = parent[name];
  // Tells the caller whether the returned node may be indexed; reading keys from an undefined node
  // would make yaml-cpp throw.
  found = present(n);
  if (found && !n.IsMap()) fail(n, path, "a mapping");
  return n;
}

Config decode(const YAML::Node& root) {
  Config c;
  // An empty file has a null root and decodes to a zero Config without an error; loadConfig then
  // refuses it for the missing server.id.
  if (!present(root)) return c;
  if (!root.IsMap()) fail(root, "top level", "a mapping");
  // One flag serves every section call and is overwritten each time, so it has to be tested before
  // the next call. The nested calls under monitoring are fine because the outer test is already
  // done by then.
  bool found = false;

  YAML::Node server = section(root, "server", "server", found);
  if (found) {
    readText(server, "name", "server.name", c.Server.Name);
    readText(server, "id", "server.id", c.Server.ID);
  }
  readText(root, "heartbeat_webhook_url", "heartbeat_webhook_url", c.HeartbeatWebhookURL);
  readInt(root, "interval_seconds", "interval_seconds", c.IntervalSeconds);
  readText(root, "timezone", "timezone", c.Timezone);

  YAML::Node mon = section(root, "monitoring", "monitoring", found);
  if (found) {
    readBool(mon, "enabled", "monitoring.enabled", c.Monitoring.Enabled);
    readInt(mon, "interval_seconds", "monitoring.interval_seconds", c.Monitoring.IntervalSeconds);
    readText(mon, "webhook_url", "monitoring.webhook_url", c.Monitoring.WebhookURL);
    YAML::Node th = section(mon, "thresholds", "monitoring.thresholds", found);
    if (found) {
      readDouble(th, "cpu_percent", "monitoring.thresholds.cpu_percent", c.Monitoring.Thresholds.CPUPercent);
      readDouble(th, "memory_percent", "monitoring.thresholds.memory_percent",
                 c.Monitoring.Thresholds.MemoryPercent);
      readDouble(th, "disk_percent", "monitoring.thresholds.disk_percent", c.Monitoring.Thresholds.DiskPercent);
      readDouble(th, "swap_percent", "monitoring.thresholds.swap_percent", c.Monitoring.Thresholds.SwapPercent);
    }
    YAML::Node net = section(mon, "network", "monitoring.network", found);
    if (found) {
      readBool(net, "enabled", "monitoring.network.enabled", c.Monitoring.Network.Enabled);
      readInt(net, "baseline_window", "monitoring.network.baseline_window", c.Monitoring.Network.BaselineWindow);
      readDouble(net, "deviation_multiplier", "monitoring.network.deviation_multiplier",
                 c.Monitoring.Network.DeviationMultiplier);
      readInt(net, "duration_seconds", "monitoring.network.duration_seconds", c.Monitoring.Network.DurationSeconds);
    }
  }

  YAML::Node mcp = section(root, "mcp", "mcp", found);
  if (found) {
    readBool(mcp, "enabled", "mcp.enabled", c.MCP.Enabled);
    readInt(mcp, "port", "mcp.port", c.MCP.Port);
    readText(mcp, "api_key", "mcp.api_key", c.MCP.APIKey);
    readBool(mcp, "debug", "mcp.debug", c.MCP.Debug);
  }

  YAML::Node deploy = section(root, "container_deploy", "container_deploy", found);
  if (found) {
    YAML::Node prefixes = deploy["allowed_image_prefixes"];
    if (present(prefixes)) {
      // A single string is refused, not treated as a list of one. An empty list gives the same
      // result as leaving the key out.
      if (!prefixes.IsSequence()) fail(prefixes, "container_deploy.allowed_image_prefixes", "[]string");
      for (const YAML::Node& item : prefixes) {
        // Passing the item, not the list, makes the error give the line of the bad entry.
        if (!item.IsScalar()) fail(item, "container_deploy.allowed_image_prefixes", "string");
        c.ContainerDeploy.AllowedImagePrefixes.push_back(item.Scalar());
      }
    }
  }
  return c;
}

}  // namespace

// Decodes only: required keys and defaults are not handled here, so a Config from this call may
// still hold zeros that mean "unset".
Result<Config> parseConfig(const std::string& text) {
  try {
    // DecodeError does not derive from YAML::Exception, so each needs its own handler below.
    return decode(YAML::Load(text));
  } catch (const DecodeError& e) {
    return Error("yaml: " + e.message);
  } catch (const YAML::Exception& e) {
    // e.msg without yaml-cpp's own "yaml-cpp: error at line..." decoration.
    return Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

Result<Config> loadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return wrap("failed to read config file", errnoError("open " + path, errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return wrap("failed to read config file", errnoError("read " + path, errno));

  Result<Config> parsed = parseConfig(text.str());
  if (!parsed) return wrap("failed to parse config file", parsed.error());
  Config c = std::move(parsed).value();

  // The checks run in order and the first failure is returned, so a file lacking both required
  // keys reports server.id.
  if (c.Server.ID.empty()) return Error("server.id is required in config");
  if (c.HeartbeatWebhookURL.empty()) return Error("heartbeat_webhook_url is required in config");
  // Only an empty name is replaced; whether the zone exists is not checked here.
  if (c.Timezone.empty()) c.Timezone = "Europe/Berlin";

  // With monitoring off, its fields are neither checked nor defaulted and keep what the file gave,
  // zeros included.
  if (c.Monitoring.Enabled) {
    auto& m = c.Monitoring;
    // Only an exact zero means "unset"; negatives that would break a timer or window are refused.
    if (m.IntervalSeconds < 0) return Error("monitoring.interval_seconds must not be negative");
    if (m.IntervalSeconds == 0) m.IntervalSeconds = 300;
    // A threshold written as 0 looks the same as one left out and becomes 80, whereas 0.5 is kept.
    if (m.Thresholds.CPUPercent == 0) m.Thresholds.CPUPercent = 80;
    if (m.Thresholds.MemoryPercent == 0) m.Thresholds.MemoryPercent = 85;
    if (m.Thresholds.DiskPercent == 0) m.Thresholds.DiskPercent = 90;
    if (m.Thresholds.SwapPercent == 0) m.Thresholds.SwapPercent = 20;
    // Network defaults need both switches on, since this block sits inside the monitoring one.
    if (m.Network.Enabled) {
      if (m.Network.BaselineWindow < 0) return Error("monitoring.network.baseline_window must not be negative");
      if (m.Network.BaselineWindow == 0) m.Network.BaselineWindow = 12;
      if (m.Network.DeviationMultiplier == 0) m.Network.DeviationMultiplier = 3;
      if (m.Network.DurationSeconds == 0) m.Network.DurationSeconds = 300;
    }
  }
  // Independent of monitoring; a disabled server keeps port 0 if none was given.
  if (c.MCP.Enabled && c.MCP.Port == 0) c.MCP.Port = 3000;
  return c;
}

}  // namespace luma
