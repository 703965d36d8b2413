/*
 * Turns a time point into RFC 3339 text and zone names into date library zones, and supplies the
 * process-wide real clock. Both public formatters go through one private routine that shifts the
 * instant by the zone's offset and then splits it into calendar fields. Failures of the zone
 * lookup leave as an Error, not an exception.
 */
#include "base/time.h"

#include <thread>

#include <date/tz.h>
#include <fmt/format.h>

namespace luma {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

std::string format(std::chrono::system_clock::time_point t, const date::time_zone* zone, bool fraction) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  seconds offset{0};
  if (zone) offset = zone->get_info(time_point_cast<seconds>(ns)).offset;
  auto local = ns + offset;
  // floor, not a cast that truncates towards zero, keeps the time of day non-negative before 1970:
  // one second before the epoch is 23:59:59 on 1969-12-31.
  auto day = floor<days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<nanoseconds> tod{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (fraction && tod.subseconds().count() != 0) {
    // Padding to nine digits keeps the leading zeros: 5 ms is 5000000 ns, so "005000000", trimmed
    // to "005".
    std::string frac = fmt::format("{:09}", tod.subseconds().count());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == seconds{0}) {
    out += "Z";
  } else {
    auto total = offset.count();
    char sign = total < 0 ? '-' : '+';
    // The sign is already taken, so the divisions work on a positive count: -12600 gives 3 and 210
    // % 60 = 30, written "-03:30".
    if (total < 0) total = -total;
    out += fmt::format("{}{:02}:{:02}", sign, total / 3600, total / 60 % 60);
  }
  return out;
}

}  // namespace

Clock& systemClock() {
  // Built on the first call; the language makes that initialisation thread-safe.
  static SystemClock clock;
  return clock;
}

Result<const date::time_zone*> loadLocation(std::string_view name) {
  try {
    if (name.empty() || name == "UTC") return date::locate_zone("UTC");
    if (name == "Local") return date::current_zone();
    // locate_zone throws for a name it does not know. The pointer belongs to the library's zone
    // database, so callers do not free it.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return Error("unknown time zone " + std::string(name));
  }
}

std::string formatRFC3339Nano(std::chrono::system_clock::time_point t, const date::time_zone* zone) {
  return format(t, zone, true);
}

std::string formatRFC3339(std::chrono::system_clock::time_point t, const date::time_zone* zone) {
  return format(t, zone, false);
}

}  // namespace luma
