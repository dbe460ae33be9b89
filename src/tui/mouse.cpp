/*
 * Compares each mouse event with the state kept from the one before and lists the actions that
 * follow. Positions, pressed buttons and the last click's time carry over between calls, so one
 * deriver has to see the events in the order they came.
 */
#include "tui/mouse.h"

namespace bl::tui {

std::vector<MouseAction> MouseActionDeriver::Derive(const term::MouseEvent& ev) {
  std::vector<MouseAction> out;
  if (ev.x != last_x_ || ev.y != last_y_) {
    out.push_back(MouseAction::kMove);
    last_x_ = ev.x;
    last_y_ = ev.y;
  }
  struct ButtonActions {
    uint16_t button;
    MouseAction down, up, click, dclick;
  };
  static constexpr ButtonActions kButtons[] = {
      {term::kButtonPrimary, MouseAction::kLeftDown, MouseAction::kLeftUp, MouseAction::kLeftClick,
       MouseAction::kLeftDoubleClick},
      {term::kButtonMiddle, MouseAction::kMiddleDown, MouseAction::kMiddleUp, MouseAction::kMiddleClick,
       MouseAction::kMiddleDoubleClick},
      {term::kButtonSecondary, MouseAction::kRightDown, MouseAction::kRightUp, MouseAction::kRightClick,
       MouseAction::kRightDoubleClick},
  };
  bool pressed = false;
  // The click test uses the press position from before this event.
  bool on_press_cell = ev.x == down_x_ && ev.y == down_y_;
  // Set bits are buttons that went down or up since the last event; a held button gives nothing.
  uint16_t changed = ev.buttons ^ last_buttons_;
  for (const auto& b : kButtons) {
    if (!(changed & b.button)) continue;
    if (ev.buttons & b.button) {
      out.push_back(b.down);
      pressed = true;
      continue;
    }
    out.push_back(b.up);
    if (!on_press_cell) continue;
    if (last_click_ && ev.when - *last_click_ <= kDoubleClickInterval) {
      out.push_back(b.dclick);
      // Forgetting the click makes a third quick one a plain click again, not a second
      // double-click.
      last_click_.reset();
    } else {
      out.push_back(b.click);
      last_click_ = ev.when;
    }
  }
  static constexpr std::pair<uint16_t, MouseAction> kWheels[] = {
      {term::kWheelUp, MouseAction::kScrollUp},
      {term::kWheelDown, MouseAction::kScrollDown},
      {term::kWheelLeft, MouseAction::kScrollLeft},
      {term::kWheelRight, MouseAction::kScrollRight},
  };
  // Wheel bits are read straight from the event, not compared with the last one, so two events in
  // a row with the same bit scroll twice.
  for (const auto& [bit, action] : kWheels) {
    if (ev.buttons & bit) out.push_back(action);
  }
  last_buttons_ = ev.buttons & (term::kButtonPrimary | term::kButtonSecondary | term::kButtonMiddle);
  if (pressed) {
    down_x_ = ev.x;
    down_y_ = ev.y;
  }
  return out;
}

}  // namespace bl::tui
