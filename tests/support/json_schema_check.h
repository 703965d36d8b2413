// A JSON Schema checker for the subset the tools' output schemas use: type (a name or a list of
// names), properties, required, items, enum, anyOf, and description (ignored). A schema with any
// other keyword is reported rather than half checked, so a schema cannot rely on a rule the
// tests do not apply. Types follow what a client sees on the wire: "integer" is any number with
// a whole value (7.0 included), "number" any number.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace luma::test {

// Where `instance` breaks `schema`, one line each ("/disk/0/used_gb: expected number, got
// string"); empty when it conforms.
std::vector<std::string> schemaViolations(const json::value& schema, const json::value& instance);

}  // namespace luma::test
