// What every HTTP transfer of the program shares: the protocols it may
// speak, how it follows redirects, which proxy it uses, how its sockets are
// made, and how curl's own error texts are cleaned before anyone sees them.
// The API client and the stream client both set up their transfers here, so
// the options that matter for security live in one place.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace bl::subsonic {

// curl_global_init, once per process.
void CurlGlobalInit();

// Which proxy a transfer goes through.
struct CurlRoute {
  bool direct = false;   // never a proxy, whatever the environment says
  std::string proxy;     // set only where curl would not find it by itself
  std::string no_proxy;  // hosts reached directly; empty leaves curl's default
};

// The API client's route: proxy settings from the environment, with the
// upper-case HTTP_PROXY honoured for http servers and loopback always direct.
CurlRoute EnvironmentRoute(std::string_view base_url);

// The most redirects one request follows.
inline constexpr long kMaxRedirects = 10;

// What a transfer that was stopped at a redirect from https to http says.
inline constexpr std::string_view kDowngradeRefused = "redirect from https to http refused";

// Sets the shared options on easy for a GET of url: http and https only;
// up to kMaxRedirects redirects, within http and https, never from https to
// http; no signals; sockets that are not inherited by child processes; the
// route's proxy. The caller's header callback must pass each header line
// through a RedirectGuard.
void ApplyCurlPolicy(CURL* easy, const std::string& url, const CurlRoute& route);

// True when following location from a page at from_url would go from https
// to plain http. Relative and scheme-relative locations keep the scheme.
bool IsDowngrade(std::string_view from_url, std::string_view location);

// Watches the response heads of one transfer, hop by hop, for a redirect
// that leaves https for http.
class RedirectGuard {
 public:
  // Call with each header line and the status of the block it belongs to.
  // False means the transfer must stop: return 0 from the header callback.
  bool Allow(CURL* easy, long status, std::string_view line);
  bool Refused() const { return refused_; }

 private:
  bool refused_ = false;
};

// A header line's value when its name is name (case-insensitive), trimmed;
// empty otherwise.
std::string_view HeaderValue(std::string_view line, std::string_view name);

// curl's error text made fit to show: any URL's "user:password@" removed
// (a proxy's credentials turn up in curl's messages), then the terminal-safe
// form of the rest.
std::string CleanCurlText(std::string_view text);

}  // namespace bl::subsonic
