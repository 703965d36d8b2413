/*
 * Table-driven checks of the text formatters, whose exact output is the contract: durations,
 * quoted strings, floating-point numbers, JSON values and text with control characters escaped.
 * Each table pairs an input with its full expected text, and a loop compares them one by one. The
 * rows cluster around the points where a format switches, so a change to a threshold shows up as a
 * single failing row.
 */
#include "base/format.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, UsesCompactUnits) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string out;
  };
  // Below one second a single unit with a fraction is used, so 1500ns is 1.5µs. From one second up
  // the text uses hours, minutes and seconds, and units below the largest are kept even when zero:
  // 1h is 1h0m0s. The smallest 64-bit count has no positive counterpart, so its row, ending in 808
  // where the largest ends in 807, catches code that simply negates the input.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00B5s"},
      {1us, "1\u00B5s"},
      {12ms, "12ms"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1004ms, "1.004s"},
      {1000000001ns, "1.000000001s"},
      {59s, "59s"},
      {5min, "5m0s"},
      {90s, "1m30s"},
      {1h + 2min + 3s, "1h2m3s"},
      {1h, "1h0m0s"},
      {3600500ms, "1h0m0.5s"},
      {100h, "100h0m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.in), c.out) << c.in.count();
  }
}

TEST(QuoteTest, EscapesLikeTheQuotedVerb) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"job-42", R"("job-42")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"é 日本 😀 \uFFFD <&>", "\"é 日本 😀 \uFFFD <&>\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x82"
       "x",
       R"("\xe2\x82x")"},
      {"\u00a0", R"("\u00a0")"},              // no-break space is not printable
      {"\u00ad\u200b", R"("\u00ad\u200b")"},  // format characters
      {"\u0378", R"("\u0378")"},              // unassigned
      {"\ue000", R"("\ue000")"},              // private use
      {"\u0085", R"("\u0085")"},              // C1 control
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0001F600\U00020000", "\"\U0001F600\U00020000\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out) << c.in;
  }
}

TEST(FormatFloatTest, UsesShortestGeneralForm) {
  struct Case {
    double in;
    std::string out;
  };
  // Digits are the fewest that read back as the same double, hence the 17 digits for 0.1 + 0.2.
  // The rows bracket both switches to an exponent: 999999 is plain but 1e6 is not, and 0.0001 is
  // plain but 1e-5 is not. Negative zero keeps its sign.
  const Case cases[] = {
      {7, "7"},
      {1.5, "1.5"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.25, "-2.25"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-05"},
      {1e-7, "1e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloat(c.in), c.out);
  }
}

TEST(FormatValueTest, PrintsNaturalForm) {
  struct Case {
    std::string json;
    std::string out;
  };
  // Strings lose their quotes at every level, so the output cannot be parsed back: the element "a
  // b" looks like two. Keys come in byte order, which puts "B" before "a". Parsed numbers are
  // doubles, so 1000000 prints as 1e+06.
  const Case cases[] = {
      {R"("text with \"quotes\"")", R"(text with "quotes")"},
      {"null", "<nil>"},
      {"true", "true"},
      {"false", "false"},
      {"7", "7"},
      {"1000000", "1e+06"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {R"([1,"a b",null,[2.5],{}])", "[1 a b <nil> [2.5] map[]]"},
      {R"({"b":1,"a":{"c":[true]},"B":"x"})", "map[B:x a:map[c:[true]] b:1]"},
      {R"({"Accept":["*/*"],"User-Agent":["curl/8.5.0"]})", "map[Accept:[*/*] User-Agent:[curl/8.5.0]]"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.json);
    ASSERT_TRUE(parsed.ok()) << c.json;
    EXPECT_EQ(formatValue(*parsed), c.out) << c.json;
  }
  // Values built in code: integers as such, object keys sorted whatever the stored order.
  EXPECT_EQ(formatValue(json::object{{"z", 1}, {"a", std::int64_t{-2}}}), "map[a:-2 z:1]");
}

TEST(EscapeControlTest, EscapesControlsAndBytesThatAreNotUTF8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\nb\r\tc", R"(a\nb\r\tc)"},
      {std::string("\x00\x1b[31m\x7f", 7), R"(\x00\x1b[31m\x7f)"},
      {R"(back\slash "q")", R"(back\slash "q")"},
      {"é € 😀 \xef\xbf\xbd", "é € 😀 \xef\xbf\xbd"},           // valid UTF-8, U+FFFD itself included
      {"caf\xe9 \xff\xfe", R"(caf\xe9 \xff\xfe)"},            // bytes that are not UTF-8
      {"\xe2\x82", R"(\xe2\x82)"},                            // a cut sequence
      {"\xc0\xaf \xed\xa0\x80", R"(\xc0\xaf \xed\xa0\x80)"},  // overlong form, surrogate
      {"a\xc2\x85"
       "b\xc2\x9b[2J",
       R"(a\u0085b\u009b[2J)"},  // C1 controls (NEL, CSI)
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"(a\u2028b\u2029c)"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"forged\n2025/03/01 14:05:09 [MCP] x", R"(forged\n2025/03/01 14:05:09 [MCP] x)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControl(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace luma
