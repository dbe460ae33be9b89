// Minimal, strict UTF-8 decoding shared by quoting, width measurement and
// the JSON layer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace bl {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first rune of s. Returns (rune, bytes used). Invalid or
// truncated sequences, overlong forms and surrogates give (kRuneError, 1);
// an empty input gives (kRuneError, 0).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 form of r (invalid code points become U+FFFD).
void AppendRune(std::string& out, char32_t r);

// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// s with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace bl
