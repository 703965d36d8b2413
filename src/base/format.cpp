#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "base/utf8.h"

namespace luma {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Writes the fraction v / 10^precision (".123", trailing zeros dropped, nothing at all when it
// is zero) in front of `end`, and returns the integer part. Digits are produced right to left.
std::uint64_t prependFraction(char*& end, std::uint64_t v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return v;
}

void prependInteger(char*& end, std::uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

void appendLeaf(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      out += formatFloat(v.get_double());
      return;
    case boost::json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      return;
    case boost::json::kind::array:
      out += "[]";
      return;
    case boost::json::kind::object:
      out += "map[]";
      return;
  }
}

// Lists and objects are walked with an explicit stack, not by recursion, so that deeply nested
// values cost no thread stack.
void appendValue(std::string& out, const boost::json::value& root) {
  struct Open {
    const boost::json::array* list = nullptr;                 // set for a list
    std::vector<const boost::json::key_value_pair*> members;  // an object's, sorted by key
    std::size_t next = 0;                                     // index of the item to print next
  };
  std::vector<Open> open;
  const boost::json::value* current = &root;
  while (current != nullptr) {
    if (current->is_array() && !current->get_array().empty()) {
      out.push_back('[');
      open.push_back(Open{&current->get_array(), {}, 0});
    } else if (current->is_object() && !current->get_object().empty()) {
      out += "map[";
      Open object;
      object.members.reserve(current->get_object().size());
      for (const auto& member : current->get_object()) object.members.push_back(&member);
      auto byKey = [](const auto* a, const auto* b) { return a->key() < b->key(); };
      if (!std::is_sorted(object.members.begin(), object.members.end(), byKey)) {
        std::sort(object.members.begin(), object.members.end(), byKey);
      }
      open.push_back(std::move(object));
    } else {
      appendLeaf(out, *current);
    }
    current = nullptr;
    while (current == nullptr && !open.empty()) {
      Open& top = open.back();
      const std::size_t size = top.list != nullptr ? top.list->size() : top.members.size();
      if (top.next == size) {
        out.push_back(']');
        open.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(' ');
      if (top.list != nullptr) {
        current = &(*top.list)[top.next];
      } else {
        const auto* member = top.members[top.next];
        out.append(member->key().data(), member->key().size());
        out.push_back(':');
        current = &member->value();
      }
      ++top.next;
    }
  }
}

}  // namespace

// Hours, minutes and seconds with the fraction of the second; below one second the largest unit
// of ns, µs and ms that keeps the number at least 1, with a fraction as needed.
std::string formatDuration(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kMicrosecond = 1000;
  constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
  constexpr std::uint64_t kSecond = 1000 * kMillisecond;

  char buf[32];
  char* const bufEnd = buf + sizeof buf;
  char* p = bufEnd;
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Two's complement negation in unsigned arithmetic also covers the most negative count.
  const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);

  if (u == 0) return "0s";
  if (u < kSecond) {
    *--p = 's';
    int precision = 0;
    if (u < kMicrosecond) {
      *--p = 'n';
    } else if (u < kMillisecond) {
      precision = 3;
      *--p = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      *--p = '\xC2';
    } else {
      precision = 6;
      *--p = 'm';
    }
    prependInteger(p, prependFraction(p, u, precision));
  } else {
    *--p = 's';
    std::uint64_t rest = prependFraction(p, u, 9);  // whole seconds
    prependInteger(p, rest % 60);
    rest /= 60;  // whole minutes
    if (rest > 0) {
      *--p = 'm';
      prependInteger(p, rest % 60);
      rest /= 60;  // whole hours
      if (rest > 0) {
        *--p = 'h';
        prependInteger(p, rest);
      }
    }
  }
  if (negative) *--p = '-';
  return std::string(p, bufEnd);
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const utf8::Rune rune = utf8::decodeRune(text, i);
    const auto byte = static_cast<unsigned char>(text[i]);
    if (rune.code == utf8::kReplacement && rune.width == 1) {
      appendHexByte(out, "\\x", byte);
    } else if (rune.code == '"' || rune.code == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune.code));
    } else if (utf8::isPrintable(rune.code)) {
      out.append(text.data() + i, rune.width);
    } else {
      switch (rune.code) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune.code < ' ' || rune.code == 0x7F) {
            appendHexByte(out, "\\x", byte);
          } else {
            const bool wide = rune.code > 0xFFFF;
            out += wide ? "\\U" : "\\u";
            for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) {
              out.push_back(kHex[(rune.code >> shift) & 0xF]);
            }
          }
      }
    }
    i += rune.width;
  }
  out.push_back('"');
  return out;
}

std::string formatValue(const boost::json::value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

// The shortest digits that read back to the same double, in exponent form when the decimal
// exponent is below -4 or at least 6 (so 123456 but 1e+06 and 1.234567e+06, 0.0001 but 1e-05),
// the exponent with at least two digits. The cut at 6 is the default precision of the general
// format, which applies whenever the shortest representation is asked for.
std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto scientific = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(scientific.ptr - buf));
  int exponent = 0;
  const std::string_view exponentText = text.substr(text.find('e') + 1);
  std::from_chars(exponentText.data() + (exponentText[0] == '+' ? 1 : 0), exponentText.data() + exponentText.size(),
                  exponent);
  if (exponent < -4 || exponent >= 6) return std::string(text);
  const auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Printable ASCII, nearly all of any line, is copied a run at a time.
    std::size_t end = i;
    while (end < text.size() && static_cast<unsigned char>(text[end]) - 0x20u < 0x5Fu) ++end;
    if (end > i) {
      out.append(text, i, end - i);
      i = end;
      continue;
    }
    const utf8::Rune rune = utf8::decodeRune(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    if (rune.code == utf8::kReplacement && rune.width == 1) {
      appendHexByte(out, "\\x", c);  // a byte that is not UTF-8
    } else if (rune.code == '\n') {
      out += "\\n";
    } else if (rune.code == '\r') {
      out += "\\r";
    } else if (rune.code == '\t') {
      out += "\\t";
    } else if (rune.code < 0x20 || rune.code == 0x7F) {
      appendHexByte(out, "\\x", c);
    } else if ((rune.code >= 0x80 && rune.code <= 0x9F) || rune.code == 0x2028 || rune.code == 0x2029) {
      // C1 controls (NEL among them) and the Unicode line and paragraph separators end a line
      // for some readers of the log.
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(rune.code >> shift) & 0xF]);
    } else {
      out.append(text.data() + i, rune.width);
    }
    i += rune.width;
  }
  return out;
}

std::chrono::seconds roundToSecond(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto half = duration_cast<nanoseconds>(500ms);
  return duration_cast<seconds>(d.count() < 0 ? d - half : d + half);
}

}  // namespace luma
