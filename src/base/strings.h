// Small text helpers: trimming, splitting, ASCII letter case, percent-decoding.
//
// Everything here works on bytes. Nothing consults the locale or decodes UTF-8: a byte from 0x80
// up is never white space, never a letter and never a hex digit. Which bytes count as white
// space is always the caller's choice, named at the call (kASCIISpace, kBlanksAndLineEnds,
// kBlanks), because the programs and files we read frame their text with different sets.
// Results that are views point into the caller's text (an empty one too, so its position can be
// taken). All functions are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace luma {

// A set of bytes, built at compile time from the bytes of a text.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) {
      auto b = static_cast<unsigned char>(c);
      bits_[b / 64] |= uint64_t{1} << (b % 64);
    }
  }
  constexpr bool contains(char c) const {
    auto b = static_cast<unsigned char>(c);
    return (bits_[b / 64] >> (b % 64)) & 1;
  }

 private:
  std::array<uint64_t, 4> bits_{};
};

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return (what C's
// isspace() accepts in the "C" locale).
inline constexpr ByteSet kASCIISpace{" \t\n\v\f\r"};
// Space, tab, line feed, carriage return: the blanks and line ends of kernel files, and exactly
// the white space that JSON allows between tokens. Vertical tab and form feed are not in it.
inline constexpr ByteSet kBlanksAndLineEnds{" \t\n\r"};
// Space and tab.
inline constexpr ByteSet kBlanks{" \t"};

// `text` without the bytes of `set` at both ends; empty when it holds nothing else.
std::string_view trim(std::string_view text, const ByteSet& set);

// The runs of bytes outside `separators`: "  a \t b " with kBlanks gives {"a", "b"}. Runs of
// separators at either end or in the middle give no empty fields; a text of separators only
// gives none at all.
std::vector<std::string_view> fields(std::string_view text, const ByteSet& separators);
// As fields(), without allocating: stores the first `max` fields in `out` and returns how many
// fields there are in all (which may be more than `max`).
size_t fields(std::string_view text, const ByteSet& separators, std::string_view* out, size_t max);

// The pieces between single `separator` bytes, empty pieces kept: "a||b" gives {"a", "", "b"},
// "" gives {""}, "a|" gives {"a", ""}.
std::vector<std::string_view> split(std::string_view text, char separator);
// As split(), without allocating: stores the first `max` pieces in `out` and returns how many
// pieces there are in all.
size_t split(std::string_view text, char separator, std::string_view* out, size_t max);

// True when `a` and `b` are equal once the ASCII letters A-Z are read as a-z (other bytes,
// UTF-8 included, must match exactly).
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);
// `text` with the ASCII letters A-Z turned into a-z, every other byte unchanged.
std::string asciiLower(std::string_view text);

// The value of one hex digit (0-9, a-f, A-F), or -1 for any other byte.
int hexDigitValue(char c);

// What a '+' means in percent-encoded text: itself (a URL path) or a blank (a query component,
// as HTML forms encode it).
enum class PlusSign { Literal, Blank };

// Decodes `in` into `out`: "%XY" with two hex digits of either case becomes the byte 0xXY, '+'
// as `plus` says, every other byte stays. Fails on a '%' not followed by two hex digits, with
// `invalid URL escape "<the '%' and the at most two bytes after it>"`; `out` then holds the text
// decoded so far.
Status percentDecode(std::string_view in, std::string& out, PlusSign plus);

}  // namespace luma
