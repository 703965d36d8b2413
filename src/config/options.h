// The table of configuration options: every key of config.yaml declared once.
//
// One row names an option's YAML path, the Config member it fills, its default and when that
// default applies, the checks the loader makes, the question `luma configure` asks for it, and
// what `luma check-config` hides of it. The loader (decoding, defaults, checks), the wizard (its
// questions and the YAML it writes), check-config's redaction and the test of
// packaging/config.example.yaml all walk this table; none of them spells a key again.
//
// Adding an option: a member in config.h (its initial value the zero of its type: defaults live in
// the row), one row in options.cpp (in field order, beside its section), the key with its comment
// in packaging/config.example.yaml, and its use. options.cpp checks the table when it compiles
// (types of defaults, conditions, sections kept together, secrets redacted).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace luma {

// The way to a member of Config: a function giving a reference to it. Written in the table as a
// captureless lambda, e.g. +[](Config& c) -> auto& { return c.MCP.Port; }.
template <class T>
using ConfigField = T& (*)(Config&);

// The member an option fills; its alternative is the option's type:
// text (YAML string), whole number (int64), number (float64), yes/no (bool), list of texts,
// list of MCP keys (records whose fields config_load.cpp decodes and config_yaml.cpp writes).
// A new kind of value is one more alternative here, with its decoding in config_load.cpp and its
// writing in config_yaml.cpp.
using ConfigMember =
    std::variant<ConfigField<std::string>, ConfigField<int64_t>, ConfigField<double>, ConfigField<bool>,
                 ConfigField<std::vector<std::string>>, ConfigField<std::vector<MCPKeyConfig>>>;

// A default or a proposal, of the option's type (a text as string_view); monostate: none.
using OptionValue = std::variant<std::monostate, std::string_view, int64_t, double, bool>;

// When a value counts as unset, so that the default replaces it.
enum class Unset {
  Zero,      // 0, 0.0, "" (and an empty list)
  BelowOne,  // any value below 1 (numbers only)
  Absent,    // the key is left out (or null); a value written, 0 included, is kept. The default is
             // the value before the file is read, whatever `when` says.
};

// How `luma check-config` shows the value, so that it never prints a credential.
enum class Redact {
  None,
  Secret,  // "[REDACTED]" unless empty; for a list of MCP keys, each entry's key and key_sha256
  URL,     // the scheme and host only: user part and all after the host hidden (redactedURL); for a
           // list of URLs, each one
};

// The wizard's question for an option. An option without a label is not asked (it is written
// with its zero value).
struct Question {
  std::string_view label;
  // The answer taken on Enter when it differs from the option's default (the wizard proposes
  // port 3333, and monitoring on).
  OptionValue proposal = {};
  // Read without echo when the input is a terminal.
  bool secret = false;
};

struct Option {
  // The key path: section names and the key, joined by dots ("monitoring.thresholds.cpu_percent").
  std::string_view path;
  ConfigMember member;
  // The default; it applies to an unset value (see `unset`) while `when` holds.
  OptionValue fallback = {};
  Unset unset = Unset::Zero;
  // "<path> is required in config" when the text is empty (and `when` holds).
  bool required = false;
  // "<path> must not be negative" when the number is below 0 (and `when` holds).
  bool refuseNegative = false;
  // "<path> must be at most N" when the number is above N (and `when` holds); 0: no maximum.
  int64_t maximum = 0;
  // The path of a yes/no option, declared earlier, that must be true (with its own `when`) for
  // the default and the checks to apply and for the wizard to ask; empty: always.
  std::string_view when = {};
  Question ask = {};
  // The wizard's file always holds this key. The file keeps the form it has had since the first
  // release; a later option is written only when the answers set it (away from Config{}'s value).
  bool inWizardFile = false;
  // What check-config hides of the value. A secret answer of the wizard must be Redact::Secret.
  Redact redact = Redact::None;
};

// Every option, in the field order of Config, which is also the order of the YAML file and of the
// wizard's questions.
std::span<const Option> configOptions();

// The row for `path`, or nullptr.
const Option* findConfigOption(std::string_view path);

// Whether the option's `when` holds for `config` (following the chain of conditions).
bool optionApplies(const Option& option, const Config& config);

// The member of `config` that `field` names, read-only.
template <class T>
const T& readField(const Config& config, ConfigField<T> field) {
  return field(const_cast<Config&>(config));  // the field function only forms a reference
}

}  // namespace luma
