/*
 * Turns a JSON value into text through the engine in base/json_write_detail.h, and answers two
 * questions about values without writing them: how long the text is at least, and whether two
 * values match. The checked and the trusted writers share one path and differ only in what they do
 * with the first non-finite number the engine reports. The size and comparison walks keep their
 * own stack of pointers into the values, which must not change meanwhile.
 */
#include "base/json_write.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_write_detail.h"

namespace luma::json {
namespace {

using detail::Indent;

std::string writeUnchecked(const value& v, Indent indent, std::optional<double>& bad) {
  std::string out;
  out.reserve(256);
  detail::appendValue(out, v, indent, bad);
  return out;
}

Result<std::string> writeChecked(const value& v, Indent indent) {
  std::optional<double> bad;
  std::string out = writeUnchecked(v, indent, bad);
  // The engine does not stop at a bad number: it writes null and goes on, so the finished text has
  // to be thrown away here.
  if (bad) return Error("json: unsupported value: " + formatNumber(*bad));
  return out;
}

}  // namespace

Result<std::string> write(const value& v) { return writeChecked(v, detail::kCompact); }

Result<std::string> writeIndented(const value& v) { return writeChecked(v, detail::kTwoBlanks); }

std::string writeTrusted(const value& v) {
  std::optional<double> bad;
  return writeUnchecked(v, detail::kCompact, bad);
}

std::string writeIndentedTrusted(const value& v, std::size_t blanksPerLevel) {
  std::optional<double> bad;
  return writeUnchecked(v, blanksPerLevel, bad);
}

std::string formatNumber(double d) {
  // NaN and infinities are answered first because appendNumber() expects a finite number; the
  // error texts above rely on these names.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string out;
  detail::appendNumber(out, d);
  return out;
}

std::size_t sizeHint(const value& root) {
  std::size_t size = 0;
  std::vector<const value*> pending{&root};
  while (!pending.empty()) {
    const value* v = pending.back();
    pending.pop_back();
    // Even the shortest value, such as 7, takes one byte. {"ab":"cde"} counts 1 + 2 for the object
    // and key, then 1 + 3 for the string: 7, against 12 bytes written.
    size += 1;
    if (v->is_string()) {
      size += v->get_string().size();
    } else if (v->is_object()) {
      for (const auto& member : v->get_object()) {
        size += member.key().size();
        pending.push_back(&member.value());
      }
    } else if (v->is_array()) {
      for (const value& element : v->get_array()) pending.push_back(&element);
    }
  }
  return size;
}

bool identical(const value& a, const value& b) {
  std::vector<std::pair<const value*, const value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    // Also makes the getters below valid for both sides. An int64 1 and a uint64 1 differ here,
    // though both are written as 1.
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case boost::json::kind::null:
        break;
      case boost::json::kind::bool_:
        if (x->get_bool() != y->get_bool()) return false;
        break;
      case boost::json::kind::int64:
        if (x->get_int64() != y->get_int64()) return false;
        break;
      case boost::json::kind::uint64:
        if (x->get_uint64() != y->get_uint64()) return false;
        break;
      case boost::json::kind::double_:  // bit for bit: 0 and -0 are written apart
        if (std::bit_cast<std::uint64_t>(x->get_double()) != std::bit_cast<std::uint64_t>(y->get_double()))
          return false;
        break;
      case boost::json::kind::string:
        if (x->get_string() != y->get_string()) return false;
        break;
      case boost::json::kind::array: {
        const array& xs = x->get_array();
        const array& ys = y->get_array();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case boost::json::kind::object: {
        const object& xs = x->get_object();
        const object& ys = y->get_object();
        // The loop below tests only xi against its end, so equal sizes keep yi in range.
        if (xs.size() != ys.size()) return false;
        for (auto xi = xs.begin(), yi = ys.begin(); xi != xs.end(); ++xi, ++yi) {
          if (xi->key() != yi->key()) return false;
          pending.emplace_back(&xi->value(), &yi->value());
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace luma::json
