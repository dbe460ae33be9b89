/*
 * Splits URL text into its parts, renders the parts back, and converts query strings to and from a
 * parameter map. ParseURL cuts away the fragment, the scheme, the query and the authority in that
 * order, and what remains is the path. The parts stay in their escaped form, so String can join
 * them again and escape just those path bytes that may not stand as they are. ParseQuery and
 * EncodeQuery work on the raw query separately. Parse failures go through ParseError, which hides
 * a password in front of the host before it quotes the URL.
 */
#include "subsonic/urlparse.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/quote.h"

namespace bl::subsonic {

namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool Unreserved(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// rawurl with the password of a "user:password@" part replaced, found
// without parsing, since the text may not parse.
std::string HideUserPassword(std::string_view rawurl) {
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

bl::Error ParseError(std::string_view rawurl, std::string_view reason) {
  return bl::Errorf("parse {}: {}", Quote(HideUserPassword(rawurl)), reason);
}

// A port part is empty, or ":" followed by decimal digits only.
bool ValidOptionalPort(std::string_view port) {
  // A bare ":" passes, so "host:" is accepted. The test for ":" matters after a bracketed host,
  // where "[::1]x" leaves "x" as the port part.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidHostByte(unsigned char c) {
  if (c >= 0x80) return true;  // internationalised names pass through
  if (Unreserved(c)) return true;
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

bl::Error CheckHost(std::string_view rawurl, std::string_view host) {
  // In a bracketed host the colons belong to the address, so the port is looked for after "]":
  // "[::1]:4040" leaves ":4040".
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return ParseError(rawurl, "missing ']' in host");
    auto port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return ParseError(rawurl, fmt::format("invalid port {} after host", Quote(port)));
    return {};
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto port = host.substr(colon);
    if (!ValidOptionalPort(port)) return ParseError(rawurl, fmt::format("invalid port {} after host", Quote(port)));
  }
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) {
        return ParseError(rawurl, fmt::format("invalid URL escape {}", Quote(host.substr(i, 3))));
      }
      // The two hex digits need no skipping: they pass as ordinary host bytes on the next rounds.
      continue;
    }
    if (!ValidHostByte(c)) {
      return ParseError(rawurl, fmt::format("invalid character {} in host name", Quote(std::string(1, char(c)))));
    }
  }
  return {};
}

// Path bytes kept as written; everything else is escaped when rendering.
bool PathByteOK(unsigned char c) {
  if (Unreserved(c)) return true;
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

bl::Result<ParsedURL> ParseURL(std::string_view rawurl) {
  for (unsigned char c : rawurl) {
    if (c < 0x20 || c == 0x7f) return ParseError(rawurl, "net/url: invalid control character in URL");
  }
  ParsedURL u;
  std::string_view rest = rawurl;
  // The fragment goes first, so that a "?" or ":" inside it is not taken for a query or a scheme.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (rest == "*") {
    u.path.assign(1, '*');
    return u;
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(rawurl, "missing protocol scheme");
      for (char s : rest.substr(0, i)) u.scheme += static_cast<char>((s >= 'A' && s <= 'Z') ? s - 'A' + 'a' : s);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    // Remembers a "?" with nothing after it, so that String renders "/x?" and not "/x".
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.has_authority = true;
    // The last "@" separates the user part, as in HideUserPassword: "a@b@host" gives userinfo
    // "a@b" and host "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      u.has_userinfo = true;
      authority = authority.substr(at + 1);
    }
    if (auto err = CheckHost(rawurl, authority)) return err;
    u.host = std::string(authority);
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    // An opaque form such as "mailto:x": kept whole as the path.
  } else if (u.scheme.empty()) {
    // A relative reference: a colon before the first slash would be read
    // as a scheme, which is why it is refused.
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return ParseError(rawurl, "first path segment in URL cannot contain colon");
    }
  }
  u.path = std::string(rest);
  return u;
}

std::string ParsedURL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority || !host.empty()) {
    out += "//";
    if (has_userinfo) out += userinfo + "@";
    out += host;
  }
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = path[i];
    // A well-formed escape is kept, since escaping its "%" again would change the path: "a%20b c"
    // becomes "a%20b%20c", while the lone "%" of "100%" becomes "%25".
    if (c == '%' && i + 2 < path.size() && IsHex(path[i + 1]) && IsHex(path[i + 2])) {
      out += static_cast<char>(c);
    } else if (PathByteOK(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  // The byte must be unsigned here: a negative value would index outside kHex. A space turns into
  // "+", so a real "+" has to become "%2B".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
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

// Clears out before reading s, so s must not be a view of *out. On false, out holds what was
// decoded before the bad escape.
bool QueryUnescape(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" is refused. "%2B" gives 2 * 16 + 11 = 43, a "+".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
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

std::string EncodeQuery(const Params& params) {
  std::string out;
  for (const auto& [name, values] : params) {  // std::map: ascending byte order
    std::string key = QueryEscape(name);
    for (const auto& v : values) {
      // An empty out marks the first pair, which works because each pair adds at least its "=".
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// Pairs are split before they are unescaped, so an escaped "&" or "=" stays part of its name or
// value. Repeated names collect their values in order: "b=1&a=2&b=3" comes back from EncodeQuery
// as "a=2&b=1&b=3".
Params ParseQuery(std::string_view raw) {
  Params out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A ";" in a pair makes it ambiguous; such pairs are dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!QueryUnescape(pair.substr(0, eq), &key)) continue;
    // A name without "=" gets an empty value, so "a" is later rendered as "a=". A pair dropped
    // here does not reach the output of RedactURL either, which encodes what this function
    // returns.
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), &value)) continue;
    out[key].push_back(std::move(value));
  }
  return out;
}

}  // namespace bl::subsonic
