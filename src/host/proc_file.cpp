/*
 * Reads kernel files into buffers owned by the caller and offers small parsing helpers for their
 * text. Paths are opened either through a KernelPath or relative to an open directory; most
 * readers then meet in readAll, which handles growth, interrupted reads and the end of the file,
 * while readHeadAt makes do with a single read. When a whole-file reader fails, the buffer is cut
 * back to what it was asked to keep, so no partial content is left behind.
 */
#include "host/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace luma::host {
namespace {

constexpr size_t kInitialCapacity = 4096;

std::string joinPath(std::string_view dir, const char* relative) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(relative);
  return path;
}

// How readAll knows the end of a file.
enum class End {
  kZeroRead,   // a read returns 0 bytes
  kShortRead,  // a read returns fewer bytes than there was room for (files made whole at once)
};

// Reads `fd` to its end into `buffer` after its first `keep` bytes, growing it as needed.
// Returns 0 or an errno value (and then leaves the first `keep` bytes only).
int readAll(int fd, std::string& buffer, size_t keep = 0, End end = End::kZeroRead) {
  if (buffer.capacity() < kInitialCapacity) buffer.reserve(kInitialCapacity);
  // Opens up all the storage the buffer already has, so a reused buffer seldom grows. Until the
  // final resize, `used` alone tells how many bytes are valid.
  buffer.resize(buffer.capacity());
  size_t used = keep;
  for (;;) {
    // A read with no room would return 0 and look like the end of the file. A full buffer of 4096
    // bytes grows to 8192.
    if (used == buffer.size()) buffer.resize(buffer.size() * 2);
    size_t room = buffer.size() - used;
    ssize_t n = ::read(fd, buffer.data() + used, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      buffer.resize(keep);
      return err;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    // With room for 4096 bytes, a read of 900 ends the loop here; one of exactly 4096 goes on,
    // since more may follow.
    if (end == End::kShortRead && static_cast<size_t>(n) < room) break;
  }
  buffer.resize(used);
  return 0;
}

// `describePath` is a callable so that the path string is built only when an error needs it.
Status readOpened(UniqueFD fd, std::string& buffer, size_t keep, const auto& describePath) {
  int err = readAll(fd.get(), buffer, keep);
  if (err != 0) return errnoError("read " + describePath(), err);
  return {};
}

Status readPath(const KernelPath& path, std::string& buffer, size_t keep) {
  // Checked before opening, because a path that is too long holds only the pieces that fitted and
  // could name another file.
  if (path.tooLong()) {
    buffer.resize(keep);
    return errnoError("open " + path.str(), ENAMETOOLONG);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    buffer.resize(keep);
    return errnoError("open " + path.str(), errno);
  }
  return readOpened(UniqueFD(fd), buffer, keep, [&] { return path.str(); });
}

}  // namespace

KernelPath::KernelPath(std::string_view root, std::string_view path, std::string_view more) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  for (std::string_view piece : {root, path, more}) {
    // The comparison keeps one byte for the terminating NUL. A piece that does not fit is left out
    // whole, and so are those after it.
    if (size_ + piece.size() >= sizeof buf_) {
      tooLong_ = true;
      break;
    }
    piece.copy(buf_ + size_, piece.size());
    size_ += piece.size();
  }
  buf_[size_] = '\0';
}

Status readFileInto(const KernelPath& path, std::string& buffer) { return readPath(path, buffer, 0); }

Status appendFileTo(const KernelPath& path, std::string& buffer) { return readPath(path, buffer, buffer.size()); }

Status readFileAt(int dirFD, const char* relative, std::string& buffer, std::string_view dirName) {
  int fd;
  do {
    fd = ::openat(dirFD, relative, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    buffer.clear();
    return errnoError("open " + joinPath(dirName, relative), errno);
  }
  return readOpened(UniqueFD(fd), buffer, 0, [&] { return joinPath(dirName, relative); });
}

int readProcessFileQuiet(int dirFD, const char* relative, std::string& buffer) {
  int fd;
  do {
    fd = ::openat(dirFD, relative, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    buffer.clear();
    return errno;
  }
  UniqueFD owned(fd);
  // Needs a file that the kernel delivers whole, as a short read is taken for its end.
  return readAll(owned.get(), buffer, 0, End::kShortRead);
}

Result<size_t> readHeadAt(int dirFD, const char* relative, char* out, size_t capacity, std::string_view dirName) {
  int fd;
  do {
    fd = ::openat(dirFD, relative, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoError("open " + joinPath(dirName, relative), errno);
  UniqueFD owned(fd);
  ssize_t n;
  do {
    n = ::read(owned.get(), out, capacity);
  } while (n < 0 && errno == EINTR);
  // Saved before the error text is built, since allocating may change errno.
  int err = errno;
  if (n < 0) return errnoError("read " + joinPath(dirName, relative), err);
  // May be 0 for an empty file; no NUL is written after the bytes.
  return static_cast<size_t>(n);
}

bool nextLine(std::string_view text, size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  line = text.substr(pos, end - pos);
  // May land one past the end of the text, hence the >= test above. "a\n" gives one line, with no
  // empty line after it, while "a\n\nb" gives three.
  pos = end + 1;
  return true;
}

bool parseU64(std::string_view field, uint64_t& out) {
  if (field.empty()) return false;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  // The whole field must be used up: "12x" is refused, though `out` has then already been set to
  // 12. A value too large for the type is refused through `ec`.
  return ec == std::errc() && end == field.data() + field.size();
}

bool parseI64(std::string_view field, int64_t& out) {
  if (field.empty()) return false;
  const char* first = field.data();
  if (*first == '+') {  // from_chars takes "-" but not "+"
    ++first;
    // Refuses a lone "+" and also "+-5", which from_chars would otherwise read as -5.
    if (first == field.data() + field.size() || *first == '-') return false;
  }
  auto [end, ec] = std::from_chars(first, field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size();
}

Error badLine(std::string_view what, std::string_view line) { return Error(fmt::format("{}: {:?}", what, line)); }

}  // namespace luma::host
