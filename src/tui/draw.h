// Drawing text into a rectangle of the screen, measured in cells.
#pragma once

#include <string_view>

#include "term/screen.h"

namespace bl::tui {

enum class Align { kLeft, kCenter, kRight };

// Fills w×h cells at (x, y) with blanks in style.
void FillRect(term::Screen& screen, int x, int y, int w, int h, term::Style style);

// Draws plain text on row y from column x, at most width cells, aligned in
// that width. A wide character that would straddle the edge is left out.
// Returns the cells drawn.
int PrintPlain(term::Screen& screen, std::string_view text, int x, int y, int width, term::Style style,
               Align align = Align::kLeft);

// As PrintPlain, but a text that does not fit ends in "…".
int PrintEllipsis(term::Screen& screen, std::string_view text, int x, int y, int width, term::Style style,
                  Align align = Align::kLeft);

// Draws tagged text (see tags.h) starting in style base; "-" in a tag puts
// back base's values. Returns the cells drawn.
int PrintTagged(term::Screen& screen, std::string_view text, int x, int y, int width, term::Style base,
                Align align = Align::kLeft);

// Draws text, one character at a time, replacing each character by mask
// (one cell each). Returns the cells drawn.
int PrintMasked(term::Screen& screen, std::string_view text, char32_t mask, int x, int y, int width, term::Style style);

}  // namespace bl::tui
