#include "tools/inspect_redaction.h"

#include <cmath>
#include <exception>
#include <limits>

#include <boost/json/parse.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace luma {

namespace {

// Inspect documents are a handful of levels deep; deeper ones are withheld.
constexpr unsigned kMaxDepth = 256;

// Replaces the value of every "NAME=value" text of Config.Env in each listed container.
// Returns whether anything changed.
bool redactEnv(boost::json::array& containers) {
  bool changed = false;
  for (boost::json::value& container : containers) {
    auto* fields = container.if_object();
    if (!fields) continue;
    auto* config = fields->if_contains("Config");
    if (!config || !config->is_object()) continue;
    auto* env = config->get_object().if_contains("Env");
    if (!env || !env->is_array()) continue;
    for (boost::json::value& entry : env->get_array()) {
      auto* text = entry.if_string();
      if (!text) continue;
      std::string_view s(*text);
      size_t eq = s.find('=');
      if (eq == std::string_view::npos) continue;
      std::string redacted = std::string(s.substr(0, eq + 1)) + std::string(kRedactedValue);
      if (redacted != s) {
        *text = redacted;
        changed = true;
      }
    }
  }
  return changed;
}

// A literal beyond the range of a double reads as an infinity, which JSON cannot hold: it is
// written as the largest finite number of its sign, so the document stays JSON. (Nesting is
// bounded by kMaxDepth.)
void clampInfinities(boost::json::value& v) {
  if (v.is_double() && std::isinf(v.get_double())) {
    v = std::copysign(std::numeric_limits<double>::max(), v.get_double());
  } else if (v.is_array()) {
    for (boost::json::value& element : v.get_array()) clampInfinities(element);
  } else if (v.is_object()) {
    for (auto& member : v.get_object()) clampInfinities(member.value());
  }
}

// Whether `element` has the shape of every container document docker writes: "Id", "State" and
// a "Config" object whose "Env", when present, is a list (or null). Anything else could carry the
// environment where the redaction does not look.
bool isContainerDocument(const boost::json::value& element) {
  const auto* fields = element.if_object();
  if (!fields || !fields->contains("Id") || !fields->contains("State")) return false;
  const auto* config = fields->if_contains("Config");
  if (!config || !config->is_object()) return false;
  const auto* env = config->get_object().if_contains("Env");
  return !env || env->is_array() || env->is_null();
}

}  // namespace

std::string redactInspectEnv(std::string_view inspectOutput) {
  try {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    // A stray byte that is not UTF-8 anywhere in the document must not leave the environment in
    // the clear; the writer turns such bytes into U+FFFD.
    options.allow_invalid_utf8 = true;
    boost::json::error_code ec;
    // Members keep the order in which docker wrote them.
    boost::json::value doc = boost::json::parse(inspectOutput, ec, {}, options);
    if (ec || !doc.is_array()) return std::string(kInspectWithheld);
    for (const boost::json::value& element : doc.get_array()) {
      if (!isContainerDocument(element)) return std::string(kInspectWithheld);
    }
    if (!redactEnv(doc.get_array())) return std::string(inspectOutput);

    // The white space around the document (JSON's own, as the parse succeeded) stays as it was.
    std::string_view document = trim(inspectOutput, kBlanksAndLineEnds);
    size_t begin = static_cast<size_t>(document.data() - inspectOutput.data());
    std::string out(inspectOutput.substr(0, begin));
    // Docker's layout: members and elements one per line, four blanks per level.
    clampInfinities(doc);
    out += json::writeIndentedTrusted(doc, 4);
    out += inspectOutput.substr(begin + document.size());
    return out;
  } catch (const std::exception&) {
    // Out of memory while re-writing: the text cannot be shown safely.
    return std::string(kInspectWithheld);
  }
}

}  // namespace luma
