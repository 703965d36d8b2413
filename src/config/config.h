// The configuration file: the Config record and loadConfig.
//
// Config is read once at start-up, with every default applied by loadConfig, and is read-only from
// then on: it is shared by const reference, so tasks read it without a lock. The keys, defaults
// and checks are declared in one table, config/options.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace luma {

struct ServerConfig {
  std::string Name;
  std::string ID;
};

struct ThresholdsConfig {
  double CPUPercent = 0;
  double MemoryPercent = 0;
  double DiskPercent = 0;
  double SwapPercent = 0;
};

struct NetworkConfig {
  bool Enabled = false;
  int64_t BaselineWindow = 0;
  double DeviationMultiplier = 0;
  int64_t DurationSeconds = 0;
};

// The longest any setting in seconds that becomes a duration may be (one year): far beyond any
// useful interval, and far below where seconds overflow a clock's duration.
inline constexpr int64_t kMaxIntervalSeconds = 31'536'000;

// The most retries monitoring.webhook_retries may ask for.
inline constexpr int64_t kMaxWebhookRetries = 20;

// The alert engines that take every confirmed alert besides the webhook: each base URL an
// instance of one cluster ("http://127.0.0.1:9093"); empty: none.
struct AlertmanagerConfig {
  std::vector<std::string> URLs;
  std::string BearerToken;  // sent as "Authorization: Bearer ..." to every instance; "": none
};

struct MonitoringConfig {
  bool Enabled = false;
  int64_t IntervalSeconds = 0;
  std::string WebhookURL;
  int64_t WebhookRetries = 0;  // more attempts for an alert POST that failed in a way that may pass; 0: none
  ThresholdsConfig Thresholds;
  NetworkConfig Network;
  AlertmanagerConfig Alertmanager;
};

// One more key for the MCP server (mcp.keys), with its own name and limits.
struct MCPKeyConfig {
  std::string Name;                // shown in the audit record and the log, never the key
  std::string Key;                 // the key itself, or
  std::string KeySHA256;           // its SHA-256 as 64 hex digits, so the file need not hold it
  bool ReadOnly = false;           // the tools that change the host are off for this key
  std::vector<std::string> Tools;  // allow list; empty: every tool the other rules allow

  bool operator==(const MCPKeyConfig&) const = default;
};

// The MCP port's TLS: both files set, the port speaks HTTPS only; neither, plain HTTP.
struct TLSConfig {
  std::string CertFile;    // PEM: the certificate, then its chain
  std::string KeyFile;     // PEM private key (RSA or ECDSA), unencrypted
  std::string MinVersion;  // "1.2" or "1.3"
};

struct MCPConfig {
  bool Enabled = false;
  int64_t Port = 0;
  std::string APIKey;
  bool Debug = false;
  int64_t MaxConnections = 0;               // connections open at once
  int64_t IdleTimeoutSeconds = 0;           // a kept-alive connection's wait for its next request
  int64_t MaxQueuedCalls = 0;               // tool calls waiting for a thread
  int64_t MaxCallsPerKey = 0;               // tool calls of one key running or waiting
  bool ReadOnly = false;                    // the tools that change the host are off for every key
  std::vector<std::string> DisabledTools;   // tools off for every key
  std::vector<MCPKeyConfig> Keys;           // more keys besides APIKey
  std::string AuditLog;                     // file that receives the audit lines too; "": none
  bool AuditRequired = false;               // a host-changing tool runs only once its record is in AuditLog
  std::vector<std::string> AllowedOrigins;  // Origin values let through; empty: none
  std::string Bind;                         // address to listen on; "": every address
  TLSConfig TLS;
};

struct MetricsConfig {
  bool Enabled = false;
  std::string Listen;  // "host:port" of the metrics listener; an empty host: every address
};

struct ContainerDeployConfig {
  std::vector<std::string> AllowedImagePrefixes;
  // Directories that deploy_container's env files must lie in (symbolic links resolved); empty:
  // any absolute path.
  std::vector<std::string> AllowedEnvFileDirs;
};

struct Config {
  ServerConfig Server;
  std::string HeartbeatWebhookURL;
  int64_t IntervalSeconds = 0;
  // The periodic beats come this many seconds (at most one interval) after the interval's grid,
  // at an offset drawn once per start: a fleet started at one moment spreads its beats. 0: none.
  int64_t HeartbeatJitterSeconds = 0;
  std::string Timezone;
  MonitoringConfig Monitoring;
  MCPConfig MCP;
  MetricsConfig Metrics;
  ContainerDeployConfig ContainerDeploy;
};

// The largest configuration file that loadConfig reads (a real one is a few KiB).
inline constexpr size_t kMaxConfigBytes = 1 << 20;

}  // namespace luma
