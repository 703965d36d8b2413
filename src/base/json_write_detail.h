// The engine of the JSON writers, shared by base/json_write.cpp and base/json_pieces.cpp and
// included nowhere else: writes a value onto any sink, with the rules that base/json_write.h
// states. A sink offers the few std::string operations used here (push_back, append(p, n),
// append(begin, end), append(n, c), +=), so the same engine writes into a string, counts bytes,
// or plans a text given out in pieces. A sink that keeps long strings aside offers
// takeLong(std::string_view): appendString() hands it every string first, and writes a string
// only when takeLong() returns false.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/utf8.h"

namespace luma::json::detail {

// Blanks per level of indentation; 0 writes compact (no line breaks, no blank after ':').
using Indent = std::size_t;
inline constexpr Indent kCompact = 0;
inline constexpr Indent kTwoBlanks = 2;  // writeIndented()'s layout

// How each ASCII byte is written inside a string: 0 as itself, 1 escaped. Bytes from 0x80 on are
// checked as UTF-8.
inline constexpr std::array<std::uint8_t, 128> kASCIIEscape = [] {
  std::array<std::uint8_t, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  for (char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = 1;
  return table;
}();

// One ASCII byte that kASCIIEscape marks, escaped.
template <class Out>
void appendEscapedByte(Out& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default: {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

// The inside of a JSON string holding `s`, without the quotes. A piece of a longer string is
// written the same way as long as it begins and ends on character boundaries.
template <class Out>
void appendStringContent(Out& out, std::string_view s) {
  std::size_t runStart = 0;  // bytes [runStart, i) are copied unchanged
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kASCIIEscape[c] == 0) {
        ++i;
        continue;
      }
      out.append(s.data() + runStart, i - runStart);
      appendEscapedByte(out, c);
      runStart = ++i;
      continue;
    }
    const utf8::Rune rune = utf8::decodeRune(s, i);
    const bool invalid = rune.code == utf8::kReplacement && rune.width == 1;
    if (!invalid && rune.code != 0x2028 && rune.code != 0x2029) {
      i += rune.width;
      continue;
    }
    out.append(s.data() + runStart, i - runStart);
    out += invalid ? "\\ufffd" : rune.code == 0x2028 ? "\\u2028" : "\\u2029";
    i += rune.width;
    runStart = i;
  }
  out.append(s.data() + runStart, i - runStart);
}

template <class Out>
void appendString(Out& out, std::string_view s) {
  // A sink that keeps long strings aside takes them here, to be escaped only when written out.
  if constexpr (requires { out.takeLong(s); }) {
    if (out.takeLong(s)) return;
  }
  out.push_back('"');
  appendStringContent(out, s);
  out.push_back('"');
}

template <class Out>
void appendNumber(Out& out, double d) {
  char buf[64];
  const double magnitude = std::fabs(d);
  const bool exponentForm = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto result = exponentForm ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
                                   : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(result.ptr - buf);
  // A one-digit negative exponent loses its leading zero: 1e-07 becomes 1e-7.
  if (exponentForm && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <class Out, class Int>
void appendInteger(Out& out, Int i) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, result.ptr);
}

template <class Out>
void appendNewline(Out& out, std::size_t blanks) {
  out.push_back('\n');
  out.append(blanks, ' ');
}

// Writes a scalar, or a container that has no members. A number that cannot be written is
// written as null and reported through `bad` (the first one only).
template <class Out>
void appendLeaf(Out& out, const boost::json::value& v, std::optional<double>& bad) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      appendInteger(out, v.get_int64());
      return;
    case boost::json::kind::uint64:
      appendInteger(out, v.get_uint64());
      return;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      if (std::isfinite(d)) {
        appendNumber(out, d);
      } else {
        if (!bad) bad = d;
        out += "null";
      }
      return;
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      appendString(out, {s.data(), s.size()});
      return;
    }
    case boost::json::kind::array:
      out += "[]";
      return;
    case boost::json::kind::object:
      out += "{}";
      return;
  }
}

inline bool isOpenable(const boost::json::value& v) {
  return (v.is_array() && !v.get_array().empty()) || (v.is_object() && !v.get_object().empty());
}

// Writes `root`. Containers are walked with an explicit stack, not by recursion, so that
// nesting as deep as the reader allows costs no thread stack.
template <class Out>
void appendValue(Out& out, const boost::json::value& root, Indent indent, std::optional<double>& bad) {
  struct Open {
    const boost::json::value* container;
    std::size_t next;  // index of the member or element to write next
  };
  std::vector<Open> open;
  const boost::json::value* current = &root;
  while (current != nullptr) {
    if (isOpenable(*current)) {
      out.push_back(current->is_object() ? '{' : '[');
      open.push_back(Open{current, 0});
    } else {
      appendLeaf(out, *current, bad);
    }
    current = nullptr;
    while (current == nullptr && !open.empty()) {
      Open& top = open.back();
      const bool isObject = top.container->is_object();
      const std::size_t size = isObject ? top.container->get_object().size() : top.container->get_array().size();
      if (top.next == size) {
        if (indent != kCompact) appendNewline(out, indent * (open.size() - 1));
        out.push_back(isObject ? '}' : ']');
        open.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      if (indent != kCompact) appendNewline(out, indent * open.size());
      if (isObject) {
        const auto& member = top.container->get_object().begin()[top.next];
        appendString(out, {member.key().data(), member.key().size()});
        out += indent != kCompact ? ": " : ":";
        current = &member.value();
      } else {
        current = &top.container->get_array()[top.next];
      }
      ++top.next;
    }
  }
}

}  // namespace luma::json::detail
