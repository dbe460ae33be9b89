#include "subsonic/url.h"

#include <fmt/format.h>

#include <array>

#include "core/quote.h"
#include "subsonic/urlparse.h"

namespace bl::subsonic {

URLError::URLError(std::string op, std::string url, bl::Error cause)
    : ErrorNode(fmt::format("{} {}: {}", op, Quote(url), cause.Text())),
      op_(std::move(op)),
      url_(std::move(url)),
      cause_err_(std::move(cause)) {
  // Link the cause into the chain so Is and As see through this node.
  if (cause_err_) cause_ = bl::Error::WrapText(std::string(), cause_err_).node()->cause();
}

namespace {

// What is left of a text that does not parse as a URL: it may still carry
// a secret, so everything from the query on goes, and so does a password in
// front of the host.
std::string RedactUnparsed(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  std::string out(text);
  size_t sep = out.find("://");
  size_t start = sep == std::string::npos ? 0 : sep + 3;
  size_t end = out.find('/', start);
  if (end == std::string::npos) end = out.size();
  size_t at = out.rfind('@', end);
  if (at != std::string::npos && at >= start) {
    size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "redacted");
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view text) {
  auto parsed = ParseURL(text);
  if (!parsed) return RedactUnparsed(text);
  ParsedURL u = std::move(parsed).value();
  static constexpr std::array<std::string_view, 5> kSecret = {"t", "s", "p", "password", "apiKey"};
  Params q = ParseQuery(u.raw_query);
  for (auto name : kSecret) {
    auto it = q.find(std::string(name));
    if (it != q.end()) it->second = {"redacted"};
  }
  u.raw_query = EncodeQuery(q);
  // A password typed into the address itself is a secret too.
  if (u.has_userinfo) {
    if (auto colon = u.userinfo.find(':'); colon != std::string::npos) {
      u.userinfo = u.userinfo.substr(0, colon) + ":redacted";
    }
  }
  return u.String();
}

bl::Error CleanURLError(const bl::Error& err) {
  const URLError* ue = err.As<URLError>();
  if (!ue) return err;
  const bl::Error& cause = ue->Cause();
  return bl::Wrapf(cause, "{} {}: {}", ue->Op(), RedactURL(ue->URL()), cause.Text());
}

}  // namespace bl::subsonic
