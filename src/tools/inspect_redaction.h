// Hiding environment values in `docker inspect` output.
//
// A container's environment (Config.Env, a list of "NAME=value" texts) is where passwords and
// tokens live, so container_status never hands it on in the clear: every entry of each
// container's Config.Env that holds a "=" becomes "NAME=[REDACTED]" (the name kept, so a reader
// still sees what is set). Everything else stays: the document is re-written in docker's own
// layout (four-space indentation, members in their original order, empty lists and objects as
// [] and {}), with the original's leading and trailing white space.
//
// A document without any such entry comes back unchanged. Output that is not a container
// document (not JSON as a whole, cut at the output cap, not a list, or a list with an element
// that lacks "Id", "State" or a "Config" object, or whose Config.Env is not a list) is never
// handed on: its text could hold the environment in a shape the redaction does not see, so it
// becomes kInspectWithheld.
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace luma {

inline constexpr std::string_view kRedactedValue = "[REDACTED]";
inline constexpr std::string_view kInspectWithheld = "[inspect output withheld: not a container document]";

std::string redactInspectEnv(std::string_view inspectOutput);

}  // namespace luma
