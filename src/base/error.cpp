#include "base/error.h"

#include <cctype>
#include <cstring>

namespace luma {

Error wrap(std::string_view context, const Error& cause) {
  return Error(std::string(context) + ": " + cause.message(), cause.kind());
}

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error errnoError(std::string_view context, int errnum) {
  return Error(std::string(context) + ": " + errnoText(errnum));
}

}  // namespace luma
