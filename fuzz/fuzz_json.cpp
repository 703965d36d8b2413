// The JSON reader and writer. The first byte picks the mode:
//   even: the rest is JSON text; what parses is written (compact and indented), and reading the
//         written text back gives the same value (invalid UTF-8 aside, which the writer turns
//         into U+FFFD: then writing the re-read value gives the same text again);
//   odd:  the rest builds a value directly (any double, any bytes in strings and keys), which
//         must be written and read back the same way, or refused only for NaN and infinities.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "fuzz_check.h"

namespace {

using namespace luma;

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::decodeRune(s, i);
    if (r.code == utf8::kReplacement && !(r.width == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
    i += r.width;
  }
  return true;
}

// Whether every string and key is valid UTF-8 and every number finite.
bool clean(const json::value& v, bool& finite) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return validUTF8(v.get_string());
    case boost::json::kind::double_:
      if (!std::isfinite(v.get_double())) finite = false;
      return true;
    case boost::json::kind::array: {
      bool ok = true;
      for (const auto& e : v.get_array()) ok = clean(e, finite) && ok;
      return ok;
    }
    case boost::json::kind::object: {
      bool ok = true;
      for (const auto& m : v.get_object()) ok = clean(m.value(), finite) && validUTF8(m.key()) && ok;
      return ok;
    }
    default:
      return true;
  }
}

// Parsed objects hold their members sorted by key; built ones may not. Compares member lists in
// order after sorting both sides the same way.
json::value normalized(const json::value& v) {
  if (v.is_array()) {
    json::array out;
    for (const auto& e : v.get_array()) out.push_back(normalized(e));
    return out;
  }
  if (v.is_object()) {
    json::object out;
    for (const auto& m : v.get_object()) out[m.key()] = normalized(m.value());
    return json::sortedByKey(std::move(out));
  }
  return v;
}

// A small reader of the fuzz bytes that builds a value.
struct Builder {
  const uint8_t* p;
  const uint8_t* end;
  int depth = 0;

  bool more() const { return p < end; }
  uint8_t byte() { return more() ? *p++ : 0; }
  std::string text() {
    size_t n = std::min<size_t>(byte() % 24, end - p);
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
  json::value build() {
    if (!more()) return nullptr;
    uint8_t op = byte();
    switch (op % 8) {
      case 0:
        return nullptr;
      case 1:
        return op & 0x80 ? true : false;
      case 2: {
        double d = 0;
        size_t n = std::min<size_t>(sizeof d, end - p);
        std::memcpy(&d, p, n);
        p += n;
        return d;
      }
      case 3:
        return static_cast<double>(static_cast<int8_t>(byte()));
      case 4:
        return json::value(text());
      case 5: {
        json::array a;
        if (depth < 32) {
          ++depth;
          for (int i = byte() % 6; i > 0 && more(); --i) a.push_back(build());
          --depth;
        }
        return a;
      }
      default: {
        json::object o;
        if (depth < 32) {
          ++depth;
          for (int i = byte() % 6; i > 0 && more(); --i) {
            std::string k = text();
            o[k] = build();
          }
          --depth;
        }
        return o;
      }
    }
  }
};

void roundTrip(const json::value& v) {
  bool finite = true;
  bool utf8Clean = clean(v, finite);
  Result<std::string> compact = json::write(v);
  Result<std::string> indented = json::writeIndented(v);
  FUZZ_CHECK(compact.ok() == finite && indented.ok() == finite, "write refused a finite value or took NaN");
  if (!finite) return;
  for (const std::string* text : {&*compact, &*indented}) {
    Result<json::value> back = json::parse(*text);
    FUZZ_CHECK(back.ok(), "written text does not read back: %s", text->c_str());
    if (utf8Clean) {
      FUZZ_CHECK(normalized(*back) == normalized(v), "value changed: %s", text->c_str());
    }
    Result<std::string> again = json::write(*back);
    FUZZ_CHECK(again.ok(), "re-read value cannot be written");
    if (text == &*compact && utf8Clean) {
      Result<std::string> sorted = json::write(normalized(v));
      FUZZ_CHECK(*again == *sorted, "second write differs:\n%s\n%s", again->c_str(), sorted->c_str());
    }
    Result<json::value> third = json::parse(*again);
    FUZZ_CHECK(third.ok() && *third == *back, "writing is not stable: %s", again->c_str());
  }
  // writeTrusted agrees with write for finite values.
  FUZZ_CHECK(json::writeTrusted(v) == *compact, "writeTrusted differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    Result<json::value> v = json::parse(text);
    if (!v) {
      FUZZ_CHECK(!v.error().message().empty(), "empty parse error");
      return 0;
    }
    roundTrip(*v);
  } else {
    Builder b{data + 1, data + size};
    roundTrip(b.build());
  }
  return 0;
}
