// The HTTP layer's URL error and the redaction of secrets in URLs.
// (bl::subsonic::Error is the server's error; plain error values are bl::Error.)
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace bl::subsonic {

// A failure of one HTTP exchange: the operation ("Get"), the request URL and
// the cause. Its text reads: Get "<url>": <cause>.
class URLError : public ErrorNode {
 public:
  URLError(std::string op, std::string url, bl::Error cause);
  const std::string& Op() const { return op_; }
  const std::string& URL() const { return url_; }
  const bl::Error& Cause() const { return cause_err_; }

 private:
  std::string op_;
  std::string url_;
  bl::Error cause_err_;
};

// The text with the values of "t", "s", "p", "password" and "apiKey"
// replaced by "redacted", and a password in the address too. A text that
// does not parse as a URL loses its whole query and fragment instead: a
// secret is never let through because the rest looked odd.
std::string RedactURL(std::string_view text);

// When err is or wraps a URLError: "<op> <redacted url>: <cause>", wrapping
// the cause. Any other error unchanged.
bl::Error CleanURLError(const bl::Error& err);

}  // namespace bl::subsonic
