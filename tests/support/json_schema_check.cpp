/*
 * Walks a schema and a JSON value side by side and collects the mismatches instead of stopping at
 * the first. Each keyword of a schema object is applied on its own, and properties and items
 * recurse with a longer path, which becomes the start of the reported line. The alternatives of
 * anyOf are tried in separate checkers, so their findings stay out of the result.
 */
#include "support/json_schema_check.h"

#include <cmath>
#include <string_view>

namespace luma::test {

namespace {

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "?";
}

// The whole-value test accepts 7.0 and rejects 7.5, whose truncation is 7. Infinity equals its own
// truncation, hence the finiteness check. An unknown type name matches nothing.
bool hasType(const json::value& v, std::string_view type) {
  if (type == "integer") {
    return v.is_int64() || v.is_uint64() ||
           (v.is_double() && std::isfinite(v.as_double()) && std::trunc(v.as_double()) == v.as_double());
  }
  return kindName(v) == type;
}

// Numbers compare by value whatever their kind, as they do once written.
bool sameValue(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
  return a == b;
}

class Checker {
 public:
  std::vector<std::string> found;

  void check(const json::value& schema, const json::value& v, const std::string& at) {
    if (!schema.is_object()) {
      fail(at, "schema is not an object");
      return;
    }
    for (const auto& member : schema.as_object()) {
      std::string_view key = member.key();
      const json::value& rule = member.value();
      if (key == "type") {
        checkType(rule, v, at);
      } else if (key == "properties") {
        // Rules for members or items say nothing about a value of another kind; only a "type" rule
        // reports that. The same holds for required and items below.
        if (!v.is_object() || !rule.is_object()) continue;
        for (const auto& property : rule.as_object()) {
          // An absent member passes here; "required" is what reports it.
          if (const json::value* p = v.as_object().if_contains(property.key())) {
            check(property.value(), *p, at + "/" + std::string(property.key()));
          }
        }
      } else if (key == "required") {
        if (!v.is_object() || !rule.is_array()) continue;
        for (const json::value& name : rule.as_array()) {
          if (!name.is_string() || !v.as_object().contains(name.as_string())) {
            fail(at, "missing required member " + json::writeTrusted(name));
          }
        }
      } else if (key == "items") {
        if (!v.is_array()) continue;
        for (size_t i = 0; i < v.as_array().size(); ++i) check(rule, v.as_array()[i], at + "/" + std::to_string(i));
      } else if (key == "enum") {
        // An enum that is not an array lists nothing, so every value fails it.
        bool listed = false;
        if (rule.is_array()) {
          for (const json::value& option : rule.as_array()) listed = listed || sameValue(option, v);
        }
        if (!listed) fail(at, json::writeTrusted(v) + " is not one of " + json::writeTrusted(rule));
      } else if (key == "anyOf") {
        checkAnyOf(rule, v, at);
      } else if (key != "description") {
        // Reported only where the walk arrives: a keyword inside "items" goes unnoticed while the
        // array is empty.
        fail(at, "unsupported schema keyword \"" + std::string(key) + "\"");
      }
    }
  }

 private:
  void fail(const std::string& at, const std::string& what) { found.push_back((at.empty() ? "/" : at) + ": " + what); }

  // One matching name is enough. For ["string","null"] and the value 7 no name matches, and the
  // message ends in "got number".
  void checkType(const json::value& rule, const json::value& v, const std::string& at) {
    std::vector<std::string_view> names;
    if (rule.is_string()) names.push_back(rule.as_string());
    if (rule.is_array()) {
      for (const json::value& n : rule.as_array()) {
        if (n.is_string()) names.push_back(n.as_string());
      }
    }
    for (std::string_view name : names) {
      if (hasType(v, name)) return;
    }
    fail(at, "expected " + json::writeTrusted(rule) + ", got " + std::string(kindName(v)));
  }

  void checkAnyOf(const json::value& rule, const json::value& v, const std::string& at) {
    if (rule.is_array()) {
      for (const json::value& option : rule.as_array()) {
        // A fresh checker per alternative keeps its failures apart, and the first one without
        // findings settles the match. An unsupported keyword inside an alternative counts as a
        // finding, so that alternative cannot match.
        Checker one;
        one.check(option, v, at);
        if (one.found.empty()) return;
      }
    }
    fail(at, "matches none of anyOf");
  }
};

}  // namespace

std::vector<std::string> schemaViolations(const json::value& schema, const json::value& instance) {
  Checker checker;
  checker.check(schema, instance, "");
  // A member of a local object is not moved implicitly on return; without the move the list would
  // be copied.
  return std::move(checker.found);
}

}  // namespace luma::test
