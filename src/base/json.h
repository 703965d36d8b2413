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
// Whether `v` holds a string (or key) of at least `bytes` bytes.
bool holdsStringOfAtLeast(const value& v, std::size_t bytes);
// Whether `a` and `b` are written to the same bytes: the same kinds, members in the same order,
// numbers bit for bit. Stricter than ==, which ignores member order and 0 against -0.
bool identical(const value& a, const value& b);
// Appends `v` in `form` to `out`, without building the text apart first. Fails as write() does
// (what was appended by then stays).
Status append(std::string& out, const value& v, Form form);

// A text of literal pieces and written values, given out piece by piece, for replies too large
// to hold written: inside the values, each string of at least `longFrom` bytes is not copied but
// escaped from the value as its pieces are asked for (once to count the size ahead, once to
// write it). The same bytes as appending the pieces and values whole. The values must outlive
// the writer, unchanged. Not thread-safe.
class PieceWriter {
 public:
  explicit PieceWriter(std::size_t longFrom);
  void appendText(std::string_view text);
  // `v` in `form`. Fails as write() does; nothing of `v` is added then.
  Status appendValue(const value& v, Form form);
  // Whether a string was long enough to be kept aside.
  bool holdsLongStrings() const { return holdsLongStrings_; }
  // The length of the whole text.
  std::size_t size() const { return size_; }
  bool done() const { return next_ == segments_.size(); }
  // Appends the next bytes of the text to `out`: at most `max`, and some while not done when
  // `max` is at least 64. Literal pieces are released once given out.
  void next(std::string& out, std::size_t max);

  struct Segment {
    std::string text;             // literal text, when longString is null
    std::string_view longString;  // else a long string's content, escaped when given out
    bool inString = false;        // inside a string that holds a written value: escaped twice
  };

 private:
  std::vector<Segment> segments_;
  std::size_t next_ = 0;    // the segment being given out
  std::size_t offset_ = 0;  // bytes of its text or string given out (or taken) so far
  std::size_t size_ = 0;
  std::size_t longFrom_;
  bool holdsLongStrings_ = false;
};

// As write(), for values known to hold only finite numbers (built by the service itself); a NaN
// or infinity that slips in anyway is written as null.
std::string writeTrusted(const value& v);
std::string writeIndentedTrusted(const value& v);

// One number as written inside JSON: 7, 1.5, 1e-7, 1e+21 (NaN, +Inf and -Inf, which JSON cannot
// hold, give those texts).
std::string formatNumber(double d);

// A string value holding `text`'s bytes, taking them from `text`: a long text's memory is handed
// back to the system as it is copied, so that a large program output is never held twice.
// `text` is left empty.
value takeString(std::string&& text);

// The texts as a JSON array of strings, in their order (an empty list gives []).
array stringArray(const std::vector<std::string>& items);

// An object's members re-ordered by key (for string-keyed maps built by the service).
object sortedByKey(object obj);

}  // namespace luma::json
