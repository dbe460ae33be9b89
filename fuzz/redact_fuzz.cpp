// Redaction over arbitrary addresses: whatever surrounds them, the value of
// a token, salt, API key or password parameter and a password in the
// address never survive RedactURL or CleanURLError, and an address that
// does not parse keeps no query at all.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.h"
#include "subsonic/url.h"
#include "subsonic/urlparse.h"

namespace {

using namespace bl::subsonic;

constexpr std::string_view kNames[] = {"t", "s", "apiKey", "p", "password"};

void MustNotShow(const std::string& text, const std::string& secret) {
  if (text.find(secret) != std::string::npos) std::abort();
}

std::string Without(std::string_view s, std::string_view drop) {
  std::string out;
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A secret the surroundings cannot contain by chance.
  if (in.find("Zq7") != std::string_view::npos) return 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret = "Zq7";
  for (int i = 0; i < 2; ++i) {
    secret += kHex[static_cast<unsigned char>(in[i]) >> 4];
    secret += kHex[static_cast<unsigned char>(in[i]) & 15];
  }
  std::string_view name = kNames[static_cast<unsigned char>(in[2]) % std::size(kNames)];
  in.remove_prefix(3);
  size_t cut = in.find('\n');
  std::string_view head = in.substr(0, cut);
  std::string_view tail = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  // The secret as a query parameter, between whatever else the query holds.
  std::string address = Without(head, "?#") + "?" + Without(tail, "#") + "&" + std::string(name) + "=" + secret + "&" +
                        Without(tail, "#");
  MustNotShow(RedactURL(address), secret);
  bl::Error err = CleanURLError(bl::Error::Make<URLError>("Get", address, bl::Error::New("x")));
  MustNotShow(err.Text(), secret);

  // The secret as the password in the address.
  std::string userinfo = "http://bob:" + secret + "@" + Without(head, "?#@/") + "/" + Without(tail, "#");
  MustNotShow(RedactURL(userinfo), secret);

  // Anything at all: when it does not parse, no query or fragment survives.
  std::string any(in);
  if (!ParseURL(any).ok() && RedactURL(any).find_first_of("?#") != std::string::npos) std::abort();
  return 0;
}
