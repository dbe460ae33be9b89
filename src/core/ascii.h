// ASCII-only text helpers for protocol words: header names, URL schemes,
// colour names and percent escapes. Deliberately not Unicode-aware — these
// words are ASCII by definition, and folding anything else would let a
// look-alike match.
#pragma once

#include <string_view>

namespace bl {

constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// a and b equal when ASCII letters are compared without case.
constexpr bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The value of one hexadecimal digit, or -1 when c is none.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace bl
