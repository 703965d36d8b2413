// Reading kernel files (/proc, /sys) under a root folder.
//
// Every reader of this module takes the root folder under which /proc and /sys are found ("/" on
// a live host, a fixture tree in tests). Files are read with plain read(2) calls into a buffer
// that the caller owns and reuses, so scanning hundreds of /proc/<pid> files costs no allocation
// beyond the buffer's own growth. Errors name the full path, as in
// "open /proc/12/stat: no such file or directory". All functions are thread-safe.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace luma::host {

// The kernel path `path` + `more` (absolute) under `root`, built on the stack:
// ("/", "/proc/stat") gives "/proc/stat", ("/tmp/fx", "/proc/stat") gives "/tmp/fx/proc/stat".
// A path longer than PATH_MAX is marked too long; reading it fails with ENAMETOOLONG.
class KernelPath {
 public:
  KernelPath(std::string_view root, std::string_view path, std::string_view more = {});
  const char* c_str() const { return buf_; }
  std::string_view view() const { return {buf_, size_}; }
  std::string str() const { return std::string(view()); }
  bool tooLong() const { return tooLong_; }

 private:
  char buf_[PATH_MAX];
  size_t size_ = 0;
  bool tooLong_ = false;
};

// Replaces the content of `buffer` with the whole file at `path`.
Status readFileInto(const KernelPath& path, std::string& buffer);
// Appends the whole file at `path` to `buffer`, so that one buffer can hold two files.
Status appendFileTo(const KernelPath& path, std::string& buffer);

// As readFileInto, for `relative` inside the open directory `dirFd`; `dirName` is that
// directory's path, used only in error texts.
Status readFileAt(int dirFD, const char* relative, std::string& buffer, std::string_view dirName);

// As readFileAt without building an error, for the files of /proc/<pid> in a scan, where a
// missing file (an ended process) is expected and costs nothing: returns 0 or the errno value.
// The kernel produces such a file whole at its first read, so a read that leaves room in the
// buffer has reached the end and no further read is made to see 0 bytes; a file that fills the
// room is read on to its end as usual.
int readProcessFileQuiet(int dirFD, const char* relative, std::string& buffer);

// One read(2) of at most `capacity` bytes from the start of the file, for files of which only
// the first lines matter. Returns the number of bytes read.
Result<size_t> readHeadAt(int dirFD, const char* relative, char* out, size_t capacity, std::string_view dirName);

// Text helpers shared by the parsers. Trimming and field splitting come from base/strings.h:
// kernel files separate fields with blanks (kBlanks); values and lines are trimmed of blanks and
// line ends (kBlanksAndLineEnds).

// The next line of `text` starting at `pos` (without its line feed); advances `pos`. Returns
// false when the text is used up.
bool nextLine(std::string_view text, size_t& pos, std::string_view& line);

// A whole field as an unsigned or signed decimal number; false when it is anything else.
bool parseU64(std::string_view field, uint64_t& out);
bool parseI64(std::string_view field, int64_t& out);

// The error of a parser: "<what>: \"<line>\"" with the line quoted and escaped.
Error badLine(std::string_view what, std::string_view line);

}  // namespace luma::host
