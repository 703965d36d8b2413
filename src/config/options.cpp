/*
 * Holds the option table and the lookups over it. Each row pairs a YAML path with a function that
 * yields a reference into Config, so code walking the table can reach a value without naming its
 * member. The table is checked as a whole during compilation, and a broken row stops the build.
 * The lookups lean on that: following a chain of conditions needs no test for a missing row, a
 * wrong type or a loop. Everything here is constant data, so the calls need no particular order.
 */
#include "config/options.h"

namespace luma {
namespace {

using std::string_view_literals::operator""sv;

// The table. Rows follow the field order of Config; keep each section's rows together.
// The formatter breaks designated initializers that hold lambdas apart: the table keeps its hand layout.
// clang-format off
constexpr Option kOptions[] = {
    {.path = "server.name",
     .member = +[](Config& c) -> auto& { return c.Server.Name; },
     .ask = {"Server name"},
     .inWizardFile = true},
    {.path = "server.id",
     .member = +[](Config& c) -> auto& { return c.Server.ID; },
     .required = true,
     .ask = {"Server ID"},
     .inWizardFile = true},
    {.path = "heartbeat_webhook_url",
     .member = +[](Config& c) -> auto& { return c.HeartbeatWebhookURL; },
     .required = true,
     .ask = {"Heartbeat webhook URL"},
     .inWizardFile = true,
     .redact = Redact::URL},
    {.path = "interval_seconds",
     .member = +[](Config& c) -> auto& { return c.IntervalSeconds; },
     .fallback = int64_t{60},
     .unset = Unset::BelowOne,
     .maximum = kMaxIntervalSeconds,
     .ask = {"Heartbeat interval (seconds)"},
     .inWizardFile = true},
    {.path = "heartbeat_jitter_seconds",
     .member = +[](Config& c) -> auto& { return c.HeartbeatJitterSeconds; },
     .refuseNegative = true,
     .maximum = kMaxIntervalSeconds},
    {.path = "timezone",
     .member = +[](Config& c) -> auto& { return c.Timezone; },
     .fallback = "Europe/Berlin"sv,
     .ask = {"Timezone (IANA, e.g. Europe/Berlin)"},
     .inWizardFile = true},

    {.path = "monitoring.enabled",
     .member = +[](Config& c) -> auto& { return c.Monitoring.Enabled; },
     .ask = {.label = "Enable monitoring?", .proposal = true},
     .inWizardFile = true},
    {.path = "monitoring.interval_seconds",
     .member = +[](Config& c) -> auto& { return c.Monitoring.IntervalSeconds; },
     .fallback = int64_t{300},
     .refuseNegative = true,
     .maximum = kMaxIntervalSeconds,
     .when = "monitoring.enabled",
     .ask = {"Monitoring interval (seconds)"},
     .inWizardFile = true},
    {.path = "monitoring.webhook_url",
     .member = +[](Config& c) -> auto& { return c.Monitoring.WebhookURL; },
     .when = "monitoring.enabled",
     .ask = {"Monitoring webhook URL (empty to disable alerts)"},
     .inWizardFile = true,
     .redact = Redact::URL},
    // 0 means no retries, so only a key left out takes the default. Every alert may be retried
    // this often, so a typo (1000) must not turn a receiver's outage into a flood.
    {.path = "monitoring.webhook_retries",
     .member = +[](Config& c) -> auto& { return c.Monitoring.WebhookRetries; },
     .fallback = int64_t{3},
     .unset = Unset::Absent,
     .refuseNegative = true,
     .maximum = kMaxWebhookRetries,
     .when = "monitoring.enabled"},
    {.path = "monitoring.thresholds.cpu_percent",
     .member = +[](Config& c) -> auto& { return c.Monitoring.Thresholds.CPUPercent; },
     .fallback = 80.0,
     .when = "monitoring.enabled",
     .ask = {"CPU alert threshold (%)"},
     .inWizardFile = true},
    {.path = "monitoring.thresholds.memory_percent",
     .member = +[](Config& c) -> auto& { return c.Monitoring.Thresholds.MemoryPercent; },
     .fallback = 85.0,
     .when = "monitoring.enabled",
     .ask = {"Memory alert threshold (%)"},
     .inWizardFile = true},
    {.path = "monitoring.thresholds.disk_percent",
     .member = +[](Config& c) -> auto& { return c.Monitoring.Thresholds.DiskPercent; },
     .fallback = 90.0,
     .when = "monitoring.enabled",
     .ask = {"Disk alert threshold (%)"},
     .inWizardFile = true},
    {.path = "monitoring.thresholds.swap_percent",
     .member = +[](Config& c) -> auto& { return c.Monitoring.Thresholds.SwapPercent; },
     .fallback = 20.0,
     .when = "monitoring.enabled",
     .ask = {"Swap alert threshold (%)"},
     .inWizardFile = true},
    {.path = "monitoring.network.enabled",
     .member = +[](Config& c) -> auto& { return c.Monitoring.Network.Enabled; },
     .when = "monitoring.enabled",
     .ask = {"Enable network traffic monitoring?"},
     .inWizardFile = true},
    {.path = "monitoring.network.baseline_window",
     .member = +[](Config& c) -> auto& { return c.Monitoring.Network.BaselineWindow; },
     .fallback = int64_t{12},
     .refuseNegative = true,
     .when = "monitoring.network.enabled",
     .ask = {"Baseline window (samples)"},
     .inWizardFile = true},
    {.path = "monitoring.network.deviation_multiplier",
     .member = +[](Config& c) -> auto& { return c.Monitoring.Network.DeviationMultiplier; },
     .fallback = 3.0,
     .when = "monitoring.network.enabled",
     .ask = {"Deviation multiplier"},
     .inWizardFile = true},
    {.path = "monitoring.network.duration_seconds",
     .member = +[](Config& c) -> auto& { return c.Monitoring.Network.DurationSeconds; },
     .fallback = int64_t{300},
     .maximum = kMaxIntervalSeconds,
     .when = "monitoring.network.enabled",
     .ask = {"Alert duration (seconds)"},
     .inWizardFile = true},
    {.path = "monitoring.alertmanager.urls",
     .member = +[](Config& c) -> auto& { return c.Monitoring.Alertmanager.URLs; },
     .when = "monitoring.enabled",
     .redact = Redact::URL},
    {.path = "monitoring.alertmanager.bearer_token",
     .member = +[](Config& c) -> auto& { return c.Monitoring.Alertmanager.BearerToken; },
     .when = "monitoring.enabled",
     .redact = Redact::Secret},

    {.path = "mcp.enabled",
     .member = +[](Config& c) -> auto& { return c.MCP.Enabled; },
     .ask = {"Enable MCP server?"},
     .inWizardFile = true},
    {.path = "mcp.port",
     .member = +[](Config& c) -> auto& { return c.MCP.Port; },
     .fallback = int64_t{3000},
     .when = "mcp.enabled",
     .ask = {.label = "MCP server port", .proposal = int64_t{3333}},
     .inWizardFile = true},
    {.path = "mcp.api_key",
     .member = +[](Config& c) -> auto& { return c.MCP.APIKey; },
     .when = "mcp.enabled",
     .ask = {.label = "MCP API key (empty to disable auth)", .secret = true},
     .inWizardFile = true,
     .redact = Redact::Secret},
    {.path = "mcp.debug",
     .member = +[](Config& c) -> auto& { return c.MCP.Debug; },
     .inWizardFile = true},
    // Limits take their default whether MCP is on or not, so that whoever reads them (the MCP
    // transport, built by mcpTransportLimits) never sees 0.
    {.path = "mcp.max_connections",
     .member = +[](Config& c) -> auto& { return c.MCP.MaxConnections; },
     .fallback = int64_t{4096},
     .unset = Unset::BelowOne},
    {.path = "mcp.idle_timeout_seconds",
     .member = +[](Config& c) -> auto& { return c.MCP.IdleTimeoutSeconds; },
     .fallback = int64_t{60},
     .unset = Unset::BelowOne,
     .maximum = kMaxIntervalSeconds},
    {.path = "mcp.max_calls_per_key",
     .member = +[](Config& c) -> auto& { return c.MCP.MaxCallsPerKey; },
     .fallback = int64_t{32},
     .unset = Unset::BelowOne},
    {.path = "mcp.max_queued_calls",
     .member = +[](Config& c) -> auto& { return c.MCP.MaxQueuedCalls; },
     .fallback = int64_t{256},
     .unset = Unset::BelowOne},
    {.path = "mcp.read_only",
     .member = +[](Config& c) -> auto& { return c.MCP.ReadOnly; }},
    {.path = "mcp.disabled_tools",
     .member = +[](Config& c) -> auto& { return c.MCP.DisabledTools; }},
    {.path = "mcp.keys",
     .member = +[](Config& c) -> auto& { return c.MCP.Keys; },
     .redact = Redact::Secret},
    {.path = "mcp.audit_log",
     .member = +[](Config& c) -> auto& { return c.MCP.AuditLog; }},
    {.path = "mcp.audit_required",
     .member = +[](Config& c) -> auto& { return c.MCP.AuditRequired; }},
    {.path = "mcp.allowed_origins",
     .member = +[](Config& c) -> auto& { return c.MCP.AllowedOrigins; }},
    {.path = "mcp.bind",
     .member = +[](Config& c) -> auto& { return c.MCP.Bind; }},

    {.path = "mcp.tls.cert_file",
     .member = +[](Config& c) -> auto& { return c.MCP.TLS.CertFile; }},
    {.path = "mcp.tls.key_file",
     .member = +[](Config& c) -> auto& { return c.MCP.TLS.KeyFile; }},
    {.path = "mcp.tls.min_version",
     .member = +[](Config& c) -> auto& { return c.MCP.TLS.MinVersion; },
     .fallback = "1.2"sv,
     .when = "mcp.enabled"},

    {.path = "metrics.enabled",
     .member = +[](Config& c) -> auto& { return c.Metrics.Enabled; }},
    {.path = "metrics.listen",
     .member = +[](Config& c) -> auto& { return c.Metrics.Listen; },
     .fallback = "127.0.0.1:9877"sv,
     .when = "metrics.enabled"},

    {.path = "container_deploy.allowed_image_prefixes",
     .member = +[](Config& c) -> auto& { return c.ContainerDeploy.AllowedImagePrefixes; },
     .inWizardFile = true},
    {.path = "container_deploy.allowed_env_file_dirs",
     .member = +[](Config& c) -> auto& { return c.ContainerDeploy.AllowedEnvFileDirs; }},
};
// clang-format on

// --- The table's own check, made while compiling -------------------------------------------
// A broken row stops the build at the call of tableError, whose argument the compiler prints.

void tableError(const char* /*why*/) {}  // not constexpr on purpose

// The alternative of OptionValue that matches each alternative of ConfigMember.
constexpr size_t kValueIndexOfMember[] = {1, 2, 3, 4, 0, 0};
// The array is indexed by the member's alternative: text gives 1 (string_view), int64 gives 2,
// double 3, bool 4, and both lists give 0, the monostate. Only the number of entries is compared
// here, so a change in the order of either variant must be carried into the array by hand.
static_assert(std::size(kValueIndexOfMember) == std::variant_size_v<ConfigMember>);

// Index 0 is the monostate, meaning no value, and fits every option. For mcp.port the member index
// is 1, which maps to 2, so int64_t{3000} fits while 3000.0, with index 3, does not. A list maps
// to 0 and so accepts no value at all.
constexpr bool valueFits(const Option& o, const OptionValue& v) {
  return v.index() == 0 || v.index() == kValueIndexOfMember[o.member.index()];
}

// A new list alternative in ConfigMember has to be added here too, or the rules on defaults and
// wizard questions for lists would not cover it.
constexpr bool isList(const Option& o) {
  return std::holds_alternative<ConfigField<std::vector<std::string>>>(o.member) ||
         std::holds_alternative<ConfigField<std::vector<MCPKeyConfig>>>(o.member);
}

// A yes/no option does not count as a number, so it can carry neither a maximum nor a refusal of
// negatives.
constexpr bool isNumber(const Option& o) {
  return std::holds_alternative<ConfigField<int64_t>>(o.member) ||
         std::holds_alternative<ConfigField<double>>(o.member);
}

// Whether `path` lies inside the section `section` ("a.b" is inside "a").
constexpr bool inside(std::string_view path, std::string_view section) {
  // The size test comes first because it keeps the index at the end in range, and it also makes a
  // path not lie inside itself. The dot test stops a mere common beginning from matching:
  // "mcp.port" is inside "mcp", "mcpx.port" is not.
  return path.size() > section.size() && path.starts_with(section) && path[section.size()] == '.';
}

// Each broken rule reaches a call of tableError, which cannot be evaluated at compile time, so the
// evaluation fails at that line and shows its text. A table that keeps the rules never reaches
// such a call and the function yields true. A new rule follows the same pattern: test the row,
// then call tableError with the reason.
constexpr bool checkTable() {
  constexpr size_t n = std::size(kOptions);
  for (size_t i = 0; i < n; ++i) {
    const Option& o = kOptions[i];
    // Paths are split at their dots, so "metrics..listen" would make renderConfigYAML print a
    // header without a name. The test for an empty path must stay first, since front() and back()
    // need at least one character.
    if (o.path.empty() || o.path.front() == '.' || o.path.back() == '.' || o.path.find("..") != o.path.npos)
      tableError("a path is empty or has an empty section name");
    if (!valueFits(o, o.fallback)) tableError("a default is not of its option's type");
    // A row without a question holds the monostate as its proposal and passes.
    if (!valueFits(o, o.ask.proposal)) tableError("a wizard proposal is not of its option's type");
    if (isList(o) && o.fallback.index() != 0) tableError("a list has no default but the empty list");
    // Being required means being non-empty, which has no counterpart for a number or a yes/no,
    // where 0 and false are ordinary values.
    if (o.required && !std::holds_alternative<ConfigField<std::string>>(o.member))
      tableError("only a text can be required");
    // A maximum of 0 stands for no maximum, so only other values count as a limit here.
    if ((o.refuseNegative || o.unset == Unset::BelowOne || o.maximum != 0) && !isNumber(o))
      tableError("only a number can refuse negatives, have a maximum or be unset below 1");
    if (o.ask.secret && !std::holds_alternative<ConfigField<std::string>>(o.member))
      tableError("only a text can be a secret answer");
    // An answer typed without echo must not be printed later by check-config, so the two marks are
    // tied together.
    if (o.ask.secret && o.redact != Redact::Secret) tableError("a secret answer must be redacted as a secret");
    // Lists are allowed because each entry can be cut down on its own, as for
    // monitoring.alertmanager.urls.
    if (o.redact == Redact::URL && !std::holds_alternative<ConfigField<std::string>>(o.member) &&
        !std::holds_alternative<ConfigField<std::vector<std::string>>>(o.member))
      tableError("only a text or a list of texts can be redacted as a URL");
    // A plain list of texts is refused: Redact::Secret is defined for a single text and for the
    // key fields of MCP key entries only.
    if (o.redact == Redact::Secret && !std::holds_alternative<ConfigField<std::string>>(o.member) &&
        !std::holds_alternative<ConfigField<std::vector<MCPKeyConfig>>>(o.member))
      tableError("only a text or a list of keys can be redacted as a secret");
    // Absent puts the default in place before the file is read, so without a default there would
    // be nothing to put there. With monitoring.webhook_retries, leaving the key out gives 3, while
    // a written 0 stays 0.
    if (o.unset == Unset::Absent && o.fallback.index() == 0)
      tableError("Unset::Absent names a row's default: give one");
    if (!o.ask.label.empty() && isList(o)) tableError("the wizard cannot ask for a list");
    // renderConfigYAML leaves out an unmarked option whose value equals that of Config{}, so
    // without the mark an answer of no or 0 would be missing from the file.
    if (!o.ask.label.empty() && !o.inWizardFile)
      tableError("an option the wizard asks for belongs in the wizard's file");
    if (!o.when.empty()) {
      bool found = false;
      // Searching only the rows above makes each condition point upward. A chain of conditions
      // therefore gets closer to the top with each step and must end, which optionApplies needs
      // for its loop to stop.
      for (size_t j = 0; j < i; ++j)
        if (kOptions[j].path == o.when) found = std::holds_alternative<ConfigField<bool>>(kOptions[j].member);
      if (!found) tableError("`when` must name a yes/no option declared above");
    }
    // This runs over the whole table rather than the earlier rows, because a key may stand before
    // or after the section it clashes with.
    for (size_t j = 0; j < n; ++j) {
      if (j != i && kOptions[j].path == o.path) tableError("a path is declared twice");
      // With both "metrics" and "metrics.listen" as rows, the one YAML key would have to hold a
      // plain value and nested keys at once.
      if (inside(kOptions[j].path, o.path)) tableError("a path is both a key and a section");
    }
    // Each section this row is in must not have been left by an earlier row: a section's rows
    // stand together, so the writer opens every section once.
    for (size_t dot = o.path.find('.'); dot != o.path.npos; dot = o.path.find('.', dot + 1)) {
      // Each enclosing section is tested in turn: for monitoring.network.enabled first
      // "monitoring", then "monitoring.network".
      std::string_view section = o.path.substr(0, dot);
      // If the row just above is in the section, this row merely continues it. Otherwise this row
      // opens the section, and no earlier row may have been in it.
      if (i == 0 || inside(kOptions[i - 1].path, section)) continue;
      // Say a monitoring.network row is followed by a monitoring.alertmanager row and then by
      // another monitoring.network row: the third finds the first one here and fails. Row i - 1 is
      // left out because the line above has already ruled it out.
      for (size_t j = 0; j + 1 < i; ++j)
        if (inside(kOptions[j].path, section)) tableError("the rows of a section must stand together");
    }
  }
  return true;
}

// The assertion forces the evaluation at compile time. Without it nothing would call checkTable
// and a broken row would build unnoticed.
static_assert(checkTable());

}  // namespace

// The span refers to a constant array with static lifetime, so it and pointers to its rows stay
// valid for the whole run.
std::span<const Option> configOptions() { return kOptions; }

// The match is on the full path of a key, so a section name such as "monitoring" gives nullptr.
// Paths are unique, which makes the first match the only one.
const Option* findConfigOption(std::string_view path) {
  for (const Option& o : kOptions)
    if (o.path == path) return &o;
  return nullptr;
}

// Walks from the option to the row its condition names, then to that row's own condition, until a
// row has none. For monitoring.network.baseline_window it reads monitoring.network.enabled, then
// monitoring.enabled; if the second is false the option does not apply, even with the first true.
// An option without a condition applies at once.
bool optionApplies(const Option& option, const Config& config) {
  for (const Option* o = &option; !o->when.empty();) {
    // The pointer is used without a null test, and std::get below expects a yes/no member.
    // checkTable establishes both for rows of the table, so the option passed in should be one of
    // those.
    o = findConfigOption(o->when);
    if (!readField(config, std::get<ConfigField<bool>>(o->member))) return false;
  }
  return true;
}

}  // namespace luma
