// JSON reading and writing with the service's exact rules.
//
// Reading: the first JSON value of a text, whatever follows it ignored; every number becomes a
// double; the members of every object are stored sorted by key (string-keyed maps print sorted);
// duplicate keys keep the later value; invalid UTF-8 inside strings is accepted (the writer
// replaces it). Records read their fields with field(), which ignores letter case and prefers
// an exactly spelled key.
//
// Writing: an object's members in their stored order (records are built in field order); inside
// strings <, > and & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, invalid UTF-8 as
// \ufffd; numbers in the shortest form that reads back to the same double, whole numbers without
// a fraction, exponent form below 1e-6 and from 1e21 up (1e-7, 1e+21); compact, or indented by
// two blanks per level. NaN and infinities cannot be written.
//
// All functions are thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace luma::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Parses the first JSON value of `text`. Fails on empty input, malformed JSON, or nesting deeper
// than 10000 levels; the error text describes what was wrong: "EOF" for empty or blank input,
// "unexpected EOF" for a value cut short, "invalid JSON: <reason>" otherwise. The deepest
// nesting takes about 1 MiB of thread stack (a few MiB under sanitizers).
Result<value> parse(std::string_view text);

struct ParseOptions {
  // Integers beyond +-2^53 (where doubles skip whole numbers) up to the 64-bit limits are kept
  // exactly, as int64 or uint64 values, which the writer writes digit for digit. For values
  // that are handed back as the client sent them (JSON-RPC ids); readers that expect doubles
  // must not see them.
  bool exactIntegers = false;
};
Result<value> parse(std::string_view text, ParseOptions how);

// The member of `obj` whose key equals `name`, else the last one whose key equals it without
// regard to ASCII letter case, else nullptr.
const value* field(const object& obj, std::string_view name);

// Writes `v`. Fails only on NaN or an infinite number ("json: unsupported value: NaN").
Result<std::string> write(const value& v);
Result<std::string> writeIndented(const value& v);  // two blanks per level, no final newline

// Pieces of a larger text written in place, for replies too large to build twice.
enum class Form {
  compact,           // as write()
  indentedAsString,  // the JSON string whose content is writeIndented()'s text, quotes included
};
// The number of bytes append() would add, to reserve the buffer before a large write.
std::size_t measure(const value& v, Form form);
// A quick lower bound of write()'s length: the sizes of the strings and keys, without a look
// at their bytes. Tells a small value (not worth measuring) from a large one.
std::size_t sizeHint(const value& v);
// Whether `a` and `b` are written to the same bytes: the same kinds, members in the same order,
// numbers bit for bit. Stricter than ==, which ignores member order and 0 against -0.
bool identical(const value& a, const value& b);
// Appends `v` in `form` to `out`, without building the text apart first. Fails as write() does
// (what was appended by then stays).
Status append(std::string& out, const value& v, Form form);

// As write(), for values known to hold only finite numbers (built by the service itself); a NaN
// or infinity that slips in anyway is written as null.
std::string writeTrusted(const value& v);
std::string writeIndentedTrusted(const value& v);

// One number as written inside JSON: 7, 1.5, 1e-7, 1e+21 (NaN, +Inf and -Inf, which JSON cannot
// hold, give those texts).
std::string formatNumber(double d);

// The texts as a JSON array of strings, in their order (an empty list gives []).
array stringArray(const std::vector<std::string>& items);

// An object's members re-ordered by key (for string-keyed maps built by the service).
object sortedByKey(object obj);

}  // namespace luma::json
