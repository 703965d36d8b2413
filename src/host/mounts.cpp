#include "host/mounts.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

#include "host/proc_file.h"

namespace luma::host {
namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes blank, tab, line feed and backslash in mount fields as \ooo.
std::string unescapeOctal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Splits at single blanks, as the kernel writes mountinfo; an empty field stays a field.
size_t splitSingleBlanks(std::string_view line, std::string_view* out, size_t max) {
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(' ', start);
    std::string_view field = line.substr(start, end == std::string_view::npos ? end : end - start);
    if (count < max) out[count] = field;
    ++count;
    if (end == std::string_view::npos) return count;
    start = end + 1;
  }
}

// The real path of `device` under `root`, as seen from inside the root ("/dev/dm-0"), or empty.
std::string resolveLink(std::string_view root, const std::string& device) {
  char resolvedRoot[PATH_MAX];
  char resolved[PATH_MAX];
  std::string rootPath(root.empty() ? "/" : root);
  if (!::realpath(rootPath.c_str(), resolvedRoot)) return {};
  if (!::realpath(underRoot(root, device).c_str(), resolved)) return {};
  std::string_view r(resolved);
  std::string_view prefix(resolvedRoot);
  if (prefix == "/") return std::string(r);
  if (!r.starts_with(prefix) || (r.size() > prefix.size() && r[prefix.size()] != '/')) return {};
  r.remove_prefix(prefix.size());
  return r.empty() ? "/" : std::string(r);
}

// /dev/root names the root file system's device only indirectly: find it through
// /sys/dev/block/<major:minor>, whose link ends in the block device's name.
std::string resolveDevRoot(std::string_view root, const std::string& devNumber) {
  if (devNumber.empty()) return {};
  std::string link = underRoot(root, "/sys/dev/block/" + devNumber);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string_view t(target, static_cast<size_t>(n));
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  size_t slash = t.rfind('/');
  std::string_view name = slash == std::string_view::npos ? t : t.substr(slash + 1);
  if (name.empty()) return {};
  return "/dev/" + std::string(name);
}

void resolveDevice(std::string_view root, MountEntry& entry) {
  std::string& device = entry.partition.device;
  std::string resolved;
  if (device.starts_with("/dev/mapper/")) {
    resolved = resolveLink(root, device);
  } else if (device == "/dev/root") {
    resolved = resolveDevRoot(root, entry.devNumber);
  }
  if (!resolved.empty()) device = std::move(resolved);
}

}  // namespace

Result<std::vector<MountEntry>> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  size_t pos = 0;
  std::string_view line;
  while (nextLine(text, pos, line)) {
    if (line.empty()) continue;
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    std::array<std::string_view, 32> f;
    size_t n = splitSingleBlanks(line, f.data(), f.size());
    size_t kept = std::min(n, f.size());
    size_t sep = 6;
    while (sep < kept && f[sep] != "-") ++sep;
    if (n < 6 || sep >= kept || sep + 2 >= kept) {
      return badLine("malformed mountinfo line", line);
    }
    MountEntry entry;
    entry.devNumber = std::string(f[2]);
    entry.partition.mountpoint = unescapeOctal(f[4]);
    entry.partition.fstype = unescapeOctal(f[sep + 1]);
    entry.partition.device = unescapeOctal(f[sep + 2]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::vector<std::string>> parseDeviceFilesystems(std::string_view text) {
  std::vector<std::string> types;
  size_t pos = 0;
  std::string_view line;
  while (nextLine(text, pos, line)) {
    std::array<std::string_view, 2> f;
    size_t n = splitFields(line, f.data(), f.size());
    if (n == 0) continue;
    if (n > 2 || (n == 2 && f[0] != "nodev")) return badLine("malformed filesystems line", line);
    if (n == 1) types.emplace_back(f[0]);
  }
  return types;
}

Result<std::vector<Partition>> readPartitions(std::string_view root, bool all) {
  std::string buffer;
  std::string path = underRoot(root, "/proc/1/mountinfo");
  if (!readFileInto(path, buffer)) {
    path = underRoot(root, "/proc/self/mountinfo");
    if (Status s = readFileInto(path, buffer); !s) return s.error();
  }
  Result<std::vector<MountEntry>> entries = parseMountInfo(buffer);
  if (!entries) return wrap("parse " + path, entries.error());

  std::vector<std::string> deviceTypes;
  if (!all) {
    std::string fsPath = underRoot(root, "/proc/filesystems");
    if (Status s = readFileInto(fsPath, buffer); !s) return s.error();
    Result<std::vector<std::string>> types = parseDeviceFilesystems(buffer);
    if (!types) return wrap("parse " + fsPath, types.error());
    deviceTypes = std::move(*types);
  }

  std::vector<Partition> partitions;
  for (MountEntry& entry : *entries) {
    if (!all) {
      if (entry.partition.device == "none") continue;
      if (std::find(deviceTypes.begin(), deviceTypes.end(), entry.partition.fstype) ==
          deviceTypes.end()) {
        continue;
      }
    }
    resolveDevice(root, entry);
    partitions.push_back(std::move(entry.partition));
  }
  return partitions;
}

}  // namespace luma::host
