// The configuration reader on arbitrary YAML: parseConfig on the text, loadConfig on the same
// text as a file (defaults and checks). Whatever parses must also survive the wizard's writer:
// rendering the Config and reading it back gives the same Config.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/config_load.h"
#include "config/config_yaml.h"
#include "fuzz_check.h"

namespace {

using namespace luma;

// NaN is unequal to itself, so without the second test a NaN threshold that was written and read
// back correctly would be reported as changed.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Compares field by field, so a field added to Config has to be added here too, or its loss in the
// writer goes unnoticed.
bool same(const Config& a, const Config& b) {
  const auto& ma = a.Monitoring;
  const auto& mb = b.Monitoring;
  return a.Server.Name == b.Server.Name && a.Server.ID == b.Server.ID &&
         a.HeartbeatWebhookURL == b.HeartbeatWebhookURL && a.IntervalSeconds == b.IntervalSeconds &&
         a.Timezone == b.Timezone && ma.Enabled == mb.Enabled && ma.IntervalSeconds == mb.IntervalSeconds &&
         ma.WebhookURL == mb.WebhookURL && same(ma.Thresholds.CPUPercent, mb.Thresholds.CPUPercent) &&
         same(ma.Thresholds.MemoryPercent, mb.Thresholds.MemoryPercent) &&
         same(ma.Thresholds.DiskPercent, mb.Thresholds.DiskPercent) &&
         same(ma.Thresholds.SwapPercent, mb.Thresholds.SwapPercent) && ma.Network.Enabled == mb.Network.Enabled &&
         ma.Network.BaselineWindow == mb.Network.BaselineWindow &&
         same(ma.Network.DeviationMultiplier, mb.Network.DeviationMultiplier) &&
         ma.Network.DurationSeconds == mb.Network.DurationSeconds && a.MCP.Enabled == b.MCP.Enabled &&
         a.MCP.Port == b.MCP.Port && a.MCP.APIKey == b.MCP.APIKey && a.MCP.Debug == b.MCP.Debug &&
         a.ContainerDeploy.AllowedImagePrefixes == b.ContainerDeploy.AllowedImagePrefixes;
}

// The input as a file that loadConfig can open.
std::string asFile(const uint8_t* data, size_t size) {
  // One in-memory file serves all runs, so descriptors do not pile up over a long session.
  static int fd = memfd_create("config", 0);
  FUZZ_CHECK(fd >= 0, "memfd_create");
  // Cuts off the previous input; otherwise a shorter one would be followed by the old tail.
  FUZZ_CHECK(ftruncate(fd, 0) == 0, "ftruncate");
  size_t done = 0;
  while (done < size) {
    // pwrite takes an explicit offset, so writing does not depend on or move the descriptor's own
    // position from run to run.
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0, "pwrite");
    done += static_cast<size_t>(n);
  }
  // Opening this path gives a new open file description that starts at offset 0.
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Result<Config> parsed = parseConfig(text);
  Result<Config> loaded = loadConfig(asFile(data, size));
  if (!parsed) {
    // Text that does not parse must fail in both readers, with the same message behind
    // loadConfig's prefix. When the text does parse, loadConfig may still refuse it, and that
    // result is not checked.
    FUZZ_CHECK(!loaded && loaded.error().message() == "failed to parse config file: " + parsed.error().message(),
               "loadConfig and parseConfig disagree");
    return 0;
  }
  Result<std::string> yaml = renderConfigYAML(*parsed, YAMLKeys::WizardFile);
  // The writer may decline a Config; that is an accepted outcome, and the round trip is checked
  // just for what it did write.
  if (!yaml) return 0;
  Result<Config> back = parseConfig(*yaml);
  FUZZ_CHECK(back.ok(), "the written configuration does not read back: %s\n%s", back.error().message().c_str(),
             yaml->c_str());
  FUZZ_CHECK(same(*back, *parsed), "the written configuration reads back different:\n%s", yaml->c_str());
  return 0;
}
