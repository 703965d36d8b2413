// Text forms used in log lines, messages and results.
//
// formatDuration: the compact unit form ("5m0s", "1.004s", "12ms", "1h2m3s", "0s", "1.5µs").
// quote: a text between double quotes, quotes and backslashes escaped with a backslash, and
//   what does not print escaped: \a \b \f \n \r \t \v, \xNN for other control bytes and bytes
//   that are not UTF-8, \uNNNN or \UNNNNNNNN for other characters.
// formatValue: the natural text form of a JSON value (the %v form): text unchanged, numbers in
//   their shortest %g form (7, 1.5, 1e+06, 1e-07), true/false, <nil> for null, lists as
//   [a b], objects as map[k:v ...] with sorted keys.
// formatFloat: a double in the %v form.
// escapeControl: outside text made safe for one log line: \n, \r, \t and other control bytes
//   (and DEL) escaped as \n, \r, \t or \xNN, bytes that are not UTF-8 as \xNN, C1 controls
//   (U+0080 to U+009F) and U+2028/U+2029 as \uNNNN, so that no client or program output can
//   forge a line or carry bytes a log reader would misread. Valid UTF-8 otherwise passes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace luma {

std::string formatDuration(std::chrono::nanoseconds d);
// `d` rounded to whole seconds, halves away from zero (100.5s -> 1m41s).
std::chrono::seconds roundToSecond(std::chrono::nanoseconds d);
std::string quote(std::string_view text);
std::string formatValue(const boost::json::value& v);
std::string formatFloat(double d);
std::string escapeControl(std::string_view text);

}  // namespace luma
