#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>

#include "base/strings.h"

namespace luma::json {
namespace {

// Deeper nesting is refused. The parser descends recursively, about 100 bytes of stack per
// level in an optimised build (300 to 400 with sanitizers), so the limit keeps it well inside
// a thread's default 8 MiB stack.
constexpr std::size_t kMaxDepth = 10000;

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
