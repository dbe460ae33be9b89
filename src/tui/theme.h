// The look every widget starts from. Only the sixteen classic colours and
// the terminal's own default colours are used, so the same theme reads well
// on 16-colour and 256-colour terminals, dark or light.
#pragma once

#include "term/screen.h"

namespace bl::tui {

struct BorderRunes {
  char32_t horizontal;
  char32_t vertical;
  char32_t top_left;
  char32_t top_right;
  char32_t bottom_left;
  char32_t bottom_right;
};

struct Theme {
  term::Style background;          // what an empty area is filled with
  term::Style text;                // ordinary text
  term::Style secondary;           // a list entry's second line
  term::Style border;              // border of a widget without focus
  term::Style border_focused;      // border of the focused widget
  term::Style title;               // title in the top border
  term::Style graphics;            // the tree's connecting lines
  term::Style selected;            // current entry of the focused widget
  term::Style selected_unfocused;  // current entry of a widget without focus
  term::Style label;               // form labels
  term::Style label_focused;       // label of the focused form item
  term::Style field;               // input fields, drop-downs, check boxes
  term::Style field_focused;
  term::Style placeholder;  // an empty input field's hint
  term::Style button;
  term::Style button_focused;
  term::Style option;           // an open drop-down's options
  term::Style option_selected;  // the highlighted option
  BorderRunes border_runes;
  BorderRunes border_runes_focused;
};

// The theme widgets read when they draw. Change it before the first drawing;
// it is not guarded against other threads.
Theme& DefaultTheme();

}  // namespace bl::tui
