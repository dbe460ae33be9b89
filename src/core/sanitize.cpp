#include "core/sanitize.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/utf8_decode.h"

namespace bl {
namespace {

// Characters that change the order in which a terminal shows the text
// around them: a title could be made to read backwards, or a message to
// hide its end.
bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string SanitizeServerText(std::string_view s, size_t limit) {
  std::string out;
  out.reserve(std::min(s.size(), limit) + 3);
  size_t i = 0;
  std::string unit;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    unit.clear();
    if (r == kRuneError && n == 1) {
      unit = fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '\n') {
      unit = "\\n";
    } else if (r == '\r') {
      unit = "\\r";
    } else if (r == '\t') {
      unit = "\\t";
    } else if (r < 0x20 || r == 0x7F) {
      unit = fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if ((r >= 0x80 && r <= 0x9F) || IsBidiControl(r)) {
      unit = fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      unit.assign(s.substr(i, n));
    }
    if (out.size() + unit.size() > limit) {
      out += "\xE2\x80\xA6";  // …
      return out;
    }
    out += unit;
    i += n;
  }
  return out;
}

}  // namespace bl
