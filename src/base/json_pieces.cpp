#include "base/json_pieces.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json_write_detail.h"

namespace luma::json {
namespace {

using detail::appendStringContent;

// Sinks the pieces are written onto (base/json_write_detail.h says what a sink offers).

// Counts the bytes instead of keeping them, to size a buffer before a large write.
struct CountingSink {
  std::size_t size = 0;
  void push_back(char) { ++size; }
  void append(const char*, std::size_t n) { size += n; }
  void append(const char* begin, const char* end) { size += static_cast<std::size_t>(end - begin); }
  void append(std::size_t n, char) { size += n; }
  CountingSink& operator+=(std::string_view s) {
    size += s.size();
    return *this;
  }
};

// Writes what it is given as the inside of a JSON string, the way appendString would escape it:
// a writer writing through it produces its text already escaped as a string's content (its own
// escapes escaped once more). The writer hands on only valid UTF-8 without U+2028/U+2029 (it
// escapes those itself), so bytes from 0x80 on pass unchanged and only ASCII needs a look.
template <class Out>
struct StringContentSink {
  Out& out;
  void push_back(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && detail::kASCIIEscape[u] != 0) {
      detail::appendEscapedByte(out, u);
    } else {
      out.push_back(c);
    }
  }
  void append(const char* p, std::size_t n) {
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto u = static_cast<unsigned char>(p[i]);
      if (u >= 0x80 || detail::kASCIIEscape[u] == 0) continue;
      out.append(p + runStart, i - runStart);
      detail::appendEscapedByte(out, u);
      runStart = i + 1;
    }
    out.append(p + runStart, n - runStart);
  }
  void append(const char* begin, const char* end) { append(begin, static_cast<std::size_t>(end - begin)); }
  void append(std::size_t n, char c) {
    for (std::size_t i = 0; i < n; ++i) push_back(c);
  }
  StringContentSink& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  // A sink that keeps long strings aside is told of one met inside the string being written.
  bool takeLong(std::string_view s) requires requires(Out& o) { o.takeLongInString(s); }
  { return out.takeLongInString(s); }
};

// Collects a value's written form as PieceWriter's segments: literal text, and in place of each
// string of at least `longFrom` bytes a reference to it (its quotes stay literal text).
struct PlanSink {
  std::vector<PieceWriter::Segment>& segments;
  std::size_t longFrom;
  std::string text;

  void push_back(char c) { text.push_back(c); }
  void append(const char* p, std::size_t n) { text.append(p, n); }
  void append(const char* begin, const char* end) { text.append(begin, end); }
  void append(std::size_t n, char c) { text.append(n, c); }
  PlanSink& operator+=(std::string_view s) {
    text += s;
    return *this;
  }
  bool takeLong(std::string_view s) { return keep(s, false, "\""); }
  bool takeLongInString(std::string_view s) { return keep(s, true, "\\\""); }

  bool keep(std::string_view s, bool inString, std::string_view quote) {
    if (s.size() < longFrom) return false;
    text += quote;
    flush();
    segments.push_back(PieceWriter::Segment{{}, s, inString});
    text += quote;
    return true;
  }
  void flush() {
    if (!text.empty()) segments.push_back(PieceWriter::Segment{std::move(text), {}, false});
    text.clear();
  }
};

// The content of a string written as it is inside a JSON string (inString false) or, inside a
// string that holds a written value, escaped once more (true).
template <class Out>
void appendLongContent(Out& out, std::string_view s, bool inString) {
  if (inString) {
    StringContentSink<Out> inner{out};
    appendStringContent(inner, s);
  } else {
    appendStringContent(out, s);
  }
}

// `v` written in `form` onto `out`.
template <class Out>
void appendInForm(Out& out, const value& v, Form form, std::optional<double>& bad) {
  if (form == Form::compact) {
    detail::appendValue(out, v, detail::kCompact, bad);
    return;
  }
  out.push_back('"');
  StringContentSink<Out> inner{out};
  detail::appendValue(inner, v, detail::kTwoBlanks, bad);
  out.push_back('"');
}

// The widest a byte of a string's content can be written: a control byte inside a string that
// holds a written value ("\\u0001").
constexpr std::size_t kWidestByte = 7;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A place at or just before `cut` where a character begins, so that the string can be escaped
// in two parts with the same result as whole: every byte that is not a continuation byte starts
// a character (or is one invalid byte on its own), and a valid character spans at most 4 bytes.
std::size_t runeBoundary(std::string_view s, std::size_t cut) {
  std::size_t p = cut;
  for (int back = 0; back < 3 && p > 0 && isContinuationByte(s[p]); ++back) --p;
  return isContinuationByte(s[p]) ? cut : p;
}

}  // namespace

std::size_t measure(const value& v, Form form) {
  CountingSink counter;
  std::optional<double> bad;
  appendInForm(counter, v, form, bad);
  return counter.size;
}

bool holdsStringOfAtLeast(const value& root, std::size_t bytes) {
  std::vector<const value*> pending{&root};
  while (!pending.empty()) {
    const value* v = pending.back();
    pending.pop_back();
    if (v->is_string() && v->get_string().size() >= bytes) return true;
    if (v->is_object()) {
      for (const auto& member : v->get_object()) {
        if (member.key().size() >= bytes) return true;
        pending.push_back(&member.value());
      }
    } else if (v->is_array()) {
      for (const value& element : v->get_array()) pending.push_back(&element);
    }
  }
  return false;
}

Status append(std::string& out, const value& v, Form form) {
  std::optional<double> bad;
  appendInForm(out, v, form, bad);
  if (bad) return Error("json: unsupported value: " + formatNumber(*bad));
  return {};
}

PieceWriter::PieceWriter(std::size_t longFrom) : longFrom_(longFrom) {}

void PieceWriter::appendText(std::string_view text) {
  if (text.empty()) return;
  segments_.push_back(Segment{std::string(text), {}, false});
  size_ += text.size();
}

Status PieceWriter::appendValue(const value& v, Form form) {
  std::vector<Segment> added;
  PlanSink plan{added, longFrom_, {}};
  std::optional<double> bad;
  appendInForm(plan, v, form, bad);
  if (bad) return Error("json: unsupported value: " + formatNumber(*bad));
  plan.flush();
  for (Segment& segment : added) {
    if (segment.longString.data() == nullptr) {
      size_ += segment.text.size();
    } else {
      holdsLongStrings_ = true;
      CountingSink counter;
      appendLongContent(counter, segment.longString, segment.inString);
      size_ += counter.size;
    }
    segments_.push_back(std::move(segment));
  }
  return {};
}

void PieceWriter::next(std::string& out, std::size_t max) {
  std::size_t budget = max;
  while (next_ < segments_.size()) {
    Segment& segment = segments_[next_];
    const std::size_t before = out.size();
    if (segment.longString.data() == nullptr) {
      const std::size_t take = std::min(budget, segment.text.size() - offset_);
      out.append(segment.text, offset_, take);
      offset_ += take;
      if (offset_ == segment.text.size()) std::string().swap(segment.text);
    } else {
      // As much of the string as cannot be written wider than what is left of the budget.
      const std::size_t window = budget / kWidestByte;
      if (window < 8) break;
      const std::string_view s = segment.longString;
      std::size_t end = std::min(s.size(), offset_ + window);
      if (end < s.size()) end = runeBoundary(s, end);
      appendLongContent(out, s.substr(offset_, end - offset_), segment.inString);
      offset_ = end;
    }
    budget -= out.size() - before;
    const bool finished =
        segment.longString.data() == nullptr ? segment.text.empty() : offset_ == segment.longString.size();
    if (!finished) {
      if (budget == 0) break;
      continue;
    }
    ++next_;
    offset_ = 0;
  }
}

}  // namespace luma::json
