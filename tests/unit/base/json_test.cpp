/*
 * Covers the JSON reader and the helpers around it, mostly by parsing a text and comparing either
 * the value tree or the text written back from it. The written form is compact with sorted keys,
 * so one string comparison checks structure, order and number format together. Other tests look at
 * the tree directly where writing would hide a difference, as with number kinds, the sign of zero
 * and raw bytes in strings. Limits are tested on both sides: numeric range, nesting depth and
 * large strings.
 */
#include "base/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"

namespace luma::json {
namespace {

// Parses `text` and writes it back compact.
std::string roundTrip(std::string_view text) {
  auto parsed = parse(text);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error().message();
  // EXPECT does not end the function, so a failed parse must not be dereferenced; the empty string
  // then fails the caller's comparison as well.
  return parsed.ok() ? writeTrusted(*parsed) : std::string();
}

// An empty `close` gives a text that is opened `depth` times and never closed.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}
TEST(JSONParseTest, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Whatever follows the first complete value is ignored, even when it touches the value, as in
  // "truex".
  const Case cases[] = {
      {R"({"a":1} {"b":2})", R"({"a":1})"},
      {R"({"a":1}garbage)", R"({"a":1})"},
      {"[1]]]", "[1]"},
      {"  \n\t 7  ", "7"},
      {"12 34", "12"},
      {"7", "7"},  // a number that ends the text
      {"-0", "-0"},
      {"truex", "true"},
      {"null", "null"},
      {R"("s"junk)", R"("s")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
  }
}

TEST(JSONParseTest, ReportsWhatWasWrong) {
  struct Case {
    std::string in;
    std::string message;
  };
  // Blank input is "EOF", whereas a value cut short is "unexpected EOF"; "nul" counts as cut
  // because it could still become null. Out-of-range numbers are echoed up to 40 characters: the 1
  // and 39 zeros, then dots.
  const Case cases[] = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"a":[1,)", "unexpected EOF"},
      {"nul", "unexpected EOF"},
      {"\"open", "unexpected EOF"},
      {"x", "invalid JSON: syntax error"},
      {R"({"a" 1})", "invalid JSON: syntax error"},
      {"[1,]", "invalid JSON: syntax error"},
      {"1e400", "invalid JSON: number 1e400 is out of range"},
      {"[-123456789e301]", "invalid JSON: number -123456789e301 is out of range"},
      {"1" + std::string(400, '0'), "invalid JSON: number 1" + std::string(39, '0') + "... is out of range"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.in);
    ASSERT_FALSE(parsed.ok()) << c.in;
    EXPECT_EQ(parsed.error().message(), c.message) << c.in;
  }
}

TEST(JSONParseTest, HoldsEveryNumberAsCorrectlyRoundedDouble) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one, 2^53.
  // Numbers too small for a double become zero and are accepted, unlike those too large.
  auto parsed = parse(
      "[7, -3, 18446744073709551615, 9007199254740993, 0.1, 1e-400, -0, -0.0, 0e999999,"
      " 2.2250738585072011e-308, 1.8088101387491814e-140, 123456789012345678901234567890,"
      " 0." +
      std::string(400, '0') + "1, {\"n\": 1}]");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const array& a = parsed->as_array();
  const double expected[] = {7,
                             -3,
                             18446744073709551615.0,
                             9007199254740992.0,
                             0.1,
                             0,
                             -0.0,
                             -0.0,
                             0,
                             2.2250738585072011e-308,
                             1.8088101387491814e-140,
                             123456789012345678901234567890.0,
                             0};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    ASSERT_TRUE(a[i].is_double()) << i;
    EXPECT_EQ(a[i].get_double(), expected[i]) << i;
    // Zero and negative zero compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(a[i].get_double()), std::signbit(expected[i])) << i;
  }
  const value& inner = a.back().as_object().at("n");
  ASSERT_TRUE(inner.is_double());
  EXPECT_EQ(inner.get_double(), 1.0);
  // An id sent as 7.0 comes back as 7.
  EXPECT_EQ(roundTrip(R"({"id":7.0})"), R"({"id":7})");
}

// An integer stays a double if that is exact, as 2^53 is. 2^53 + 1 becomes int64, and 2^64 - 1,
// which is beyond int64, becomes uint64. Fractions and exponents are doubles either way.
TEST(JSONParseTest, ExactIntegersOnRequest) {
  Result<value> doc =
      parse(R"([9007199254740992, 9007199254740993, -9007199254740993, 18446744073709551615, 1.5, 1e300])",
            ParseOptions{.exactIntegers = true});
  ASSERT_TRUE(doc.ok());
  const array& a = doc->as_array();
  EXPECT_TRUE(a[0].is_double());  // still exact as a double
  EXPECT_EQ(a[1].kind(), boost::json::kind::int64);
  EXPECT_EQ(a[3].kind(), boost::json::kind::uint64);
  EXPECT_EQ(writeTrusted(*doc),
            "[9007199254740992,9007199254740993,-9007199254740993,18446744073709551615,1.5,1e+300]");
  EXPECT_EQ(writeTrusted(parse("9007199254740993").value()), "9007199254740992");  // by default, doubles
}

TEST(JSONParseTest, SortsMembersByKeyAndKeepsTheLaterDuplicate) {
  // A repeated key replaces the earlier value outright, even one of another type; objects are not
  // merged.
  EXPECT_EQ(roundTrip(R"({"b":1,"a":2,"b":3})"), R"({"a":2,"b":3})");
  EXPECT_EQ(roundTrip(R"({"a":1,"a":{"x":1},"a":[2]})"), R"({"a":[2]})");
  // Byte order: capitals before underscore before small letters before non-ASCII.
  EXPECT_EQ(roundTrip(R"({"é":1,"b":2,"_":3,"B":4,"a":5,"":6})"), R"({"":6,"B":4,"_":3,"a":5,"b":2,"é":1})");
  // Sorting reaches objects at every level, including those inside arrays, while array elements
  // keep their order.
  EXPECT_EQ(roundTrip(R"({"z":{"y":[{"d":1,"c":2}],"x":null}})"), R"({"z":{"x":null,"y":[{"c":2,"d":1}]}})");
}

TEST(JSONParseTest, AcceptsInvalidUTF8AndDecodesEscapes) {
  auto parsed = parse(
      "\"a\xff"
      "b\"");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->as_string(),
            "a\xff"
            "b");
  EXPECT_EQ(writeTrusted(*parsed), R"("a\ufffdb")");

  // The two surrogate escapes combine into a single character.
  parsed = parse(R"("\u003c\ud83d\ude00\n\"\/")");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->as_string(), "<😀\n\"/");
}

TEST(JSONParseTest, ReadsLongStringsAndKeysWhole) {
  std::string longText;
  // Each round adds 11 bytes of source that decode to 6, so the key and the value are each 220000
  // bytes long and decode to 120000. Escapes therefore fall at many different offsets.
  for (int i = 0; i < 20000; ++i) longText += "ab\\n\\u00e9<";
  const std::string expectedText = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "ab\né<";
    return s;
  }();
  auto parsed = parse("{\"" + longText + "\":\"" + longText + "\"}");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const object& obj = parsed->as_object();
  ASSERT_EQ(obj.size(), 1u);
  EXPECT_EQ(obj.begin()->key(), expectedText);
  EXPECT_EQ(obj.begin()->value().as_string(), expectedText);
}

// Depth 10000 is the last one accepted. Writing and formatting the deepest value is tested too,
// since those also have to walk every level.
TEST(JSONParseTest, LimitsNestingDepthWithoutExhaustingTheStack) {
  EXPECT_TRUE(parse(nested(10000, "[", "", "]")).ok());
  const std::string deepObjects = nested(10000, "{\"a\":", "1", "}");
  auto deepest = parse(deepObjects);
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  EXPECT_EQ(writeTrusted(*deepest), deepObjects);
  // Each level adds the 7 bytes of "map[a:]" and the innermost 1 adds one more, 70001 in all.
  EXPECT_EQ(formatValue(*deepest).size(), 10000 * std::string_view("map[a:]").size() + 1);

  // The first text has 10000 arrays around an object, which makes 10001 levels, so both kinds
  // count towards one limit. The last is never closed, yet must report the depth and not the
  // missing end.
  for (const std::string& text :
       {nested(10000, "[", "{}", "]"), nested(10001, "[", "", "]"), nested(100000, "[", "", "]"),
        nested(100000, "{\"a\":", "1", "}"), nested(1000000, "[", "", "")}) {
    auto parsed = parse(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), "invalid JSON: exceeded max depth of 10000");
  }
}

TEST(JSONFieldTest, PrefersExactKeyThenLastCaseInsensitiveMatch) {
  auto parsed = parse(R"({"ID":1,"Id":2,"method":"m","Params":{}})");
  ASSERT_TRUE(parsed.ok());
  const object& obj = parsed->as_object();
  struct Case {
    std::string name;
    const value* expected;
  };
  // Expected values are pointers into obj, so the comparison tells which member was found, not
  // merely whether its value is equal.
  const Case cases[] = {
      {"ID", obj.if_contains("ID")},
      {"Id", obj.if_contains("Id")},
      {"id", obj.if_contains("Id")},  // "ID" < "Id": the later match wins
      {"iD", obj.if_contains("Id")},
      {"METHOD", obj.if_contains("method")},
      {"params", obj.if_contains("Params")},
      {"jsonrpc", nullptr},
      {"i", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(field(obj, c.name), c.expected) << c.name;
  }
  // Only ASCII letters fold.
  EXPECT_EQ(field(object{{"\xc3\x89", 1}}, "\xc3\xa9"), nullptr);
}

TEST(JSONValueTest, TakeStringKeepsEveryByte) {
  // Empty, short and 5 MiB strings, since size may decide how the bytes are taken over.
  for (size_t size : {size_t{0}, size_t{100}, size_t{5} << 20}) {
    std::string text(size, '\0');
    // i * 31 alone repeats every 256 bytes; the second term shifts the pattern by one every 4096,
    // so lost or swapped blocks show up.
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 31 + i / 4096);
    const std::string expected = text;
    value v = takeString(std::move(text));
    // The source must end up empty at every size, which is why the expected copy is made
    // beforehand.
    EXPECT_TRUE(text.empty());
    ASSERT_TRUE(v.is_string());
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
    EXPECT_TRUE(std::string_view(v.get_string()) == expected) << size;
  }
}

}  // namespace
}  // namespace luma::json
