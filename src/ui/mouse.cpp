/*
 * Puts application callbacks in front of the toolkit's mouse handling. The wheel panes share
 * TakeWheel and fall back to their base class when it declines; the table looks for a queue click
 * first. CaptureMouse keeps the last left press in the caller's state, and OpenMouseTerminal
 * builds the chain of device, terminfo screen and MouseScreen that the events come through.
 */
#include "ui/mouse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "term/terminfo_screen.h"
#include "ui/x10_tty.h"

namespace bl::ui {
namespace {

using tui::MouseAction;
using tui::MouseResult;

// The wheel step of a vertical scroll action, 0 for anything else.
int WheelStep(MouseAction action) {
  if (action == MouseAction::kScrollUp) return -1;
  if (action == MouseAction::kScrollDown) return 1;
  return 0;
}

// Takes a vertical wheel turn over rect for on_wheel; false when it is not
// one to take.
bool TakeWheel(const WheelFn& on_wheel, const tui::Rect& rect, MouseAction action, const term::MouseEvent& ev) {
  int step = WheelStep(action);
  // The callback is tested here because calling an empty std::function throws; declining instead
  // lets the widget scroll as usual.
  if (step == 0 || !on_wheel || !rect.Contains(ev.x, ev.y)) return false;
  WheelFn fn = on_wheel;  // the callback may replace itself
  fn(step);
  return true;
}

}  // namespace

MouseResult WheelTree::HandleMouse(MouseAction action, const term::MouseEvent& ev, const tui::SetFocusFn& set_focus) {
  if (TakeWheel(on_wheel, GetRect(), action, ev)) return {true, nullptr};
  return tui::TreeView::HandleMouse(action, ev, set_focus);
}

MouseResult WheelList::HandleMouse(MouseAction action, const term::MouseEvent& ev, const tui::SetFocusFn& set_focus) {
  if (TakeWheel(on_wheel, GetRect(), action, ev)) return {true, nullptr};
  return tui::List::HandleMouse(action, ev, set_focus);
}

MouseResult WheelTable::HandleMouse(MouseAction action, const term::MouseEvent& ev, const tui::SetFocusFn& set_focus) {
  bool inside = GetRect().Contains(ev.x, ev.y);
  // The modifier is tested as a bit, so Ctrl held together with other modifiers still counts.
  bool queue_click =
      (action == MouseAction::kLeftClick && (ev.mods & term::kModCtrl) != 0) || action == MouseAction::kRightClick;
  if (queue_click && on_queue_click && inside) {
    // Copied for the same reason as in TakeWheel: the call may assign on_queue_click.
    std::function<void(int)> fn = on_queue_click;
    fn(CellAt(ev.x, ev.y).first);
    return {true, nullptr};
  }
  if (TakeWheel(on_wheel, GetRect(), action, ev)) return {true, nullptr};
  return tui::Table::HandleMouse(action, ev, set_focus);
}

MouseResult SeekBar::HandleMouse(MouseAction action, const term::MouseEvent& ev, const tui::SetFocusFn&) {
  tui::Rect r = GetRect();
  if (!r.Contains(ev.x, ev.y)) return {};
  // The width test keeps the division below from dividing by zero.
  if (action == MouseAction::kLeftDown && r.width > 0 && on_seek) {
    // With the bar at column 10 and 80 wide, a press at column 30 gives 20 / 80 = 0.25.
    double fraction = static_cast<double>(ev.x - r.x) / static_cast<double>(r.width);
    fraction = std::clamp(fraction, 0.0, 1.0);
    std::function<void(double)> fn = on_seek;
    fn(fraction);
  }
  return {true, nullptr};
}

std::shared_ptr<SeekBar> NewSeekBar(std::function<void(double fraction)> on_seek) {
  auto bar = std::make_shared<SeekBar>();
  bar->SetDynamicColors(true);
  bar->on_seek = std::move(on_seek);
  return bar;
}

std::pair<std::optional<term::MouseEvent>, MouseAction> CaptureMouse(MouseHookState& state, const term::MouseEvent& ev,
                                                                     MouseAction action) {
  if (state.mouse_log && state.mouse_log->IsOpen()) {
    const char* term = std::getenv("TERM");
    // Written before the press is stored: after presses at (5,2) and (9,3), the second line reads
    // pos=(9,3) down=(5,2).
    state.mouse_log->WriteLine(fmt::format("TERM={} action={} buttons={} pos=({},{}) down=({},{})\n",
                                           term != nullptr ? term : "", static_cast<int>(action), ev.buttons, ev.x,
                                           ev.y, state.down_x, state.down_y));
  }
  if (action == MouseAction::kLeftDown) {
    state.down_x = ev.x;
    state.down_y = ev.y;
  }
  return {ev, action};
}

void MouseScreen::EnableMouse(uint8_t) {
  inner_->EnableMouse(term::kMouseButtonEvents | term::kMouseDragEvents);
}

Result<std::unique_ptr<term::Screen>> OpenMouseTerminal(std::shared_ptr<MouseLog> log) {
  auto tty = NewX10Tty(std::move(log));
  if (!tty.ok()) return tty.error();
  auto screen = term::NewTerminfoScreen(std::move(tty).value());
  if (!screen.ok()) return screen.error();
  // Converted to the base pointer first, the type that the Result holds.
  return std::unique_ptr<term::Screen>(std::make_unique<MouseScreen>(std::move(screen).value()));
}

}  // namespace bl::ui
