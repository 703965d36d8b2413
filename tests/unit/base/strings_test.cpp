#include "base/strings.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace luma {
namespace {

using Views = std::vector<std::string_view>;

// The byte sets differ exactly in vertical tab and form feed (kept by kBlanksAndLineEnds) and in
// line ends (kept by kBlanks); bytes from 0x80 up (here a no-break space, C2 A0) are never space.
TEST(StringsTest, TrimAndFieldsHonourTheirByteSet) {
  struct Case {
    const char* name;
    const ByteSet* set;
    std::string text;
    std::string trimmed;
    Views fields;
  } cases[] = {
      {"ascii space", &kASCIISpace, "\v\f \t a\vb \r\n", "a\vb", {"a", "b"}},
      {"blanks and line ends", &kBlanksAndLineEnds, "\v\f \t a\vb \r\n", "\v\f \t a\vb", {"\v\f", "a\vb"}},
      {"blanks", &kBlanks, "\t a  b\n ", "a  b\n", {"a", "b\n"}},
      {"only separators", &kASCIISpace, " \t\r\n", "", {}},
      {"empty", &kASCIISpace, "", "", {}},
      {"no-break space", &kASCIISpace, "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", {"\xc2\xa0x\xc2\xa0"}},
      {"nothing to trim", &kBlanks, "a b", "a b", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view trimmed = trim(c.text, *c.set);
    EXPECT_EQ(trimmed, c.trimmed);
    // The result is a view into the text, even when empty.
    EXPECT_TRUE(trimmed.data() >= c.text.data() && trimmed.data() <= c.text.data() + c.text.size());
    EXPECT_EQ(fields(c.text, *c.set), c.fields);

    std::array<std::string_view, 1> first;
    EXPECT_EQ(fields(c.text, *c.set, first.data(), first.size()), c.fields.size());
    if (!c.fields.empty()) {
      EXPECT_EQ(first[0], c.fields[0]);
    }
  }
}

TEST(StringsTest, SplitKeepsEmptyPieces) {
  struct Case {
    std::string text;
    Views pieces;
  } cases[] = {
      {"a|b|c", {"a", "b", "c"}}, {"a||b", {"a", "", "b"}}, {"|a|", {"", "a", ""}}, {"", {""}}, {"abc", {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split(c.text, '|'), c.pieces);
    std::array<std::string_view, 2> firstTwo;
    EXPECT_EQ(split(c.text, '|', firstTwo.data(), firstTwo.size()), c.pieces.size());
    for (size_t i = 0; i < std::min(firstTwo.size(), c.pieces.size()); ++i) EXPECT_EQ(firstTwo[i], c.pieces[i]);
  }
}

TEST(StringsTest, ASCIICaseOnly) {
  EXPECT_TRUE(equalsIgnoringASCIICase("X-API-Key", "x-api-KEY"));
  EXPECT_TRUE(equalsIgnoringASCIICase("", ""));
  EXPECT_FALSE(equalsIgnoringASCIICase("Host", "Hosts"));
  EXPECT_FALSE(equalsIgnoringASCIICase("[", "{"));                // 0x5B and 0x7B differ by 0x20 but are no letters
  EXPECT_FALSE(equalsIgnoringASCIICase("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII
  EXPECT_EQ(asciiLower("Linux-IMAGE_\xc3\x89[@]"), "linux-image_\xc3\x89[@]");
}

TEST(StringsTest, PercentDecode) {
  struct Case {
    std::string in;
    PlusSign plus;
    std::string out;    // when it decodes
    std::string error;  // when it does not
  } cases[] = {
      {"/a%20b/%2f%2F", PlusSign::Literal, "/a b///", ""},
      {"a+b%2B", PlusSign::Literal, "a+b+", ""},
      {"a+b%2B", PlusSign::Blank, "a b+", ""},
      {"%00%ff%C3%a9", PlusSign::Literal, std::string("\0\xff\xc3\xa9", 4), ""},
      {"", PlusSign::Blank, "", ""},
      {"ab%", PlusSign::Literal, "", "invalid URL escape \"%\""},
      {"ab%4", PlusSign::Blank, "", "invalid URL escape \"%4\""},
      {"%4g-rest", PlusSign::Literal, "", "invalid URL escape \"%4g\""},
      {"%g4", PlusSign::Literal, "", "invalid URL escape \"%g4\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "stale";
    Status s = percentDecode(c.in, out, c.plus);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ(out, c.out);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  for (char c : std::string("09afAF")) EXPECT_GE(hexDigitValue(c), 0) << c;
  for (char c : std::string("/:@G`g\x80")) EXPECT_EQ(hexDigitValue(c), -1) << c;
}

}  // namespace
}  // namespace luma
