/*
 * Turns command-line arguments into a printed, redacted configuration and an exit status.
 * checkConfigWith parses the flags, loads the file, runs the start checks and renders YAML,
 * returning at the first step that fails. The renderer gets only the copy made by redactedConfig,
 * never the loaded values themselves.
 */
#include "app/check_config.h"

#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "app/service.h"
#include "app/start_checks.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/redaction.h"
#include "config/config_load.h"
#include "config/config_yaml.h"
#include "config/options.h"

namespace luma {
namespace {

void write(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

namespace {

// An empty value stays empty, so the output still shows that nothing is set.
void hide(std::string& value) {
  if (!value.empty()) value = "[REDACTED]";
}

// The value of one option as check-config shows it (options.h: Redact).
template <class T>
void redact(T& value, Redact how) {
  // std::visit instantiates this for every field type, so the branches are chosen at compile time:
  // hide(value) would not compile for a vector.
  if constexpr (std::is_same_v<T, std::string>) {
    if (how == Redact::Secret) hide(value);
    if (how == Redact::URL) value = redactedURL(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (how == Redact::URL)
      for (std::string& url : value) url = redactedURL(url);
  } else if constexpr (std::is_same_v<T, std::vector<MCPKeyConfig>>) {
    // Both key fields are hidden whatever `how` says; Name stays readable.
    for (MCPKeyConfig& key : value) {
      hide(key.Key);
      hide(key.KeySHA256);
    }
  }
  // Other kinds of value hold nothing to hide; the table refuses a redaction for them.
}

}  // namespace

Config redactedConfig(const Config& config) {
  Config out = config;
  for (const Option& option : configOptions()) {
    if (option.redact == Redact::None) continue;
    // `field` picks the member out of the copy, so `config` itself keeps its secrets.
    std::visit([&](auto field) { redact(field(out), option.redact); }, option.member);
  }
  return out;
}

int checkConfigWith(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  FlagSet flags("luma check-config");
  std::string* path = flags.stringFlag("config", configPathDefault(), "path to config.yaml");
  FlagSet::Outcome parsed = flags.parse(args);
  if (parsed == FlagSet::Outcome::Help) {
    write(err, flags.usage());
    return 0;
  }
  if (parsed == FlagSet::Outcome::Error) {
    write(err, flags.errorMessage() + "\n" + flags.usage());
    return 2;
  }
  if (!flags.rest().empty()) {
    write(err, fmt::format("unexpected argument: {}\n{}", escapeControl(flags.rest()[0]), flags.usage()));
    return 2;
  }

  Result<Config> loaded = loadConfig(*path);
  if (!loaded) {
    write(err, configFailureLine(loaded.error().message()) + "\n");
    return 1;
  }
  StartChecked checked = checkAtStart(*loaded);
  if (!checked.problems.empty()) {
    // Any problem gives status 1 here, even one that mainEntry only passes on because stopping()
    // does not return it.
    for (const StartProblem& p : checked.problems) write(err, p.line + "\n");
    return 1;
  }
  // Advice that does not stop the service, as the service logs it.
  if (std::optional<std::string> warning = configPermissionWarning(*path, *loaded)) write(err, *warning + "\n");
  Result<std::string> yaml = renderConfigYAML(redactedConfig(*loaded), YAMLKeys::Every);
  if (!yaml) {
    write(err, configFailureLine(yaml.error().message()) + "\n");
    return 1;
  }
  // Written only after rendering succeeded, so a failure leaves `out` without a "configuration OK"
  // line.
  write(out, fmt::format("configuration OK: {}\n{}", escapeControl(*path), *yaml));
  return 0;
}

}  // namespace luma
