// How many terminal cells text takes: East Asian wide and fullwidth
// characters (CJK, most emoji) take two, combining marks and other
// zero-width characters none, everything else one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bl {

// 0 for combining marks, zero-width format characters and C0/C1 controls,
// 2 for wide and fullwidth characters, 1 otherwise (invalid code points
// count as U+FFFD, one cell).
int RuneWidth(char32_t r);

// True for a rune that joins the character before it on screen: combining
// marks, the zero-width joiner, variation selectors, emoji skin-tone
// modifiers and tag characters.
bool IsCombining(char32_t r);

// One character as the screen draws it: a base rune with the marks that
// join it (a rune following a zero-width joiner joins too).
struct Cluster {
  char32_t base = 0;
  std::u32string marks;
  size_t bytes = 0;  // UTF-8 bytes consumed from the input
  int width = 0;     // cells: the base's width; 0 only for an empty input
};

// The first cluster of s. Invalid bytes are single U+FFFD clusters; marks
// at the very start, with nothing to join, hang on a blank (width 1); a
// control character is a cluster of width 0.
Cluster NextCluster(std::string_view s);

// The cells s takes when drawn cluster by cluster.
int StringWidth(std::string_view s);

// The longest prefix of s, in whole clusters, that fits in width cells.
std::string_view TruncateToWidth(std::string_view s, int width);

}  // namespace bl
