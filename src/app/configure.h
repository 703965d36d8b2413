// `luma configure`: the interactive wizard that writes the configuration file.
#pragma once

#include <string>
#include <vector>

namespace luma {

// Runs the wizard with the arguments after "configure". Returns on success; ends the process
// itself with status 1 (or 2 for a flag error) on failure.
void runConfigure(const std::vector<std::string>& args);

}  // namespace luma
