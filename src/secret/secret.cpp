#include "secret/secret.h"

#include <optional>

namespace bl::secret {

const Error ErrSecretNotFound = Error::New("secret not found in keyring");

namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Characters a host may hold as written, the way the usual URL parsers
// accept them (letters, digits, the unreserved and sub-delimiter marks,
// escapes and the brackets and colon of an address with a port).
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

bool ValidEscapes(std::string_view s) {
  auto hex = [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!hex(s[i + 1]) || !hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool ValidPort(std::string_view port) {  // after the colon; may be empty
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The host and port of url as written, or nothing when url does not parse
// as an address with a host.
std::optional<std::string_view> HostOf(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = url.substr(0, url.find('#'));
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (!rest.empty() && IsAlpha(rest[0])) {
    for (size_t i = 1; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == ':') {
        rest = rest.substr(i + 1);
        if (rest.substr(0, 2) != "//") return std::nullopt;  // opaque or host-less
        break;
      }
      if (!(IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.')) break;
    }
  } else if (!rest.empty() && rest[0] == ':') {
    return std::nullopt;  // a colon with no scheme in front of it
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.substr(0, 2) != "//") return std::nullopt;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (!HostChar(c)) return std::nullopt;
  }
  if (!ValidEscapes(host)) return std::nullopt;
  if (host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !ValidPort(after.substr(1)))) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidPort(host.substr(colon + 1))) return std::nullopt;
  }
  return host;
}

}  // namespace

std::string Account(std::string_view user, std::string_view url) {
  std::string out(user);
  out += '@';
  out += HostOf(url).value_or(url);
  return out;
}

Result<std::string> Get(const Context& ctx, Keyring& k, std::string_view user, std::string_view url) {
  std::string account = Account(user, url);
  Result<std::string> got = k.Lookup(ctx, kService, account);
  if (got.ok() || !IsNotFound(got.error())) return got;
  return k.Lookup(ctx, kLegacyService, account);
}

Error Set(const Context& ctx, Keyring& k, std::string_view user, std::string_view url, std::string_view secret) {
  std::string account = Account(user, url);
  if (Error err = k.Store(ctx, kService, account, secret)) return err;
  // An absent legacy entry is the usual case, and a stale one that cannot
  // be removed does no harm: the current entry is found first.
  Error ignored = k.Delete(ctx, kLegacyService, account);
  (void)ignored;
  return Error();
}

bool IsNotFound(const Error& err) {
  return err.Is(ErrSecretNotFound);
}

Error Describe(const Error& err) {
  return Error::Wrap("keyring", err);
}

}  // namespace bl::secret
