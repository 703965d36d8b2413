// Mounted partitions, from the kernel's mount information (/proc/<pid>/mountinfo) and the list of
// file-system types (/proc/filesystems).
//
// The mount information of process 1 is read (that of the reading process itself when process 1's
// cannot be read), so a service in its own mount namespace still sees the host's mounts. The
// partitions "without pseudo file systems" keep only entries whose device is not "none" and whose
// type /proc/filesystems lists without "nodev". A device under /dev/mapper/ is replaced by the
// target of its link (/dev/dm-0), and /dev/root by the block device of the mount's device
// number. The same device mounted twice gives two entries, in mount order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace luma::host {

struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
};

// One line of mountinfo; `devNumber` is the "major:minor" field.
struct MountEntry {
  Partition partition;
  std::string devNumber;
};

// Parses mountinfo text; octal escapes (\040 for a blank) in paths and names are decoded.
// Errors quote the bad line.
Result<std::vector<MountEntry>> parseMountInfo(std::string_view text);

// Checks that every line of /proc/filesystems text is "<type>" or "nodev <type>".
Status checkFilesystems(std::string_view text);
// Whether checked /proc/filesystems text lists `type` without "nodev".
bool isDeviceFilesystem(std::string_view filesystems, std::string_view type);

// The mounted partitions under `root`: only device-backed ones, or with `all` every mount.
Result<std::vector<Partition>> readPartitions(std::string_view root, bool all);

}  // namespace luma::host
