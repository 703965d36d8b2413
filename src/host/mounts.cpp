/*
 * Turns the kernel's mount table into a list of partitions. readPartitions loads the file-system
 * types and the mount information into one buffer, then cuts each line into views with
 * splitMountInfoLine, filters on those views, and only afterwards decodes the escapes and resolves
 * device names. parseMountInfo shares the splitting and decoding but neither filters nor resolves,
 * so it touches no files. The views point into the text they were cut from, which must stay
 * unchanged while they are in use.
 */
#include "host/mounts.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

#include "base/strings.h"
#include "host/proc_file.h"

namespace luma::host {
namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes blank, tab, line feed and backslash in mount fields as \ooo.
std::string unescapeOctal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The bound makes sure that three digits follow the backslash; a shorter or non-octal sequence
    // is copied as it stands. For "\040" the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
        isOctal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      // Together with the loop's own step this skips all four characters, so a decoded backslash
      // never starts a new escape: "\134040" becomes the text "\040", not a blank.
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The real path of `device` under `root`, as seen from inside the root ("/dev/dm-0"), or empty.
std::string resolveLink(std::string_view root, std::string_view device) {
  char resolvedRoot[PATH_MAX];
  char resolved[PATH_MAX];
  std::string_view rootDir = root;
  while (rootDir.size() > 1 && rootDir.back() == '/') rootDir.remove_suffix(1);
  // The root goes in as the path argument because KernelPath strips trailing slashes from its root
  // argument, which would turn "/" into an empty path.
  KernelPath rootPath("", rootDir.empty() ? "/" : rootDir);
  KernelPath devicePath(root, device);
  if (rootPath.tooLong() || devicePath.tooLong()) return {};
  // The root is resolved too, since it may itself lead through links and the prefix comparison
  // below needs both paths in their real form.
  if (!::realpath(rootPath.c_str(), resolvedRoot)) return {};
  if (!::realpath(devicePath.c_str(), resolved)) return {};
  std::string_view r(resolved);
  std::string_view prefix(resolvedRoot);
  // A prefix of "/" needs its own case: removing it would take the leading slash off the result.
  if (prefix == "/") return std::string(r);
  // The prefix must end at a path boundary: for root "/tmp/fx", the target "/tmp/fx2/dev/dm-0"
  // begins with the same characters but lies outside. Such a target yields an empty result, and
  // resolveDevice then keeps the original name.
  if (!r.starts_with(prefix) || (r.size() > prefix.size() && r[prefix.size()] != '/')) return {};
  r.remove_prefix(prefix.size());
  return r.empty() ? "/" : std::string(r);
}

// /dev/root names the root file system's device only indirectly: find it through
// /sys/dev/block/<major:minor>, whose link ends in the block device's name.
std::string resolveDevRoot(std::string_view root, std::string_view devNumber) {
  if (devNumber.empty()) return {};
  KernelPath link(root, "/sys/dev/block/", devNumber);
  if (link.tooLong()) return {};
  char target[PATH_MAX];
  // readlink writes no terminating NUL, so the view below takes its length from n.
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string_view t(target, static_cast<size_t>(n));
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  size_t slash = t.rfind('/');
  // Only the last component counts: "../../block/sda/sda1" gives "sda1" and so "/dev/sda1".
  std::string_view name = slash == std::string_view::npos ? t : t.substr(slash + 1);
  if (name.empty()) return {};
  return "/dev/" + std::string(name);
}

// The fields of one mountinfo line, still escaped:
// id parent major:minor root mountpoint options [optional...] - fstype source superoptions
struct MountFields {
  std::string_view devNumber;
  std::string_view mountpoint;
  std::string_view fstype;
  std::string_view source;
};

bool splitMountInfoLine(std::string_view line, MountFields& out) {
  // Single blanks separate the fields, as the kernel writes them; an empty field stays a field.
  std::array<std::string_view, 32> f;
  size_t n = split(line, ' ', f.data(), f.size());
  // Keeps the indexes below within the array, whatever count split returns.
  size_t kept = std::min(n, f.size());
  // The search starts after the six fixed fields because the number of optional ones varies. In
  // "25 1 8:2 / /home rw shared:1 - ext4 /dev/sda2 rw" the separator is field 7, so the type is
  // field 8 and the source field 9.
  size_t sep = 6;
  while (sep < kept && f[sep] != "-") ++sep;
  if (n < 6 || sep >= kept || sep + 2 >= kept) return false;
  out = {f[2], f[4], f[sep + 1], f[sep + 2]};
  return true;
}

// If a lookup fails, the device keeps its mountinfo name, so an unresolved link never drops a
// partition. `device` must already be unescaped.
std::string resolveDevice(std::string_view root, std::string device, std::string_view devNumber) {
  std::string resolved;
  if (device.starts_with("/dev/mapper/")) {
    resolved = resolveLink(root, device);
  } else if (device == "/dev/root") {
    resolved = resolveDevRoot(root, devNumber);
  }
  return resolved.empty() ? device : resolved;
}

}  // namespace

Result<std::vector<MountEntry>> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  size_t pos = 0;
  std::string_view line;
  while (nextLine(text, pos, line)) {
    if (line.empty()) continue;
    MountFields f;
    // One malformed line fails the whole parse, and the entries collected so far are dropped.
    if (!splitMountInfoLine(line, f)) return badLine("malformed mountinfo line", line);
    MountEntry entry;
    entry.devNumber = std::string(f.devNumber);
    entry.partition.mountpoint = unescapeOctal(f.mountpoint);
    entry.partition.fstype = unescapeOctal(f.fstype);
    entry.partition.device = unescapeOctal(f.source);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Status checkFilesystems(std::string_view text) {
  size_t pos = 0;
  std::string_view line;
  while (nextLine(text, pos, line)) {
    std::array<std::string_view, 2> f;
    size_t n = fields(line, kBlanks, f.data(), f.size());
    // A blank line has no fields and passes.
    if (n > 2 || (n == 2 && f[0] != "nodev")) return badLine("malformed filesystems line", line);
  }
  return {};
}

bool isDeviceFilesystem(std::string_view filesystems, std::string_view type) {
  size_t pos = 0;
  std::string_view line;
  while (nextLine(filesystems, pos, line)) {
    std::array<std::string_view, 2> f;
    // A "nodev tmpfs" line has two fields and so can't match, even when its type is the one asked
    // for.
    if (fields(line, kBlanks, f.data(), f.size()) == 1 && f[0] == type) return true;
  }
  return false;
}

Result<std::vector<Partition>> readPartitions(std::string_view root, bool all) {
  // One buffer holds /proc/filesystems followed by the mount information.
  std::string buffer;
  if (!all) {
    KernelPath fsPath(root, "/proc/filesystems");
    if (Status s = readFileInto(fsPath, buffer); !s) return s.error();
    if (Status s = checkFilesystems(buffer); !s) return wrap("parse " + fsPath.str(), s.error());
  }
  // Kept as an offset, not a view, because the append below may move the buffer's storage. With
  // `all` it is 0 and the buffer holds mount information only.
  const size_t filesystemsSize = buffer.size();
  KernelPath path(root, "/proc/1/mountinfo");
  // A failed append cuts the buffer back to its earlier size, so the second attempt starts right
  // after the file-system list. If both fail, the error names the second path.
  if (!appendFileTo(path, buffer)) {
    path = KernelPath(root, "/proc/self/mountinfo");
    if (Status s = appendFileTo(path, buffer); !s) return s.error();
  }
  std::string_view filesystems(buffer.data(), filesystemsSize);
  std::string_view mountinfo = std::string_view(buffer).substr(filesystemsSize);

  std::vector<Partition> partitions;
  size_t pos = 0;
  std::string_view line;
  while (nextLine(mountinfo, pos, line)) {
    if (line.empty()) continue;
    MountFields f;
    if (!splitMountInfoLine(line, f)) {
      return wrap("parse " + path.str(), badLine("malformed mountinfo line", line));
    }
    // Runs before any string is built or link resolved, so skipped mounts cost neither.
    if (!all && (f.source == "none" || !isDeviceFilesystem(filesystems, f.fstype))) continue;
    Partition p;
    p.device = resolveDevice(root, unescapeOctal(f.source), f.devNumber);
    p.mountpoint = unescapeOctal(f.mountpoint);
    p.fstype = unescapeOctal(f.fstype);
    partitions.push_back(std::move(p));
  }
  return partitions;
}

}  // namespace luma::host
