// The process entry: picks the mode (version, configure, service) from the command line.
#pragma once

namespace luma {

// Runs luma with the process arguments and returns the exit status.
int mainEntry(int argc, char** argv);

}  // namespace luma
