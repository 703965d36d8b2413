#include "base/redaction.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace luma {
namespace {

bool containsIgnoringASCIICase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (equalsIgnoringASCIICase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// The name of a query parameter as a client meant it: decoded when it can be, raw otherwise.
std::string queryName(std::string_view rawName) {
  std::string name;
  if (!percentDecode(rawName, name, PlusSign::Blank)) return std::string(rawName);
  return name;
}

}  // namespace

bool namesCredential(std::string_view name) {
  for (std::string_view word : {"token", "secret", "key", "auth"}) {
    if (containsIgnoringASCIICase(name, word)) return true;
  }
  return false;
}

bool isCredentialQueryName(std::string_view name) { return namesCredential(name); }

std::string redactedQuery(std::string_view rawQuery) {
  std::string out;
  bool first = true;
  for (std::string_view pair : split(rawQuery, '&')) {
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    // A pair that the parameter reader leaves out (';', bad escape) is judged by its name all the same.
    bool secret = isCredentialQueryName(queryName(rawName));
    if (secret && eq != std::string_view::npos) {
      out.append(rawName).append("=").append(kRedacted);
    } else {
      out.append(pair);
    }
  }
  return escapeControl(out);
}

std::string redactedTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return escapeControl(target);
  return escapeControl(target.substr(0, q)) + "?" + redactedQuery(target.substr(q + 1));
}

std::string redactedURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return redactedTarget(url);
  size_t hostStart = scheme + 3;
  size_t authorityEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  std::string_view authority = url.substr(hostStart, authorityEnd - hostStart);
  std::string out(url.substr(0, hostStart));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.append(kRedacted).append("@");
    authority.remove_prefix(at + 1);
  }
  out.append(authority);
  // Webhook URLs of chat services carry their token in the path: nothing after the host is shown.
  std::string_view rest = url.substr(authorityEnd);
  if (!rest.empty() && rest != "/") {
    out.append("/").append(kRedacted);
  } else {
    out.append(rest);
  }
  return escapeControl(out);
}

}  // namespace luma
