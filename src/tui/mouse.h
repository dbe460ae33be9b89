// Mouse actions: what the screen's mouse events mean to widgets. One event
// can carry several actions (a move and a release and a click, say).
#pragma once

#include <optional>
#include <vector>

#include "term/screen.h"

namespace bl::tui {

// The numbers are fixed: logs print them.
enum class MouseAction : int {
  kMove = 0,
  kLeftDown = 1,
  kLeftUp = 2,
  kLeftClick = 3,
  kLeftDoubleClick = 4,
  kMiddleDown = 5,
  kMiddleUp = 6,
  kMiddleClick = 7,
  kMiddleDoubleClick = 8,
  kRightDown = 9,
  kRightUp = 10,
  kRightClick = 11,
  kRightDoubleClick = 12,
  kScrollUp = 13,
  kScrollDown = 14,
  kScrollLeft = 15,
  kScrollRight = 16,
};

// Two clicks at most this far apart (by the events' timestamps) make a
// double-click.
inline constexpr auto kDoubleClickInterval = std::chrono::milliseconds(500);

// Turns a stream of mouse events into actions. Per event, in this order: a
// move when the pointer is on another cell than at the previous event; then
// for the left, middle and right buttons in turn their down, or their up
// followed by a click (pointer on the cell of the last press, previous click
// more than 500 ms back) or a double-click (within 500 ms); then one scroll
// action per wheel direction in the event. A double-click is not counted as
// the previous click of a following one. Time comes from the events only.
class MouseActionDeriver {
 public:
  std::vector<MouseAction> Derive(const term::MouseEvent& ev);

 private:
  int last_x_ = -1;
  int last_y_ = -1;
  int down_x_ = -1;
  int down_y_ = -1;
  uint16_t last_buttons_ = 0;
  std::optional<term::Time> last_click_;
};

}  // namespace bl::tui
