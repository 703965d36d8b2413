// `luma configure`: the interactive wizard that asks for the settings on standard output, reads
// the answers from standard input through one buffered reader, and writes the configuration file
// (mode 0600, atomically: a temporary file in the same directory renamed over the path).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "base/error.h"

namespace luma {

// Runs the wizard with the arguments after "configure". Returns on success; ends the process
// itself with status 1 (or 2 for a flag error, 0 for -h) otherwise.
void runConfigure(const std::vector<std::string>& args);

// The wizard over the given input descriptor and output streams; returns the exit status.
int configureWith(const std::vector<std::string>& args, int inputFD, std::FILE* out, std::FILE* err);

// The three header lines written before the YAML.
extern const char* const kConfigFileHeader;

}  // namespace luma
