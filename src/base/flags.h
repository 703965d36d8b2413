// A command-line flag set with the conventional semantics: flags written with one or two dashes,
// the value after "=" or as the next argument; parsing stops at the first argument that is not a
// flag, or after "--". Text and yes/no flags. -h / -help print the usage when not defined.
//
// Usage text: "Usage of <name>:" then, in name order, "  -name type\n    \thelp (default ...)".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace luma {

class FlagSet {
 public:
  enum class Outcome { Parsed, Help, Error };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The pointers stay valid for the life of the FlagSet.
  std::string* stringFlag(const std::string& name, std::string defaultValue, std::string help);
  bool* boolFlag(const std::string& name, bool defaultValue, std::string help);

  // Parses `args` (without the program name). On Error, errorMessage() holds the one-line message.
  Outcome parse(const std::vector<std::string>& args);

  const std::string& errorMessage() const { return error_; }
  std::string usage() const;
  // The arguments left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // Parses the process arguments the way a service binary does: on Help writes the usage to
  // standard error and exits 0; on Error writes the message and the usage and exits 2.
  void parseOrExit(const std::vector<std::string>& args);

 private:
  struct Flag {
    bool isBool = false;
    std::string help;
    std::string defaultText;
    std::string* text = nullptr;
    bool* on = nullptr;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace luma
