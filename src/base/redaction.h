// Credentials kept out of what luma prints: the values of credential-like query parameters, and
// everything of a URL but its scheme and host, read "[REDACTED]".
#pragma once

#include <string>
#include <string_view>

namespace luma {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Whether a name (of a header, a query parameter) marks a credential: it contains "token",
// "secret", "key" or "auth" (case-insensitive).
bool namesCredential(std::string_view name);

// Whether a query parameter's value is a credential: its (decoded) name names one.
bool isCredentialQueryName(std::string_view name);

// The raw query (or a request target "path?query") as sent, except that the value of each
// credential parameter reads "[REDACTED]"; control characters escaped.
std::string redactedQuery(std::string_view rawQuery);
std::string redactedTarget(std::string_view target);

// A URL as luma shows it wherever it logs or prints one: reduced to its scheme and host (with
// port), a user part read as "[REDACTED]@", and a path, query or fragment as "/[REDACTED]" (webhook
// URLs carry their token there); a URL that ends at its host, or at "/", stays as it is. The URL
// parser (libcurl's) decides where the parts end; a text it cannot read as a URL shows nothing
// after its scheme ("scheme://[REDACTED]"). A text without "://" is treated as a request target.
// Control characters escaped.
std::string redactedURL(std::string_view url);

}  // namespace luma
