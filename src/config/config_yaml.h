// A Config written as YAML: what `luma configure` writes to the configuration file and what
// `luma check-config` shows as the effective settings. The options come in the table's order
// (config/options.h, which is the field order), sections as nested keys, four blanks of
// indentation; a text is written plain when a YAML reader gives back that same text from it,
// else double-quoted. What is written reads back (parseConfig) to the same values.
// Pure and thread-safe.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace luma {

// Which options renderConfigYAML writes.
enum class YAMLKeys {
  Every,       // every option of config/options.h (check-config's effective settings)
  WizardFile,  // the options marked inWizardFile, and any other whose value differs from Config{}'s
};

// The configuration as YAML, in the table's order (which is the field order), four-space
// indentation, texts plain when a reader gives back the same text, else double-quoted.
Result<std::string> renderConfigYAML(const Config& config, YAMLKeys keys);

}  // namespace luma
