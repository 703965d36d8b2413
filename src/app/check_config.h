// `luma check-config [-config PATH]`: loads the configuration exactly as the service does, runs
// the service's start-time checks (app/start_checks.h), and prints either
// "configuration OK: PATH" and the effective settings as YAML (defaults applied, every secret
// "[REDACTED]") on standard output with status 0, or the lines the service would log on standard
// error with status 1. Never contacts the network, starts nothing, writes no file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"

namespace luma {

// The arguments after "check-config"; returns the exit status (2 for a flag error, 0 for -h).
int checkConfigWith(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// `config` as check-config prints it: every option whose row says so (options.h: Redact) with its
// secret replaced by "[REDACTED]" (when not empty) or its URL's credentials redacted.
Config redactedConfig(const Config& config);

}  // namespace luma
