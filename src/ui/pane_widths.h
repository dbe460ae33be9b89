// How wide the two side panes of the main screen are: while the widths
// follow the window, and after the listener has resized them.
#pragma once

#include <utility>

namespace bl::ui {

struct PaneWidths {
  int library = 26;     // wanted width of the left column
  int queue = 26;       // wanted width of the Queue pane
  int area = 0;         // width of the pane row at its last drawing
  bool custom = false;  // set for good by the first resize
};

// v clamped to the limits of a wanted width, 10 to 1000.
int Bounded(int v);

// The widths to draw for a pane row of total columns: (left column, Queue
// pane). Records total and, while the widths follow the window, the new
// wanted widths; the cuts that make the panes fit only affect what is
// returned.
std::pair<int, int> ApplyPaneWidths(PaneWidths& w, int total);

}  // namespace bl::ui
