#include "base/utf8.h"

#include <algorithm>
#include <cstdint>

namespace luma::utf8 {
namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

constexpr Range kPrintable[] = {
#include "base/utf8_printable.inc"
};

}  // namespace

bool isPrintable(char32_t code) {
  if (code < 0x7F) return code >= 0x20;
  // The last range whose first code point is not above `code`.
  const Range* end = std::end(kPrintable);
  const Range* it =
      std::upper_bound(std::begin(kPrintable), end, code, [](char32_t c, const Range& r) { return c < r.first; });
  return it != std::begin(kPrintable) && code <= (it - 1)->last;
}

}  // namespace luma::utf8
