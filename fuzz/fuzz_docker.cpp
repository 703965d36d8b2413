// The parsers of docker's text output (ps, the ports listing and its columns, stats) and the
// redaction of `docker inspect` output, on arbitrary output. The first byte picks the parser.
//
// Checks: parsed rows are written as JSON; bindings have a known protocol; a document that is
// one JSON value is still JSON after redaction and keeps no value of any Config.Env entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "base/json.h"
#include "fuzz_check.h"
#include "tools/docker_cli.h"
#include "tools/inspect_redaction.h"

using namespace luma;

namespace {

void checkBindings(std::string_view column) {
  for (const auto& b : parseAnyAddressBindings(column)) {
    FUZZ_CHECK(b.Protocol == "tcp" || b.Protocol == "udp", "protocol %s", b.Protocol.c_str());
  }
}

// Every "NAME=value" entry of a Config.Env list in the document shows [REDACTED] as its value.
void checkRedacted(const json::value& doc, const std::string& text) {
  if (!doc.is_array()) return;
  for (const auto& container : doc.get_array()) {
    if (!container.is_object()) continue;
    const json::value* config = container.get_object().if_contains("Config");
    if (!config || !config->is_object()) continue;
    const json::value* env = config->get_object().if_contains("Env");
    if (!env || !env->is_array()) continue;
    for (const auto& e : env->get_array()) {
      if (!e.is_string()) continue;
      std::string_view entry = e.get_string();
      size_t eq = entry.find('=');
      FUZZ_CHECK(eq == std::string_view::npos || entry.substr(eq + 1) == "[REDACTED]",
                 "value left in the clear: %s\n%s", std::string(entry).c_str(), text.c_str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      for (const auto& c : parseContainerList(text)) FUZZ_CHECK(json::write(toJSON(c)).ok(), "ps row");
      break;
    case 1:
      for (const auto& p : parsePortsListing(text)) {
        FUZZ_CHECK(!p.Ports.empty(), "ports line with empty ports");
        checkBindings(p.Ports);
      }
      break;
    case 2:
      checkBindings(text);
      break;
    case 3:
      if (auto s = parseContainerStats(text)) FUZZ_CHECK(json::write(toJSON(*s)).ok(), "stats");
      break;
    default: {
      // Only a whole document that is a list of container documents (Id, State, a Config object
      // whose Env is a list or absent) is redacted; other output is withheld.
      std::string redacted = redactInspectEnv(text);
      boost::json::parse_options strict;
      strict.allow_invalid_utf8 = true;
      strict.max_depth = 256;
      boost::json::error_code ec;
      boost::json::value doc = boost::json::parse(text, ec, {}, strict);
      bool containerList = !ec && doc.is_array();
      if (containerList) {
        for (const auto& element : doc.get_array()) {
          const auto* o = element.if_object();
          const auto* config = o ? o->if_contains("Config") : nullptr;
          const auto* env = config && config->is_object() ? config->get_object().if_contains("Env") : nullptr;
          containerList = containerList && o && o->contains("Id") && o->contains("State") && config &&
                          config->is_object() && (!env || env->is_array() || env->is_null());
        }
      }
      if (redacted == kInspectWithheld) {
        FUZZ_CHECK(!containerList, "a list of containers was withheld");
        break;
      }
      FUZZ_CHECK(containerList, "output that is no list of containers was handed on:\n%s", redacted.c_str());
      if (redacted == text) {  // nothing was found to hide: there must be nothing
        checkRedacted(doc, redacted);
        break;
      }
      Result<json::value> after = json::parse(redacted);
      FUZZ_CHECK(after.ok(), "redaction broke the document:\n%s", redacted.c_str());
      checkRedacted(*after, redacted);
      break;
    }
  }
  return 0;
}
