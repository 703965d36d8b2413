// Readers of tool arguments.
#include <gtest/gtest.h>

#include "tools/tool_outcome.h"

namespace luma {
namespace {

// Table-driven checks of how tool arguments are read from a JSON object, with a fallback to the
// caller's default. Each row's text is parsed here and handed to the reader under test, so it must
// be a valid JSON object.
json::object args(const char* jsonText) { return json::parse(jsonText)->as_object(); }

// Numbers are truncated toward zero, so 120.7 gives 120 and -2.9 gives -2. Strings must be an
// optional sign and digits throughout: "+7" gives 7, while "120 " falls back to 50. Out-of-range
// values also give the default and are not clamped.
TEST(ToolParams, GetIntParam) {
  struct Case {
    const char* arguments;
    int64_t want;
  } cases[] = {
      {R"({})", 50},
      {R"({"lines":120.7})", 120},
      {R"({"lines":50})", 50},
      {R"({"lines":50.0})", 50},
      {R"({"lines":-2.9})", -2},
      {R"({"lines":"120"})", 120},
      {R"({"lines":"050"})", 50},
      {R"({"lines":"-3"})", -3},
      {R"({"lines":"+7"})", 7},
      {R"({"lines":"9223372036854775807"})", INT64_MAX},
      {R"({"lines":"-9223372036854775808"})", INT64_MIN},
      {R"({"lines":"9223372036854775808"})", 50},
      {R"({"lines":"120 "})", 50},
      {R"({"lines":" 120"})", 50},
      {R"({"lines":"50.5"})", 50},
      {R"({"lines":"1_000"})", 50},
      {R"({"lines":"abc"})", 50},
      {R"({"lines":""})", 50},
      {R"({"lines":"+"})", 50},
      {R"({"lines":"--1"})", 50},
      {R"({"lines":true})", 50},
      {R"({"lines":null})", 50},
      {R"({"lines":[1]})", 50},
      {R"({"lines":{"a":1}})", 50},
      {R"({"lines":1e300})", 50},
      {R"({"lines":-1e300})", 50},
      {R"({"Lines":7})", 50},  // argument keys are exact
  };
  for (const auto& c : cases) EXPECT_EQ(getIntParam(args(c.arguments), "lines", 50), c.want) << c.arguments;

  // Integers stored directly bypass the parser, which yields doubles. The unsigned value exceeds
  // INT64_MAX, so the default 9 is returned.
  json::object native;
  native["n"] = int64_t{-5};
  native["u"] = uint64_t{18446744073709551615ULL};
  EXPECT_EQ(getIntParam(native, "n", 0), -5);
  EXPECT_EQ(getIntParam(native, "u", 9), 9);
}

// Only a missing key or a non-string value selects the default. An empty string counts as given,
// and padding is kept.
TEST(ToolParams, GetStringParam) {
  struct Case {
    const char* arguments;
    const char* want;
  } cases[] = {
      {R"({})", "dflt"},
      {R"({"k":"v"})", "v"},
      {R"({"k":""})", ""},
      {R"({"k":" padded "})", " padded "},
      {R"({"k":5})", "dflt"},
      {R"({"k":true})", "dflt"},
      {R"({"k":null})", "dflt"},
      {R"({"k":["v"]})", "dflt"},
      {R"({"k":{"v":1}})", "dflt"},
  };
  for (const auto& c : cases) EXPECT_EQ(getStringParam(args(c.arguments), "k", "dflt"), c.want) << c.arguments;
}

}  // namespace
}  // namespace luma
