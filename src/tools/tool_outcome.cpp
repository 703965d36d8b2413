/*
 * Builds tool outcomes and converts loosely typed call arguments. The readers look a key up once,
 * branch on the JSON kind found and hand back the caller's fallback on a mismatch, so a caller
 * cannot tell a bad value from a missing one. Integers sent as text go through a strict parser
 * that reports failure separately from the number.
 */
#include "tools/tool_outcome.h"

#include <cstdint>
#include <cmath>

namespace luma {

ToolOutcome toolSuccess(json::value data) { return ToolOutcome{true, std::move(data), ""}; }

ToolOutcome toolFailure(std::string message, json::value data) {
  return ToolOutcome{false, std::move(data), std::move(message)};
}

std::string getStringParam(const json::object& arguments, std::string_view key, std::string_view fallback) {
  auto it = arguments.find(key);
  // The kind is tested first because get_string does not check it.
  if (it == arguments.end() || !it->value().is_string()) return std::string(fallback);
  return std::string(it->value().get_string());
}

namespace {

// 2^63 as a double: the first value past the int64 range (doubles cannot hold INT64_MAX).
constexpr double kTwoPow63 = 9223372036854775808.0;

// An optional sign followed by decimal digits only, within the int64 range.
bool parseDecimal(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Also refuses a lone sign, such as "-".
  if (text.empty()) return false;
  // The negative side reaches one further, so -9223372036854775808 parses.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n never passes limit: with 922337203685477580 read, a final 8
    // fits only after a minus sign.
    if (n > (limit - digit) / 10) return false;
    n = n * 10 + digit;
  }
  // Negating while unsigned avoids signed overflow at 2^63.
  out = negative ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
  return true;
}

}  // namespace

int64_t getIntParam(const json::object& arguments, std::string_view key, int64_t fallback) {
  auto it = arguments.find(key);
  if (it == arguments.end()) return fallback;
  const json::value& v = it->value();
  switch (v.kind()) {
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      return v.get_uint64() <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v.get_uint64()) : fallback;
    case boost::json::kind::double_: {
      double d = std::trunc(v.get_double());
      // Casting an out-of-range double is undefined, so the range is tested first.
      if (!(d >= -kTwoPow63 && d < kTwoPow63)) return fallback;  // also NaN
      return static_cast<int64_t>(d);
    }
    case boost::json::kind::string: {
      int64_t n = 0;
      return parseDecimal(v.get_string(), n) ? n : fallback;
    }
    default:
      return fallback;
  }
}

}  // namespace luma
