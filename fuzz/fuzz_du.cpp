// The parser of `du -sh` lines, on arbitrary output: every entry has a size without blanks and a
// path, and is written as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "tools/disk_usage.h"

using namespace luma;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& e : parseDuOutput(text)) {
    FUZZ_CHECK(!e.Size.empty() && !e.Path.empty(), "empty field");
    FUZZ_CHECK(e.Size.find_first_of(" \t\n") == std::string::npos, "blank in size");
    FUZZ_CHECK(json::write(toJSON(e)).ok(), "entry cannot be written");
  }
  // NUL-ended records: one entry per record, the path without any control character.
  for (const auto& e : parseDuRecords(text)) {
    FUZZ_CHECK(!e.Size.empty() && e.Size.find_first_of("\t") == std::string::npos, "bad size");
    for (unsigned char c : e.Path) FUZZ_CHECK(c >= 0x20 && c != 0x7f, "control character in a path");
  }
  return 0;
}
