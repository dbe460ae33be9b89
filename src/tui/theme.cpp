/*
 * Builds the one look that widgets read while drawing. A private builder fills in a complete
 * Theme, and the accessor hands out a mutable reference to a single shared copy, so a change made
 * through it shows at the next drawing.
 */
#include "tui/theme.h"

namespace bl::tui {

namespace {

Theme MakeDefault() {
  using term::Style;
  namespace c = term::colors;
  Theme t;
  t.background = Style{};
  t.text = Style{};
  t.secondary = Style{}.Foreground(c::kTeal);
  t.border = Style{}.Foreground(c::kSilver);
  t.border_focused = Style{}.Bold();
  t.title = Style{}.Bold();
  t.graphics = Style{}.Foreground(c::kSilver);
  t.selected = Style{}.Foreground(c::kBlack).Background(c::kTeal);
  // Reverse swaps the colours in place, so this entry stands out without naming a colour.
  t.selected_unfocused = Style{}.Reverse();
  t.label = Style{};
  t.label_focused = Style{}.Bold();
  t.field = Style{}.Foreground(c::kWhite).Background(c::kNavy);
  t.field_focused = Style{}.Foreground(c::kWhite).Background(c::kNavy).Bold();
  t.placeholder = Style{}.Foreground(c::kSilver).Background(c::kNavy);
  t.button = Style{}.Foreground(c::kWhite).Background(c::kNavy);
  t.button_focused = Style{}.Foreground(c::kBlack).Background(c::kTeal).Bold();
  t.option = Style{}.Foreground(c::kWhite).Background(c::kNavy);
  t.option_selected = Style{}.Foreground(c::kBlack).Background(c::kTeal);
  t.border_runes = {U'─', U'│', U'┌', U'┐', U'└', U'┘'};
  t.border_runes_focused = {U'═', U'║', U'╔', U'╗', U'╚', U'╝'};
  return t;
}

}  // namespace

Theme& DefaultTheme() {
  // Built on the first call, so static initialisers elsewhere can call this in any order.
  static Theme theme = MakeDefault();
  return theme;
}

}  // namespace bl::tui
