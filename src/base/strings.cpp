/*
 * Splits, trims, compares and decodes text byte by byte. Two private templates walk the text, one
 * visiting runs between separators and the other the pieces around single separators, and hand
 * each view to a callback. The vector and array overloads of fields() and split() differ only in
 * that callback, so they agree on what they find.
 */
#include "base/strings.h"

namespace luma {

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <class Visit>
void forEachField(std::string_view text, const ByteSet& separators, Visit visit) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && separators.contains(text[i])) ++i;
    // Trailing separators lead here; without this check they would yield an empty last field.
    if (i == text.size()) return;
    size_t start = i;
    while (i < text.size() && !separators.contains(text[i])) ++i;
    visit(text.substr(start, i - start));
  }
}

template <class Visit>
void forEachPiece(std::string_view text, char separator, Visit visit) {
  size_t start = 0;
  // Visits one piece more than there are separators. For "a|" the second search starts at 2, the
  // text's size, finds nothing, and the empty tail is visited.
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      visit(text.substr(start));
      return;
    }
    visit(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string_view trim(std::string_view text, const ByteSet& set) {
  // When every byte is in `set`, `first` reaches the end and the second loop stops at once,
  // leaving an empty view at the text's end.
  size_t first = 0;
  size_t end = text.size();
  while (first < end && set.contains(text[first])) ++first;
  while (end > first && set.contains(text[end - 1])) --end;
  return text.substr(first, end - first);
}

size_t fields(std::string_view text, const ByteSet& separators, std::string_view* out, size_t max) {
  size_t count = 0;
  forEachField(text, separators, [&](std::string_view field) {
    // Past `max` only the count goes on, so a `max` of 0 counts without touching `out`.
    if (count < max) out[count] = field;
    ++count;
  });
  return count;
}

std::vector<std::string_view> fields(std::string_view text, const ByteSet& separators) {
  std::vector<std::string_view> out;
  forEachField(text, separators, [&](std::string_view field) { out.push_back(field); });
  return out;
}

size_t split(std::string_view text, char separator, std::string_view* out, size_t max) {
  size_t count = 0;
  forEachPiece(text, separator, [&](std::string_view piece) {
    if (count < max) out[count] = piece;
    ++count;
  });
  return count;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  forEachPiece(text, separator, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Status percentDecode(std::string_view in, std::string& out, PlusSign plus) {
  // `in` must not view `out`, which is emptied before the first read.
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plus == PlusSign::Blank) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: for "%4" the test 0 + 2 < 2 fails and nothing past
      // the end is read. A bad first digit also skips the second. "%41" gives 4 * 16 + 1 = 65, the
      // letter A.
      int hi = i + 2 < in.size() ? hexDigitValue(in[i + 1]) : -1;
      int lo = hi >= 0 ? hexDigitValue(in[i + 2]) : -1;
      if (lo < 0) return Error("invalid URL escape \"" + std::string(in.substr(i, 3)) + "\"");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return {};
}

}  // namespace luma
