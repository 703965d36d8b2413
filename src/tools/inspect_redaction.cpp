#include "tools/inspect_redaction.h"

#include <cmath>
#include <exception>
#include <limits>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace luma {

namespace {

// Inspect documents are a handful of levels deep; this bounds the writer's recursion.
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

void writeString(std::string& out, std::string_view s) {
  out += json::writeTrusted(boost::json::value(boost::json::string(s)));
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 4, ' ');
}

// Docker's layout: members and elements one per line, indented by four blanks per level,
// "key": value, and [] or {} for empty containers.
void writeValue(std::string& out, const boost::json::value& v, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += fmt::format("{}", v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += fmt::format("{}", v.get_uint64());
      return;
    case boost::json::kind::double_: {
      // A literal beyond the range of a double reads as an infinity, which JSON cannot hold:
      // it is written as the largest finite number of its sign, so the document stays JSON.
      double d = v.get_double();
      if (std::isinf(d)) d = std::copysign(std::numeric_limits<double>::max(), d);
      out += json::formatNumber(d);
      return;
    }
    case boost::json::kind::string:
      writeString(out, v.get_string());
      return;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ',';
        newline(out, depth + 1);
        writeValue(out, a[i], depth + 1);
      }
      newline(out, depth);
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& member : o) {
        if (!first) out += ',';
        first = false;
        newline(out, depth + 1);
        writeString(out, member.key());
        out += ": ";
        writeValue(out, member.value(), depth + 1);
      }
      newline(out, depth);
      out += '}';
      return;
    }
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
    writeValue(out, doc, 0);
    out += inspectOutput.substr(begin + document.size());
    return out;
  } catch (const std::exception&) {
    // Out of memory while re-writing: the text cannot be shown safely.
    return std::string(kInspectWithheld);
  }
}

}  // namespace luma
