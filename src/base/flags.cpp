/*
 * Maps flag names to values that the set owns and fills them from an argument list. Flags must be
 * defined before parse(), which writes through the same pointers that stringFlag() and boolFlag()
 * returned. Parsing stops at the first error, with earlier flags already set and rest() empty.
 * parseOrExit() turns the outcome into a return or a process exit.
 */
#include "base/flags.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/format.h"

namespace luma {
namespace {

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

void writeStderr(const std::string& text) {
  size_t off = 0;
  // write() may take only part of the text, so the loop goes on from off; a failure drops the
  // rest.
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string* FlagSet::stringFlag(const std::string& name, std::string defaultValue, std::string help) {
  // Each value has a heap block of its own, so the returned pointer survives growth of the vector.
  // The default is copied here because it is moved from below.
  texts_.push_back(std::make_unique<std::string>(defaultValue));
  Flag f;
  f.help = std::move(help);
  f.defaultText = std::move(defaultValue);
  f.text = texts_.back().get();
  // Defining a name again replaces its entry; the earlier pointer stays valid, but parse() no
  // longer writes to it.
  flags_[name] = f;
  return f.text;
}

bool* FlagSet::boolFlag(const std::string& name, bool defaultValue, std::string help) {
  bools_.push_back(std::make_unique<bool>(defaultValue));
  Flag f;
  f.isBool = true;
  f.help = std::move(help);
  f.defaultText = defaultValue ? "true" : "false";
  f.on = bools_.back().get();
  flags_[name] = f;
  return f.on;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  error_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an empty argument is not a flag: it ends the parsing and stays in the rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::Error;
    }
    std::optional<std::string> value;
    // Splits at the first "=": "-name=a=b" gives the value "a=b", and "-name=" gives an empty one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked up only after the defined flags, so a set may give "h" or "help" a meaning of its
      // own.
      if (name == "help" || name == "h") return Outcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    Flag& flag = it->second;
    // A yes/no flag does not take the next argument: "-v false" sets v to true, and "false"
    // becomes the first of the rest.
    if (flag.isBool) {
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          error_ = "invalid boolean value " + quote(*value) + " for -" + name + ": parse error";
          return Outcome::Error;
        }
        *flag.on = *b;
      } else {
        *flag.on = true;
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      // Taken as it stands, even when it starts with a dash.
      value = args[++i];
    }
    *flag.text = *value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::Parsed;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (!flag.isBool) line += " string";
    // One-letter bool flags keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += flag.help;
    if (flag.isBool) {
      // Defaults of false, and empty texts below, are not shown.
      if (flag.defaultText != "false") line += " (default " + flag.defaultText + ")";
    } else if (!flag.defaultText.empty()) {
      line += " (default " + quote(flag.defaultText) + ")";
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::parseOrExit(const std::vector<std::string>& args) {
  switch (parse(args)) {
    case Outcome::Parsed:
      return;
    case Outcome::Help:
      writeStderr(usage());
      std::exit(0);
    case Outcome::Error:
      writeStderr(error_ + "\n" + usage());
      std::exit(2);
  }
}

}  // namespace luma
