/*
 * Checks the JSON writer byte by byte: values are built in place, written, and compared with
 * literal text. The compact form is read through a helper that unwraps the fallible write(), while
 * the trusted variants hand back a plain string and are held to the same text. Values that JSON
 * cannot express separate the two: one reports an error, the other writes something in their
 * place. The last test measures identical() against the written form.
 */
#include "base/json_write.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace luma::json {
namespace {

// A failed write is reported here and becomes an empty string, so the caller's comparison can go
// on without reading a result that holds an error. No JSON text is empty, so that string cannot
// match a real expectation.
std::string compact(const value& v) {
  auto written = write(v);
  EXPECT_TRUE(written.ok()) << written.error().message();
  return written.ok() ? *written : std::string();
}

TEST(JSONWriteTest, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028 \u2029", R"("\u2028 \u2029")"},
      {"é € 😀 \uFFFD", "\"é € 😀 \uFFFD\""},
      // Each byte that does not begin a valid sequence becomes one replacement character.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"end\xc3", R"("end\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xbf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(value(c.in)), c.out) << c.in;
  }
  // Keys follow the same rules.
  EXPECT_EQ(compact(object{{"<k>\xff", 1}}), R"({"\u003ck\u003e\ufffd":1})");
}

TEST(JSONWriteTest, NumbersTakeTheShortestForm) {
  struct Case {
    double in;
    std::string out;
  };
  // The pairs 1e-6 and 1e-7, 1e20 and 1e21 sit on either side of the switch from plain digits to
  // an exponent. The exponent carries its sign but no padding zero: 1e-7, 1e+21. The sum 0.1 + 0.2
  // needs 17 digits to read back as the same double.
  const Case cases[] = {
      {7.0, "7"},
      {1.5, "1.5"},
      {0, "0"},
      {-0.0, "-0"},
      {-42, "-42"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789, "123456789"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-8, "1.5e-8"},
      {1.2345e-10, "1.2345e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatNumber(c.in), c.out);
    EXPECT_EQ(compact(value(c.in)), c.out);
  }
  // Integers built by the service are written as integers.
  EXPECT_EQ(compact(value(std::int64_t{-32700})), "-32700");
  // This number has no exact double; the nearest is one higher, ending in 616. The check therefore
  // fails if unsigned integers are converted to double on the way out.
  EXPECT_EQ(compact(value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JSONWriteTest, RefusesNaNAndInfinities) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::string message;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {-inf, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The bad number sits in a list inside an object, so the error has to travel up through both
    // levels before write() can return it.
    const value nestedValue = object{{"list", array{1, c.in}}};
    auto compactResult = write(nestedValue);
    auto indentedResult = writeIndented(nestedValue);
    ASSERT_FALSE(compactResult.ok());
    ASSERT_FALSE(indentedResult.ok());
    EXPECT_EQ(compactResult.error().message(), c.message);
    EXPECT_EQ(indentedResult.error().message(), c.message);
    EXPECT_EQ(writeTrusted(nestedValue), R"({"list":[1,null]})");
  }
}

TEST(JSONWriteTest, WritesMembersInStoredOrderAndNullApartFromEmptyList) {
  // The keys are out of alphabetical order on purpose: a writer that sorted by itself would put
  // alpha first and fail the next check.
  const value record = object{{"zeta", nullptr}, {"alpha", array{}}, {"mid", object{}}, {"ok", true}};
  EXPECT_EQ(compact(record), R"({"zeta":null,"alpha":[],"mid":{},"ok":true})");
  EXPECT_EQ(writeTrusted(record), compact(record));
  EXPECT_EQ(compact(sortedByKey(record.get_object())), R"({"alpha":[],"mid":{},"ok":true,"zeta":null})");
  // A list of texts keeps its order; an empty one is [], never null.
  EXPECT_EQ(compact(stringArray({"b", "a<", ""})), R"(["b","a\u003c",""])");
  EXPECT_EQ(compact(stringArray({})), "[]");
}

TEST(JSONWriteTest, IndentsByTwoBlanksWithoutFinalNewline) {
  const value v =
      object{{"name", "x"}, {"items", array{1, object{{"a", false}}, array{}}}, {"empty", object{}}, {"none", nullptr}};
  const std::string expected =
      "{\n"
      "  \"name\": \"x\",\n"
      "  \"items\": [\n"
      "    1,\n"
      "    {\n"
      "      \"a\": false\n"
      "    },\n"
      "    []\n"
      "  ],\n"
      "  \"empty\": {},\n"
      "  \"none\": null\n"
      "}";
  auto written = writeIndented(v);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, expected);
  // Both indented writers must agree to the byte, including empty containers, which stay on one
  // line at whatever depth they stand.
  EXPECT_EQ(writeIndentedTrusted(v), expected);
  EXPECT_EQ(writeIndentedTrusted(value(array{})), "[]");
  EXPECT_EQ(writeIndentedTrusted(value("<")), R"("\u003c")");
  // Another width: the same lines, each level indented by that many blanks.
  EXPECT_EQ(writeIndentedTrusted(object{{"a", array{1}}, {"b", object{}}}, 4),
            "{\n    \"a\": [\n        1\n    ],\n    \"b\": {}\n}");
}

// identical() holds exactly when the two values are written to the same bytes.
TEST(JSONIdenticalTest, MatchesTheWrittenBytes) {
  const value values[] = {
      nullptr,
      true,
      false,
      0.0,
      -0.0,
      1.0,
      value(std::int64_t{1}),
      value(std::uint64_t{1}),
      "",
      "a",
      "b",
      array{},
      array{1.0},
      array{1.0, 2.0},
      array{2.0, 1.0},
      object{},
      object{{"a", 1.0}},
      object{{"a", 1.0}, {"b", 2.0}},
      object{{"b", 2.0}, {"a", 1.0}},
      object{{"a", array{object{{"x", "y"}}}}},
      object{{"a", array{object{{"x", "z"}}}}},
  };
  // Pairs are taken in both orders and with themselves, so a one-sided comparison would show. 0.0
  // against -0.0 is the sharp case: they compare equal as doubles but are written 0 and -0, so
  // identical() must tell them apart.
  for (const value& a : values) {
    for (const value& b : values) {
      // 1 as a double and as an integer are written alike but are not the same value.
      bool sameKind = a.kind() == b.kind();
      EXPECT_EQ(identical(a, b), sameKind && compact(a) == compact(b)) << compact(a) << " vs " << compact(b);
    }
  }
}

}  // namespace
}  // namespace luma::json
