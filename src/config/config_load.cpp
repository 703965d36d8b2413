#include "config/config_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/options.h"
#include "base/format.h"
#include "base/unique_fd.h"

namespace luma {
namespace {

// Decoding errors carry the key path and the line, since yaml-cpp's own conversion errors name
// neither.
struct DecodeError {
  std::string message;
};

std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "!!str `" + node.Scalar() + "`";
  }
}

[[noreturn]] void fail(const YAML::Node& node, const std::string& key, const char* type) {
  throw DecodeError{
      fmt::format("line {}: cannot unmarshal {} into {} ({})", node.Mark().line + 1, describe(node), type, key)};
}

bool present(const YAML::Node& node) { return node.IsDefined() && !node.IsNull(); }

// The node at the option's path, or an undefined node when the key or a section on the way is
// absent or null. A section that is present must be a mapping.
YAML::Node lookup(const YAML::Node& root, std::string_view path) {
  YAML::Node node = root;
  size_t begin = 0;
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1)) {
    YAML::Node section = static_cast<const YAML::Node&>(node)[std::string(path.substr(begin, dot - begin))];
    if (!present(section)) return YAML::Node(YAML::NodeType::Undefined);
    if (!section.IsMap()) fail(section, std::string(path.substr(0, dot)), "a mapping");
    node.reset(section);  // rebinds; operator= would assign into the tree
    begin = dot + 1;
  }
  return static_cast<const YAML::Node&>(node)[std::string(path.substr(begin))];
}

template <class T>
T scalar(const YAML::Node& n, const std::string& path, const char* type) {
  if (!n.IsScalar()) fail(n, path, type);
  try {
    return n.as<T>();
  } catch (const YAML::Exception&) {
    fail(n, path, type);
  }
}

// Decoding one value: the Go type names of the error messages are part of the interface.
void read(const YAML::Node& n, const std::string& path, std::string& out) {
  if (!n.IsScalar()) fail(n, path, "string");
  out = n.Scalar();
}
void read(const YAML::Node& n, const std::string& path, int64_t& out) { out = scalar<int64_t>(n, path, "int64"); }
void read(const YAML::Node& n, const std::string& path, double& out) { out = scalar<double>(n, path, "float64"); }
void read(const YAML::Node& n, const std::string& path, bool& out) { out = scalar<bool>(n, path, "bool"); }
void read(const YAML::Node& n, const std::string& path, std::vector<std::string>& out) {
  if (!n.IsSequence()) fail(n, path, "[]string");
  for (const YAML::Node& item : n) {
    if (!item.IsScalar()) fail(item, path, "string");
    out.push_back(item.Scalar());
  }
}

// The fields of one mcp.keys entry. A field name that is not one of these is refused rather than
// ignored: a misspelt "read_only" or "tools" would otherwise hand out a full-access key.
void read(const YAML::Node& n, const std::string& path, MCPKeyConfig& out) {
  if (!n.IsMap()) fail(n, path, "luma.MCPKey");
  for (const auto& entry : n) {
    const YAML::Node& value = entry.second;
    std::string name = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
    std::string field = path + "." + name;
    if (!present(value)) continue;
    if (name == "name") {
      read(value, field, out.Name);
    } else if (name == "key") {
      read(value, field, out.Key);
    } else if (name == "key_sha256") {
      read(value, field, out.KeySHA256);
    } else if (name == "read_only") {
      read(value, field, out.ReadOnly);
    } else if (name == "tools") {
      read(value, field, out.Tools);
    } else {
      throw DecodeError{fmt::format("line {}: unknown field {} in {}", entry.first.Mark().line + 1,
                                    quote(escapeControl(name)), path)};
    }
  }
}
void read(const YAML::Node& n, const std::string& path, std::vector<MCPKeyConfig>& out) {
  if (!n.IsSequence()) fail(n, path, "[]luma.MCPKey");
  for (const YAML::Node& item : n) {
    out.emplace_back();
    read(item, fmt::format("{}[{}]", path, out.size() - 1), out.back());
  }
}

// Whether the value counts as unset, so that the option's default replaces it.
template <class T>
bool unset(const T& value, Unset rule) {
  if (rule == Unset::Absent) return false;  // settled while decoding
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    if (rule == Unset::BelowOne) return value < 1;
    return value == 0;
  } else {
    return value == T{};
  }
}

// The option's default in the member's type.
template <class T>
T defaultOf(const OptionValue& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(std::get<std::string_view>(value));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<MCPKeyConfig>>) {
    return {};
  } else {
    return std::get<T>(value);
  }
}

// The record before the file is read: zero, but for the defaults that stand for a key left out.
Config initialConfig() {
  Config c;
  for (const Option& option : configOptions()) {
    if (option.unset != Unset::Absent) continue;
    std::visit([&](auto field) { field(c) = defaultOf<std::decay_t<decltype(field(c))>>(option.fallback); },
               option.member);
  }
  return c;
}

Config decode(const YAML::Node& root) {
  Config c = initialConfig();
  if (!present(root)) return c;
  if (!root.IsMap()) fail(root, "top level", "a mapping");
  for (const Option& option : configOptions()) {
    YAML::Node node = lookup(root, option.path);
    if (!present(node)) continue;
    std::visit([&](auto field) { read(node, std::string(option.path), field(c)); }, option.member);
  }
  return c;
}

// The checks and defaults of one option, for a Config whose `when` holds.
Status settle(const Option& option, Config& c, bool check = true) {
  return std::visit(
      [&](auto field) -> Status {
        auto& value = field(c);
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (check && option.required && value.empty())
            return Error(fmt::format("{} is required in config", option.path));
        }
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          if (check && option.refuseNegative && value < 0)
            return Error(fmt::format("{} must not be negative", option.path));
          if (check && option.maximum != 0 && value > option.maximum)
            return Error(fmt::format("{} must be at most {}", option.path, option.maximum));
        }
        if (option.fallback.index() != 0 && unset(value, option.unset)) value = defaultOf<T>(option.fallback);
        return {};
      },
      option.member);
}

// The whole file at `path`. A directory fails at its first read ("read PATH: is a directory"),
// as any file that cannot be read.
// Reads a configuration file whole. Only a regular file (or a directory, whose read fails as
// it always did) of at most kMaxConfigBytes is read: a device or pipe given as the path
// (/dev/zero, a FIFO) would never end or would block the start.
Result<std::string> readWholeFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return errnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Error("read " + path + ": not a regular file");
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("read " + path, errno);
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxConfigBytes)
      return Error(fmt::format("read {}: larger than {} bytes", path, kMaxConfigBytes));
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

Result<Config> parseConfig(const std::string& text) {
  try {
    return decode(YAML::Load(text));
  } catch (const DecodeError& e) {
    return Error("yaml: " + e.message);
  } catch (const YAML::Exception& e) {
    // e.msg without yaml-cpp's own "yaml-cpp: error at line..." decoration.
    return Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

Result<Config> loadConfig(const std::string& path) {
  Result<std::string> text = readWholeFile(path);
  if (!text) return wrap("failed to read config file", text.error());

  Result<Config> parsed = parseConfig(*text);
  if (!parsed) return wrap("failed to parse config file", parsed.error());
  Config c = std::move(parsed).value();

  // Checks and defaults in table order, so that the first failing option is reported.
  for (const Option& option : configOptions()) {
    if (!optionApplies(option, c)) continue;
    if (Status s = settle(option, c); !s) return s.error();
  }
  return c;
}

Config defaultConfig() {
  Config c = initialConfig();
  for (const Option& option : configOptions())
    if (optionApplies(option, c)) (void)settle(option, c, /*check=*/false);
  return c;
}

std::optional<std::string> configPermissionWarning(const std::string& path, const Config& config) {
  bool holdsKey = !config.MCP.APIKey.empty();
  for (const MCPKeyConfig& k : config.MCP.Keys) holdsKey = holdsKey || !k.Key.empty();
  bool holdsToken = !config.Monitoring.Alertmanager.BearerToken.empty();
  if (!holdsKey && !holdsToken) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  std::string shown = escapeControl(path);
  std::string held = holdsKey && holdsToken ? "the MCP API key and the Alertmanager bearer token"
                     : holdsKey             ? "the MCP API key"
                                            : "the Alertmanager bearer token";
  return fmt::format("Warning: {} is readable by other users and holds {}; run chmod 600 {}", shown, held, shown);
}

}  // namespace luma
