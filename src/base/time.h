// Clocks, time zones and RFC 3339 times.
//
// Code that waits or reads the clock takes a Clock, so tests can run long waits instantly.
// Time zones come from the host's zone database by IANA name.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace date {
class time_zone;
}

namespace luma {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::chrono::steady_clock::time_point steadyNow() = 0;
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;
};

// The real clock. Shared, thread-safe.
Clock& systemClock();

// A zone by IANA name: "" and "UTC" give UTC, "Local" the host's zone. Unknown names fail with
// "unknown time zone NAME". Thread-safe.
Result<const date::time_zone*> loadLocation(std::string_view name);

// RFC 3339 with fractional seconds as needed (trailing zeros dropped) and the zone's offset, "Z"
// for a zero offset (zone nullptr means UTC).
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t, const date::time_zone* zone = nullptr);
// The same with whole seconds.
std::string formatRFC3339(std::chrono::system_clock::time_point t, const date::time_zone* zone = nullptr);

}  // namespace luma
