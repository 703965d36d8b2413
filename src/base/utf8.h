// UTF-8 decoding shared by the JSON writer and the text forms.
//
// decodeRune follows the usual strict rules: shortest encodings only, no surrogates, nothing
// above U+10FFFF. Any byte that does not start a valid sequence decodes as U+FFFD with width 1,
// so a broken sequence turns into one replacement per byte. Thread-safe (no state).
#pragma once

#include <cstddef>
#include <string_view>

namespace luma::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t code;
  std::size_t width;  // bytes taken from the text, 1 to 4
};

// The character starting at `text[pos]` (pos < text.size()).
inline Rune decodeRune(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) -> unsigned { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  auto cont = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) { return b >= lo && b <= hi; };
  const unsigned b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2 || b0 > 0xF4) return {kReplacement, 1};
  const unsigned b1 = byte(pos + 1);
  if (b0 < 0xE0) {
    if (!cont(b1)) return {kReplacement, 1};
    return {((b0 & 0x1F) << 6) | (b1 & 0x3F), 2};
  }
  // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
  const unsigned lo = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
  const unsigned hi = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
  if (!cont(b1, lo, hi)) return {kReplacement, 1};
  const unsigned b2 = byte(pos + 2);
  if (!cont(b2)) return {kReplacement, 1};
  if (b0 < 0xF0) return {((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F), 3};
  const unsigned b3 = byte(pos + 3);
  if (!cont(b3)) return {kReplacement, 1};
  return {((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F), 4};
}

// Whether `code` is printable: a letter, mark, number, punctuation or symbol (Unicode 15.0),
// or the ASCII blank. Other spaces, controls, format characters and unassigned code points
// are not.
bool isPrintable(char32_t code);

}  // namespace luma::utf8
