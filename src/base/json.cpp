#include "base/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>

#include "base/strings.h"
#include "base/utf8.h"

namespace luma::json {
namespace {

// Deeper nesting is refused. The parser descends recursively, about 100 bytes of stack per
// level in an optimised build (300 to 400 with sanitizers), so the limit keeps it well inside
// a thread's default 8 MiB stack.
constexpr std::size_t kMaxDepth = 10000;

// ---------------------------------------------------------------------------------------------
// Reading

// A number as shown in an error message, cut short (a number may be arbitrarily long).
std::string numberForMessage(std::string_view text) {
  constexpr std::size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

// For a well-formed JSON number whose value is out of the range of a double: whether it is
// too large (true) rather than too close to zero (false).
bool magnitudeOverflows(std::string_view text) {
  const std::string_view mantissa = text.substr(0, text.find_first_of("eE"));
  const std::size_t firstSignificant = mantissa.find_first_of("123456789");
  if (firstSignificant == std::string_view::npos) return false;
  std::size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  // Decimal exponent of the first significant digit, before the written exponent.
  const long long position = firstSignificant < point ? static_cast<long long>(point - firstSignificant) - 1
                                                      : -static_cast<long long>(firstSignificant - point);
  long long exponent = 0;
  std::size_t i = mantissa.size() + 1;
  const bool negativeExponent = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  for (; i < text.size(); ++i) exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
  return position + (negativeExponent ? -exponent : exponent) > 0;
}

// Receives the parser's events and builds the value: every number as a double (converted from
// its text, correctly rounded), every object's members sorted by key with the later of two equal
// keys kept.
class Builder {
 public:
  static constexpr std::size_t max_object_size = object::max_size();
  static constexpr std::size_t max_array_size = array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  explicit Builder(bool exactIntegers = false) : exactIntegers_(exactIntegers) {}

  value& result() { return result_; }
  const std::string& numberError() const { return numberError_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    open_.push_back(true);
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    const auto first = items_.end() - static_cast<std::ptrdiff_t>(n);
    auto byKey = [](const Item& a, const Item& b) { return a.key < b.key; };
    if (!std::is_sorted(first, items_.end(), byKey)) std::stable_sort(first, items_.end(), byKey);
    object obj;
    obj.reserve(n);
    for (auto it = first; it != items_.end(); ++it) {
      const bool replacedLater = it + 1 != items_.end() && (it + 1)->key == it->key;
      if (!replacedLater) obj.emplace(it->key, std::move(it->val));
    }
    items_.erase(first, items_.end());
    open_.pop_back();
    return put(std::move(obj));
  }

  bool on_array_begin(error_code&) {
    open_.push_back(false);
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    const auto first = items_.end() - static_cast<std::ptrdiff_t>(n);
    array arr;
    arr.reserve(n);
    for (auto it = first; it != items_.end(); ++it) arr.push_back(std::move(it->val));
    items_.erase(first, items_.end());
    open_.pop_back();
    return put(std::move(arr));
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    items_.push_back(Item{std::string(whole(s)), nullptr});
    pending_.clear();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    value v(whole(s));
    pending_.clear();
    return put(std::move(v));
  }

  bool on_number_part(string_view s, error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    // Integers convert exactly or to the nearest double; only "-0" needs its sign kept.
    double d = static_cast<double>(i);
    if (i == 0 && whole(s).starts_with('-')) d = -0.0;
    pending_.clear();
    if (exactIntegers_ && (i > kExactDoubleLimit || i < -kExactDoubleLimit)) return put(i);
    return put(d);
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    pending_.clear();
    if (exactIntegers_) return put(u);  // only called above the int64 range
    return put(static_cast<double>(u));
  }
  bool on_double(double, string_view s, error_code& ec) {
    // The parser's own conversion is not always correctly rounded: convert the text again.
    const std::string_view text = whole(s);
    double d = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (err == std::errc::result_out_of_range) {
      if (magnitudeOverflows(text)) {
        numberError_ = "number " + numberForMessage(text) + " is out of range";
        ec = boost::json::error::exponent_overflow;
        return false;
      }
      d = text.starts_with('-') ? -0.0 : 0.0;
    } else if (err != std::errc() || end != text.data() + text.size()) {
      numberError_ = "invalid number " + numberForMessage(text);
      ec = boost::json::error::syntax;
      return false;
    }
    pending_.clear();
    return put(d);
  }

  bool on_bool(bool b, error_code&) { return put(b); }
  bool on_null(error_code&) { return put(nullptr); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  struct Item {
    std::string key;  // empty for array elements
    value val;
  };

  // The text of a string, key or number whose earlier pieces were collected in pending_.
  std::string_view whole(string_view last) {
    if (pending_.empty()) return {last.data(), last.size()};
    pending_.append(last.data(), last.size());
    return pending_;
  }

  // A finished value goes to its container: an object's member already holds its key.
  bool put(value v) {
    if (open_.empty()) {
      result_ = std::move(v);
    } else if (open_.back()) {
      items_.back().val = std::move(v);
    } else {
      items_.push_back(Item{std::string(), std::move(v)});
    }
    return true;
  }

  std::vector<Item> items_;  // members and elements of the open containers, innermost last
  std::vector<bool> open_;   // per open container: true for an object
  std::string pending_;      // earlier pieces of the current string, key or number
  std::string numberError_;
  value result_;
  // Integers beyond 2^53, where doubles start to skip whole numbers, kept as int64 or uint64.
  static constexpr std::int64_t kExactDoubleLimit = std::int64_t{1} << 53;
  bool exactIntegers_ = false;
};

// ---------------------------------------------------------------------------------------------
// Writing

enum class Layout { compact, indented };

// How each ASCII byte is written inside a string: 0 as itself, 1 escaped. Bytes from 0x80 on are
// checked as UTF-8.
constexpr std::array<std::uint8_t, 128> kASCIIEscape = [] {
  std::array<std::uint8_t, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  for (char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = 1;
  return table;
}();

// Sinks the writer appends to; each offers the few std::string operations the writer uses.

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

template <class Out>
void appendEscapedByte(Out& out, unsigned char c);

// Writes what it is given as the inside of a JSON string, the way appendString would escape it:
// a writer writing through it produces its text already escaped as a string's content (its own
// escapes escaped once more). The writer hands on only valid UTF-8 without U+2028/U+2029 (it
// escapes those itself), so bytes from 0x80 on pass unchanged and only ASCII needs a look.
template <class Out>
struct StringContentSink {
  Out& out;
  void push_back(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && kASCIIEscape[u] != 0) {
      appendEscapedByte(out, u);
    } else {
      out.push_back(c);
    }
  }
  void append(const char* p, std::size_t n) {
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto u = static_cast<unsigned char>(p[i]);
      if (u >= 0x80 || kASCIIEscape[u] == 0) continue;
      out.append(p + runStart, i - runStart);
      appendEscapedByte(out, u);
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
// written the same way as long as it begins and ends on character boundaries (runeBoundary).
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
void appendNewline(Out& out, std::size_t level) {
  out.push_back('\n');
  out.append(2 * level, ' ');
}

// Writes a scalar, or a container that has no members. A number that cannot be written is
// written as null and reported through `bad` (the first one only).
template <class Out>
void appendLeaf(Out& out, const value& v, std::optional<double>& bad) {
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

bool isOpenable(const value& v) {
  return (v.is_array() && !v.get_array().empty()) || (v.is_object() && !v.get_object().empty());
}

// Writes `root`. Containers are walked with an explicit stack, not by recursion, so that
// nesting as deep as the reader allows costs no thread stack.
template <class Out>
void appendValue(Out& out, const value& root, Layout layout, std::optional<double>& bad) {
  struct Open {
    const value* container;
    std::size_t next;  // index of the member or element to write next
  };
  std::vector<Open> open;
  const value* current = &root;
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
        if (layout == Layout::indented) appendNewline(out, open.size() - 1);
        out.push_back(isObject ? '}' : ']');
        open.pop_back();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      if (layout == Layout::indented) appendNewline(out, open.size());
      if (isObject) {
        const auto& member = top.container->get_object().begin()[top.next];
        appendString(out, {member.key().data(), member.key().size()});
        out += layout == Layout::indented ? ": " : ":";
        current = &member.value();
      } else {
        current = &top.container->get_array()[top.next];
      }
      ++top.next;
    }
  }
}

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
    appendValue(out, v, Layout::compact, bad);
    return;
  }
  out.push_back('"');
  StringContentSink<Out> inner{out};
  appendValue(inner, v, Layout::indented, bad);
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

std::string writeUnchecked(const value& v, Layout layout, std::optional<double>& bad) {
  std::string out;
  out.reserve(256);
  appendValue(out, v, layout, bad);
  return out;
}

Result<std::string> writeChecked(const value& v, Layout layout) {
  std::optional<double> bad;
  std::string out = writeUnchecked(v, layout, bad);
  if (bad) return Error("json: unsupported value: " + formatNumber(*bad));
  return out;
}

}  // namespace

Result<value> parse(std::string_view text) { return parse(text, ParseOptions{}); }

Result<value> parse(std::string_view text, ParseOptions how) {
  if (trim(text, kBlanksAndLineEnds).empty()) return Error("EOF");  // JSON white space only
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  try {
    boost::json::basic_parser<Builder> parser(options, how.exactIntegers);
    boost::json::error_code ec;
    // With more=false the parser stops after the first complete value; what follows is ignored.
    parser.write_some(false, text.data(), text.size(), ec);
    if (!ec) return std::move(parser.handler().result());
    if (ec == boost::json::error::incomplete) return Error("unexpected EOF");
    if (ec == boost::json::error::too_deep) {
      return Error("invalid JSON: exceeded max depth of " + std::to_string(kMaxDepth));
    }
    if (!parser.handler().numberError().empty()) {
      return Error("invalid JSON: " + parser.handler().numberError());
    }
    return Error("invalid JSON: " + ec.message());
  } catch (const std::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
}

const value* field(const object& obj, std::string_view name) {
  if (const value* exact = obj.if_contains(name)) return exact;
  const value* found = nullptr;
  for (const auto& member : obj) {
    if (equalsIgnoringASCIICase({member.key().data(), member.key().size()}, name)) found = &member.value();
  }
  return found;
}

Result<std::string> write(const value& v) { return writeChecked(v, Layout::compact); }

std::size_t measure(const value& v, Form form) {
  CountingSink counter;
  std::optional<double> bad;
  appendInForm(counter, v, form, bad);
  return counter.size;
}

std::size_t sizeHint(const value& root) {
  std::size_t size = 0;
  std::vector<const value*> pending{&root};
  while (!pending.empty()) {
    const value* v = pending.back();
    pending.pop_back();
    size += 1;
    if (v->is_string()) {
      size += v->get_string().size();
    } else if (v->is_object()) {
      for (const auto& member : v->get_object()) {
        size += member.key().size();
        pending.push_back(&member.value());
      }
    } else if (v->is_array()) {
      for (const value& element : v->get_array()) pending.push_back(&element);
    }
  }
  return size;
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

bool identical(const value& a, const value& b) {
  std::vector<std::pair<const value*, const value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case boost::json::kind::null:
        break;
      case boost::json::kind::bool_:
        if (x->get_bool() != y->get_bool()) return false;
        break;
      case boost::json::kind::int64:
        if (x->get_int64() != y->get_int64()) return false;
        break;
      case boost::json::kind::uint64:
        if (x->get_uint64() != y->get_uint64()) return false;
        break;
      case boost::json::kind::double_:  // bit for bit: 0 and -0 are written apart
        if (std::bit_cast<std::uint64_t>(x->get_double()) != std::bit_cast<std::uint64_t>(y->get_double()))
          return false;
        break;
      case boost::json::kind::string:
        if (x->get_string() != y->get_string()) return false;
        break;
      case boost::json::kind::array: {
        const array& xs = x->get_array();
        const array& ys = y->get_array();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case boost::json::kind::object: {
        const object& xs = x->get_object();
        const object& ys = y->get_object();
        if (xs.size() != ys.size()) return false;
        for (auto xi = xs.begin(), yi = ys.begin(); xi != xs.end(); ++xi, ++yi) {
          if (xi->key() != yi->key()) return false;
          pending.emplace_back(&xi->value(), &yi->value());
        }
        break;
      }
    }
  }
  return true;
}

Status append(std::string& out, const value& v, Form form) {
  std::optional<double> bad;
  appendInForm(out, v, form, bad);
  if (bad) return Error("json: unsupported value: " + formatNumber(*bad));
  return {};
}

Result<std::string> writeIndented(const value& v) { return writeChecked(v, Layout::indented); }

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

std::string writeTrusted(const value& v) {
  std::optional<double> bad;
  return writeUnchecked(v, Layout::compact, bad);
}

std::string writeIndentedTrusted(const value& v) {
  std::optional<double> bad;
  return writeUnchecked(v, Layout::indented, bad);
}

std::string formatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string out;
  appendNumber(out, d);
  return out;
}

value takeString(std::string&& text) {
  constexpr std::size_t kBlock = std::size_t{256} << 10;
  if (text.size() < 2 * kBlock) {
    value v = boost::json::string(std::string_view(text));
    std::string().swap(text);
    return v;
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  boost::json::string copy;
  copy.reserve(text.size());
  const char* data = text.data();
  // Whole pages of the text already copied are given back (the text is never read again); the
  // first and last, which its allocation may share with others, stay.
  std::uintptr_t released = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  for (std::size_t at = 0; at < text.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, text.size() - at);
    copy.append(boost::json::string_view(data + at, n));
    const std::uintptr_t copiedTo = (reinterpret_cast<std::uintptr_t>(data) + at + n) / page * page;
    if (copiedTo > released) {
      ::madvise(reinterpret_cast<void*>(released), copiedTo - released, MADV_DONTNEED);
      released = copiedTo;
    }
  }
  std::string().swap(text);
  return value(std::move(copy));
}

array stringArray(const std::vector<std::string>& items) {
  array out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return out;
}

object sortedByKey(object obj) {
  std::vector<boost::json::key_value_pair*> members;
  members.reserve(obj.size());
  for (auto& member : obj) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  object sorted(obj.storage());
  sorted.reserve(members.size());
  for (auto* member : members) sorted.emplace(member->key(), std::move(member->value()));
  return sorted;
}

}  // namespace luma::json
