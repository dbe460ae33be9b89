#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>

#include "core/ascii.h"
#include "core/sanitize.h"
#include "subsonic/curl_internal.h"

namespace bl::subsonic {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme of a URL reference, or "" when it has none (a relative or
// scheme-relative reference).
std::string_view SchemeOf(std::string_view ref) {
  if (ref.empty() || !IsAlpha(ref[0])) return {};
  for (size_t i = 1; i < ref.size(); ++i) {
    char c = ref[i];
    if (c == ':') return ref.substr(0, i);
    if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// Loopback names and addresses, added to whatever the environment excludes,
// so a local server is never sent through a proxy.
std::string NoProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = v;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.1,::1";
  return list;
}

// Every socket curl opens is closed on exec: the secret store may start
// D-Bus and the sound server may start itself, and neither should hold our
// connections.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlRoute EnvironmentRoute(std::string_view base_url) {
  CurlRoute r;
  r.no_proxy = NoProxyList();
  // libcurl reads only the lower-case http_proxy (the upper-case one can be
  // set by a CGI request header); a desktop user's HTTP_PROXY should work.
  if (AsciiEqualFold(SchemeOf(base_url), "http")) {
    const char* lower_proxy = std::getenv("http_proxy");
    const char* upper_proxy = std::getenv("HTTP_PROXY");
    if ((!lower_proxy || !*lower_proxy) && upper_proxy && *upper_proxy && !std::getenv("REQUEST_METHOD")) {
      r.proxy = upper_proxy;
    }
  }
  return r;
}

void ApplyCurlPolicy(CURL* easy, const std::string& url, const CurlRoute& route) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // The header callbacks stop a downgrade at any hop; this catches the
  // plain case even if a callback forgot to ask.
  bool secure = AsciiEqualFold(SchemeOf(url), "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
  if (route.direct) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  } else {
    if (!route.no_proxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, route.no_proxy.c_str());
    if (!route.proxy.empty()) curl_easy_setopt(easy, CURLOPT_PROXY, route.proxy.c_str());
  }
}

bool IsDowngrade(std::string_view from_url, std::string_view location) {
  if (!AsciiEqualFold(SchemeOf(Trim(from_url)), "https")) return false;
  return AsciiEqualFold(SchemeOf(Trim(location)), "http");
}

std::string_view HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return {};
  if (!AsciiEqualFold(line.substr(0, name.size()), name)) return {};
  return Trim(line.substr(name.size() + 1));
}

bool RedirectGuard::Allow(CURL* easy, long status, std::string_view line) {
  if (status < 300 || status > 399) return true;
  std::string_view location = HeaderValue(line, "Location");
  if (location.empty()) return true;
  char* current = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) return true;
  if (!IsDowngrade(current, location)) return true;
  refused_ = true;
  return false;
}

std::string CleanCurlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    size_t start = sep + 3;
    out.append(text.substr(i, start - i));
    // The authority ends at the path, query, fragment, white space or a
    // quote around the URL; its last "@" ends the user information.
    size_t end = start;
    while (end < text.size() && std::string_view("/?#'\" \t\r\n").find(text[end]) == std::string_view::npos) ++end;
    std::string_view authority = text.substr(start, end - start);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    i = end;
  }
  out.append(text.substr(i));
  return SanitizeServerText(out);
}

}  // namespace bl::subsonic
