/*
 * Writes a Config as YAML in one pass over the option table, so the order of rows decides the
 * order of keys. Each row that is kept first gets headers for the sections it newly enters, then
 * its value is read through the row's member function and written in the form its type needs.
 * Texts pass through one quoting decision, so that none comes back as a number, a boolean or null.
 * The nesting comes out right only because the table keeps the rows of a section together.
 */
#include "config/config_yaml.h"

#include <cctype>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"
#include "config/options.h"

namespace luma {
namespace {

// Whether a YAML reader would give back `s` itself from its plain (unquoted) form.
bool plainIsSafe(const std::string& s) {
  // A reader drops blanks at either end and takes an empty plain value as null. Returning here
  // also keeps front() and back() valid below.
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  // A leading '-' is refused here, so "-5" is quoted without the digit test below looking for a
  // minus sign.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  for (unsigned char ch : s)
    if (ch < 0x20 || ch == 0x7f) return false;
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos || s.back() == ':') return false;
  std::string lower = asciiLower(s);
  static const char* const kReserved[] = {"~",   "null", "true", "false", "yes",   "no",    "on",
                                          "off", "y",    "n",    ".inf",  "-.inf", "+.inf", ".nan"};
  for (const char* r : kReserved)
    if (lower == r) return false;
  // Anything that starts like a number may be read as one (ints, floats, octal, hex, 1_000).
  if (std::isdigit(static_cast<unsigned char>(s.front())) ||
      ((s.front() == '+' || s.front() == '.') && s.size() > 1 && std::isdigit(static_cast<unsigned char>(s[1]))))
    return false;
  return true;
}

std::string doubleQuoted(const std::string& s) {
  std::string out = "\"";
  // Unsigned bytes keep UTF-8 (0x80 and up) out of the control range tested below, so it passes
  // through unchanged.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f)
          out += fmt::format("\\x{:02X}", ch);
        else
          out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

std::string text(const std::string& s) { return plainIsSafe(s) ? s : doubleQuoted(s); }

std::string number(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  return formatFloat(d);
}

// One mcp.keys entry as a list item, its fields below the dash.
std::string keyEntry(const MCPKeyConfig& k, const std::string& indent) {
  // The dash and three blanks fill four columns, which lines name up with the fields below it.
  std::string y = indent + "-   name: " + text(k.Name) + "\n";
  const std::string field = indent + "    ";
  if (!k.Key.empty()) y += field + "key: " + text(k.Key) + "\n";
  if (!k.KeySHA256.empty()) y += field + "key_sha256: " + text(k.KeySHA256) + "\n";
  y += field + "read_only: " + (k.ReadOnly ? "true" : "false") + "\n";
  if (k.Tools.empty()) {
    y += field + "tools: []\n";
  } else {
    y += field + "tools:\n";
    for (const std::string& tool : k.Tools) y += field + "    - " + text(tool) + "\n";
  }
  return y;
}

}  // namespace

Result<std::string> renderConfigYAML(const Config& c, YAMLKeys keys) {
  std::string y;
  std::string_view open;  // the sections of the previous key, as "a.b."
  const Config unset{};
  for (const Option& option : configOptions()) {
    // Skipping comes before the headers, so a section whose rows are all skipped leaves no empty
    // header behind.
    if (keys == YAMLKeys::WizardFile && !option.inWizardFile &&
        std::visit([&](auto field) { return readField(c, field) == readField(unset, field); }, option.member))
      continue;
    // A header line for every section this key enters.
    size_t depth = 0;
    // After monitoring.thresholds.swap_percent, the key monitoring.network.enabled finds
    // "monitoring." still open and prints only "network:" at depth 1; depth ends at 2, so the key
    // gets eight blanks.
    for (size_t begin = 0, dot = option.path.find('.'); dot != std::string_view::npos;
         begin = dot + 1, dot = option.path.find('.', begin), ++depth) {
      if (!open.starts_with(option.path.substr(0, dot + 1)))
        y += std::string(depth * 4, ' ') + std::string(option.path.substr(begin, dot - begin)) + ":\n";
    }
    size_t last = option.path.rfind('.');
    open = option.path.substr(0, last == std::string_view::npos ? 0 : last + 1);
    std::string key(option.path.substr(open.size()));
    std::string indent(depth * 4, ' ');
    std::visit(
        [&](auto field) {
          const auto& value = readField(c, field);
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            y += indent + key + ": " + text(value) + "\n";
          } else if constexpr (std::is_same_v<T, int64_t>) {
            y += indent + key + ": " + std::to_string(value) + "\n";
          } else if constexpr (std::is_same_v<T, double>) {
            y += indent + key + ": " + number(value) + "\n";
          } else if constexpr (std::is_same_v<T, bool>) {
            y += indent + key + ": " + (value ? "true" : "false") + "\n";
          } else if (value.empty()) {
            // Only the two list types get this far. A key with nothing after it would read as
            // null, hence the brackets.
            y += indent + key + ": []\n";
          } else if constexpr (std::is_same_v<T, std::vector<MCPKeyConfig>>) {
            y += indent + key + ":\n";
            for (const MCPKeyConfig& k : value) y += keyEntry(k, indent + "    ");
          } else {
            y += indent + key + ":\n";
            for (const auto& item : value) y += indent + "    - " + text(item) + "\n";
          }
        },
        option.member);
  }
  return y;
}

}  // namespace luma
