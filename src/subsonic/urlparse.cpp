#include "subsonic/urlparse.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/quote.h"

namespace bl::subsonic {

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool unreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// rawurl with the password of a "user:password@" part replaced, found
// without parsing, since the text may not parse.
std::string hideUserPassword(std::string_view rawurl) {
  auto start = rawurl.find("://");
  if (start == std::string_view::npos) return std::string(rawurl);
  start += 3;
  auto end = rawurl.find_first_of("/?#", start);
  std::string_view authority = rawurl.substr(start, end == std::string_view::npos ? end : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(rawurl);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(rawurl);
  std::string out(rawurl.substr(0, start + colon + 1));
  out += "redacted";
  out += rawurl.substr(start + at);
  return out;
}

bl::Error parseError(std::string_view rawurl, std::string_view reason) {
  return bl::Errorf("parse {}: {}", Quote(hideUserPassword(rawurl)), reason);
}

// A port part is empty, or ":" followed by decimal digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validHostByte(unsigned char c) {
  if (c >= 0x80) return true;  // internationalised names pass through
  if (unreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
    case '<':
    case '>':
    case '"': return true;
    default: return false;
  }
}

bl::Error checkHost(std::string_view rawurl, std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return parseError(rawurl, "missing ']' in host");
    auto port = host.substr(close + 1);
    if (!validOptionalPort(port)) return parseError(rawurl, fmt::format("invalid port {} after host", Quote(port)));
    return {};
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto port = host.substr(colon);
    if (!validOptionalPort(port)) return parseError(rawurl, fmt::format("invalid port {} after host", Quote(port)));
  }
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) {
        return parseError(rawurl, fmt::format("invalid URL escape {}", Quote(host.substr(i, 3))));
      }
      continue;
    }
    if (!validHostByte(c)) {
      return parseError(rawurl, fmt::format("invalid character {} in host name", Quote(std::string(1, char(c)))));
    }
  }
  return {};
}

// Path bytes kept as written; everything else is escaped when rendering.
bool pathByteOK(unsigned char c) {
  if (unreserved(c)) return true;
  switch (c) {
    case '/':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '[':
    case ']': return true;
    default: return false;
  }
}

}  // namespace

bl::Result<ParsedURL> parseURL(std::string_view rawurl) {
  for (unsigned char c : rawurl) {
    if (c < 0x20 || c == 0x7f) return parseError(rawurl, "net/url: invalid control character in URL");
  }
  ParsedURL u;
  std::string_view rest = rawurl;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (rest == "*") {
    u.path.assign(1, '*');
    return u;
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(rawurl, "missing protocol scheme");
      for (char s : rest.substr(0, i)) u.scheme += static_cast<char>((s >= 'A' && s <= 'Z') ? s - 'A' + 'a' : s);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.hasAuthority = true;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      u.hasUserinfo = true;
      authority = authority.substr(at + 1);
    }
    if (auto err = checkHost(rawurl, authority)) return err;
    u.host = std::string(authority);
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    // An opaque form such as "mailto:x": kept whole as the path.
  } else if (u.scheme.empty()) {
    // A relative reference: a colon before the first slash would be read
    // as a scheme, which is why it is refused.
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return parseError(rawurl, "first path segment in URL cannot contain colon");
    }
  }
  u.path = std::string(rest);
  return u;
}

std::string ParsedURL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority || !host.empty()) {
    out += "//";
    if (hasUserinfo) out += userinfo + "@";
    out += host;
  }
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = path[i];
    if (c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2])) {
      out += static_cast<char>(c);
    } else if (pathByteOK(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool queryUnescape(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      *out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      *out += ' ';
    } else {
      *out += c;
    }
  }
  return true;
}

std::string encodeQuery(const Params& params) {
  std::string out;
  for (const auto& [name, values] : params) {  // std::map: ascending byte order
    std::string key = queryEscape(name);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

Params parseQuery(std::string_view raw) {
  Params out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A ";" in a pair makes it ambiguous; such pairs are dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!queryUnescape(pair.substr(0, eq), &key)) continue;
    if (eq != std::string_view::npos && !queryUnescape(pair.substr(eq + 1), &value)) continue;
    out[key].push_back(std::move(value));
  }
  return out;
}

}  // namespace bl::subsonic
