#include "base/json_pieces.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace luma::json {
namespace {

// The pieces written in place are the same bytes as writing them apart, for every kind of value
// and every byte a string may need escaped (twice, for the indented text as a string).
TEST(JSONPiecesTest, FormsWrittenInPlaceMatchTheWholeTexts) {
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
    const std::string compactText = writeTrusted(v);
    const std::string indentedAsString = writeTrusted(value(writeIndentedTrusted(v)));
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
TEST(JSONPiecesTest, PiecesAreTheBytesOfTheWholeText) {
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
    const std::string whole = "head" + writeTrusted(v) + "mid" + writeTrusted(value(writeIndentedTrusted(v))) + "tail";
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

}  // namespace
}  // namespace luma::json
