// Writing a large JSON value without building its text twice: appended in place onto a text
// being built, measured ahead, or given out piece by piece with its long strings escaped only as
// the pieces are asked for. Every form gives the same bytes as base/json_write.h's writer.
//
// The functions are thread-safe (no shared state); a PieceWriter is not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_write.h"

namespace luma::json {

// How a value is written in place.
enum class Form {
  compact,           // as write()
  indentedAsString,  // the JSON string whose content is writeIndented()'s text, quotes included
};
// The number of bytes append() would add, to reserve the buffer before a large write.
std::size_t measure(const value& v, Form form);
// Whether `v` holds a string (or key) of at least `bytes` bytes.
bool holdsStringOfAtLeast(const value& v, std::size_t bytes);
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

}  // namespace luma::json
