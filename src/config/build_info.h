// Build-time values: fixed when the executable is built, never changed at run time.
#pragma once

namespace luma::build {

extern const char* const version;  // release version: the project version unless overridden
extern const char* const commit;   // seven-digit source revision; empty outside git
extern const char* const channel;  // release channel, "staging" unless set at configure time
extern const char* const date;     // build time, RFC 3339 UTC with whole seconds

}  // namespace luma::build
