#include "base/redaction.h"

#include <memory>
#include <optional>

#include <curl/curl.h>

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

// libcurl's URL parser refuses control characters and blanks anywhere and most punctuation in a
// host, yet such a text must still show its host. Each byte other than a letter, a digit, "-._"
// or a delimiter ":/?#[]@" goes to the parser as "~HH" ('~' may stand anywhere in a URL, and a
// '~' of the text goes as "~7E" too): the delimiters stay where they were, so the parser splits
// the text where it would split the original, and fromParser() gives a part's own bytes back.
constexpr ByteSet kAsIsForParser{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    "-._:/?#[]@"};

std::string forParser(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (kAsIsForParser.contains(c)) {
      out.push_back(c);
    } else {
      out += {'~', kHex[b >> 4], kHex[b & 0xF]};
    }
  }
  return out;
}

std::string fromParser(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '~' && i + 2 < part.size()) {
      out.push_back(static_cast<char>(hexDigitValue(part[i + 1]) * 16 + hexDigitValue(part[i + 2])));
      i += 2;
    } else {
      out.push_back(part[i]);
    }
  }
  return out;
}

// One part of a parsed URL as the parser holds it (not decoded), or nullopt where the URL has none.
std::optional<std::string> urlPart(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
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
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return redactedTarget(url);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, forParser(url).c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    // Where the parts of this text end is not known: nothing after the scheme is shown.
    return escapeControl(url.substr(0, schemeEnd + 3)) + std::string(kRedacted);
  }
  auto part = [&](CURLUPart which) { return urlPart(parsed.get(), which); };
  std::string out = part(CURLUPART_SCHEME).value_or("") + "://";
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_OPTIONS)) out.append(kRedacted).append("@");
  out += fromParser(part(CURLUPART_HOST).value_or(""));
  if (std::optional<std::string> port = part(CURLUPART_PORT)) out += ":" + *port;
  // Webhook URLs of chat services carry their token in the path: nothing after the host is shown.
  // (The parser gives a URL without a path the path "/".)
  if (part(CURLUPART_PATH).value_or("/") != "/" || part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT)) {
    out.append("/").append(kRedacted);
  } else if (url.ends_with('/')) {
    out.append("/");
  }
  return escapeControl(out);
}

}  // namespace luma
