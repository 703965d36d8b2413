// Writing JSON with the service's exact rules.
//
// An object's members in their stored order (records are built in field order); inside strings
// <, > and & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, invalid UTF-8 as \ufffd;
// numbers in the shortest form that reads back to the same double, whole numbers without a
// fraction, exponent form below 1e-6 and from 1e21 up (1e-7, 1e+21); integer values digit for
// digit; compact, or indented (two blanks per level unless asked otherwise). NaN and infinities
// cannot be written. Containers are walked without recursion, so any depth costs no thread stack.
//
// All functions are thread-safe (no shared state). Writing a large value in place or in pieces
// is base/json_pieces.h.
#pragma once

#include <cstddef>
#include <string>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace luma::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Writes `v`. Fails only on NaN or an infinite number ("json: unsupported value: NaN").
Result<std::string> write(const value& v);
Result<std::string> writeIndented(const value& v);  // two blanks per level, no final newline

// As write(), for values known to hold only finite numbers (built by the service itself); a NaN
// or infinity that slips in anyway is written as null.
std::string writeTrusted(const value& v);
// `blanksPerLevel` blanks of indentation per level (at least 1), no final newline.
std::string writeIndentedTrusted(const value& v, std::size_t blanksPerLevel = 2);

// One number as written inside JSON: 7, 1.5, 1e-7, 1e+21 (NaN, +Inf and -Inf, which JSON cannot
// hold, give those texts).
std::string formatNumber(double d);

// A quick lower bound of write()'s length: the sizes of the strings and keys, without a look
// at their bytes. Tells a small value (not worth measuring) from a large one.
std::size_t sizeHint(const value& v);

// Whether `a` and `b` are written to the same bytes: the same kinds, members in the same order,
// numbers bit for bit. Stricter than ==, which ignores member order and 0 against -0.
bool identical(const value& a, const value& b);

}  // namespace luma::json
