#include "base/json.h"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"

namespace luma::json {
namespace {

std::string compact(const value& v) {
  auto written = write(v);
  EXPECT_TRUE(written.ok()) << written.error().message();
  return written.ok() ? *written : std::string();
}

// Parses `text` and writes it back compact.
std::string roundTrip(std::string_view text) {
  auto parsed = parse(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error().message();
  return parsed.ok() ? compact(*parsed) : std::string();
}

std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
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
  EXPECT_EQ(writeIndentedTrusted(v), expected);
  EXPECT_EQ(writeIndentedTrusted(value(array{})), "[]");
  EXPECT_EQ(writeIndentedTrusted(value("<")), R"("\u003c")");
}

// The pieces written in place are the same bytes as writing them apart, for every kind of value
// and every byte a string may need escaped (twice, for the indented text as a string).
TEST(JSONWriteTest, FormsWrittenInPlaceMatchTheWholeTexts) {
  const value values[] = {
      nullptr,
      true,
      1.5,
      1e-7,
      std::int64_t{9007199254740993},
      "",
      "q\"b\\s<>&\n\r\t\b\f\x01\x7f",
      "bad \xff\xfe utf8, \xe2\x80\xa8 sep, caf\xc3\xa9 \xf0\x9f\x98\x80",
      array{},
      object{},
      object{{"z", array{1, object{{"a<", "x\ny"}}, array{}}}, {"a", nullptr}, {"m", object{}}},
      value(std::string(100000, '"')),
  };
  for (const value& v : values) {
    const std::string compactText = compact(v);
    const std::string indentedAsString = compact(value(writeIndentedTrusted(v)));
    EXPECT_LE(sizeHint(v), compactText.size());  // a lower bound, whatever needs escaping
    for (auto [form, whole] :
         {std::pair{Form::compact, compactText}, std::pair{Form::indentedAsString, indentedAsString}}) {
      std::string out = "prefix";
      ASSERT_TRUE(append(out, v, form).ok());
      EXPECT_EQ(out, "prefix" + whole) << compactText.substr(0, 80);
      EXPECT_EQ(measure(v, form), whole.size()) << compactText.substr(0, 80);
    }
  }
  std::string out;
  auto refused = append(out, value(array{1, std::nan("")}), Form::indentedAsString);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "json: unsupported value: NaN");
}

// A text given out in pieces, with long strings escaped piece by piece wherever the pieces cut
// them (inside multi-byte characters, invalid bytes, escapes), is the same bytes as written whole
// and as long as its size says.
TEST(JSONWriteTest, PiecesAreTheBytesOfTheWholeText) {
  // 29 bytes that need every kind of care; repeated, a cut falls on each of its bytes.
  const std::string unit =
      "a\"\\<>&\n\x01\xff\xe2\x80\xa8\xe2\x80\xa9"
      "caf\xc3\xa9 \xf0\x9f\x98\x80\xe2\x82\xac";
  std::string tricky;
  while (tricky.size() < 20000) tricky += unit;
  tricky += "\xf0\x9f";  // ends inside a character
  const value values[] = {
      value(tricky), object{{"lines", 7}, {"logs", tricky}, {"short", "x<y"}, {tricky, array{tricky, 1.5}}},
      value(std::string(5000, '\x01')),  // the widest a byte gets
      object{{"n", 1}},                  // nothing long
  };
  for (const value& v : values) {
    const std::string whole = "head" + compact(v) + "mid" + compact(value(writeIndentedTrusted(v))) + "tail";
    for (size_t max : {64, 100, 4093, 65536}) {
      PieceWriter writer(/*longFrom=*/1000);
      writer.appendText("head");
      ASSERT_TRUE(writer.appendValue(v, Form::compact).ok());
      writer.appendText("mid");
      ASSERT_TRUE(writer.appendValue(v, Form::indentedAsString).ok());
      writer.appendText("tail");
      EXPECT_EQ(writer.holdsLongStrings(), v.is_string() || v.as_object().size() > 1);
      EXPECT_EQ(writer.size(), whole.size());
      std::string out;
      while (!writer.done()) {
        const size_t before = out.size();
        writer.next(out, max);
        ASSERT_GT(out.size(), before);
        ASSERT_LE(out.size() - before, max);
      }
      EXPECT_TRUE(out == whole) << "max " << max << ", first difference at "
                                << std::mismatch(out.begin(), out.end(), whole.begin(), whole.end()).first -
                                       out.begin();
    }
  }
  PieceWriter refused(1);
  EXPECT_FALSE(refused.appendValue(value(array{std::string(10, 'x'), std::nan("")}), Form::compact).ok());
  EXPECT_EQ(refused.size(), 0u);
  EXPECT_TRUE(refused.done());
}

TEST(JSONWriteTest, TakeStringKeepsEveryByte) {
  for (size_t size : {size_t{0}, size_t{100}, size_t{5} << 20}) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 31 + i / 4096);
    const std::string expected = text;
    value v = takeString(std::move(text));
    EXPECT_TRUE(text.empty());
    ASSERT_TRUE(v.is_string());
    EXPECT_TRUE(std::string_view(v.get_string()) == expected) << size;
  }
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
  for (const value& a : values) {
    for (const value& b : values) {
      // 1 as a double and as an integer are written alike but are not the same value.
      bool sameKind = a.kind() == b.kind();
      EXPECT_EQ(identical(a, b), sameKind && compact(a) == compact(b)) << compact(a) << " vs " << compact(b);
    }
  }
}

TEST(JSONParseTest, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string in;
    std::string out;
  };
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
    EXPECT_EQ(std::signbit(a[i].get_double()), std::signbit(expected[i])) << i;
  }
  const value& inner = a.back().as_object().at("n");
  ASSERT_TRUE(inner.is_double());
  EXPECT_EQ(inner.get_double(), 1.0);
  // An id sent as 7.0 comes back as 7.
  EXPECT_EQ(roundTrip(R"({"id":7.0})"), R"({"id":7})");
}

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
  EXPECT_EQ(roundTrip(R"({"b":1,"a":2,"b":3})"), R"({"a":2,"b":3})");
  EXPECT_EQ(roundTrip(R"({"a":1,"a":{"x":1},"a":[2]})"), R"({"a":[2]})");
  // Byte order: capitals before underscore before small letters before non-ASCII.
  EXPECT_EQ(roundTrip(R"({"é":1,"b":2,"_":3,"B":4,"a":5,"":6})"), R"({"":6,"B":4,"_":3,"a":5,"b":2,"é":1})");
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
  EXPECT_EQ(compact(*parsed), R"("a\ufffdb")");

  parsed = parse(R"("\u003c\ud83d\ude00\n\"\/")");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->as_string(), "<😀\n\"/");
}

TEST(JSONParseTest, ReadsLongStringsAndKeysWhole) {
  std::string longText;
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

TEST(JSONParseTest, LimitsNestingDepthWithoutExhaustingTheStack) {
  EXPECT_TRUE(parse(nested(10000, "[", "", "]")).ok());
  const std::string deepObjects = nested(10000, "{\"a\":", "1", "}");
  auto deepest = parse(deepObjects);
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  EXPECT_EQ(writeTrusted(*deepest), deepObjects);
  EXPECT_EQ(formatValue(*deepest).size(), 10000 * std::string_view("map[a:]").size() + 1);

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

}  // namespace
}  // namespace luma::json
