// JSON for the service: the value types, reading with the service's exact rules, a few builders
// of values, and (included from here, so that one include reads and writes) the writers:
// base/json_write.h writes a value whole, base/json_pieces.h in place or piece by piece.
//
// Reading: the first JSON value of a text, whatever follows it ignored; every number becomes a
// double; the members of every object are stored sorted by key (string-keyed maps print sorted);
// duplicate keys keep the later value; invalid UTF-8 inside strings is accepted (the writer
// replaces it). Records read their fields with field(), which ignores letter case and prefers
// an exactly spelled key.
//
// All functions are thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_pieces.h"
#include "base/json_write.h"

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

// A string value holding `text`'s bytes, taking them from `text`: a long text's memory is handed
// back to the system as it is copied, so that a large program output is never held twice.
// `text` is left empty.
value takeString(std::string&& text);

// The texts as a JSON array of strings, in their order (an empty list gives []).
array stringArray(const std::vector<std::string>& items);

// An object's members re-ordered by key (for string-keyed maps built by the service).
object sortedByKey(object obj);

}  // namespace luma::json
