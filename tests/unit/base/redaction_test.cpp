// What a URL shows when luma prints it: the scheme and the host, nothing that may hold a token.
#include "base/redaction.h"

#include <gtest/gtest.h>

namespace luma {
namespace {

TEST(Redaction, URLsShowSchemeAndHostOnly) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://hooks.example.com/services/T000/B000/XXXXSECRET", "https://hooks.example.com/[REDACTED]"},
      {"https://alert:pa55word@hooks.example.com/a?x=1&api_token=t0ken",
       "https://[REDACTED]@hooks.example.com/[REDACTED]"},
      {"http://127.0.0.1:9093", "http://127.0.0.1:9093"},
      {"http://127.0.0.1:9093/", "http://127.0.0.1:9093/"},
      {"http://[::1]:8080?token=x", "http://[::1]:8080/[REDACTED]"},
      {"https://h.example#frag", "https://h.example/[REDACTED]"},
      {"", ""},
      {"not a url?token=t", "not a url?token=[REDACTED]"},
      {"https://h.example/\n[forged]", "https://h.example/[REDACTED]"},
      {"https://h\x01.example", "https://h\\x01.example"},
      // The parser splits the text; the bytes handed to it encoded come back as they were, and a
      // text it cannot read as a URL shows nothing after its scheme.
      {"https://u~x:p~w@h~y.example:8080", "https://[REDACTED]@h~y.example:8080"},
      {"https://u:p@w@h.example/", "https://[REDACTED]"},  // an '@' in the password not encoded
      {"http://\xc3\xbcn\xc3\xaf.example/", "http://\xc3\xbcn\xc3\xaf.example/"},
      {"https://h ost/x", "https://h ost/[REDACTED]"},
      {"https://h.example/?", "https://h.example/[REDACTED]"},
      {"https://h:99999/token", "https://[REDACTED]"},
      {"https://[::1/x", "https://[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedURL(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace luma
