// Mouse operation of the main screen: panes that take the wheel over
// whatever has the focus, a table that queues on Ctrl-click and right-click,
// the now-playing bar that seeks where it is pressed, the hook that sees
// every mouse action first (and logs it when asked), and the screen wrapper
// that fixes which mouse reports the terminal sends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/result.h"
#include "term/screen.h"
#include "tui/list.h"
#include "tui/mouse.h"
#include "tui/table.h"
#include "tui/text_view.h"
#include "tui/tree_view.h"
#include "ui/mouse_log.h"

namespace bl::ui {

// Called with -1 for a wheel turn up, +1 for a turn down.
using WheelFn = std::function<void(int step)>;

// Each pane below is its toolkit widget with the mouse handler replaced: it
// decides first and hands everything it does not take to the widget's own
// handler. "Over the pane" always means inside its outer rectangle, border
// included. Where a callback is absent the widget behaves as the toolkit's.

// The Library pane: the wheel moves the selection (through on_wheel) instead
// of scrolling the view, focused or not.
class WheelTree : public tui::TreeView {
 public:
  WheelFn on_wheel;
  tui::MouseResult HandleMouse(tui::MouseAction action, const term::MouseEvent& ev,
                               const tui::SetFocusFn& set_focus) override;
};

// The Playlists and Queue panes, as WheelTree.
class WheelList : public tui::List {
 public:
  WheelFn on_wheel;
  tui::MouseResult HandleMouse(tui::MouseAction action, const term::MouseEvent& ev,
                               const tui::SetFocusFn& set_focus) override;
};

// The Songs pane: as WheelTree for the wheel; a Ctrl-click or a right-click
// calls on_queue_click with the row under the pointer, exactly as the table
// counts it (the header is row 0; off the rows it is negative), and neither
// plays nor selects. A plain click is the table's own.
class WheelTable : public tui::Table {
 public:
  WheelFn on_wheel;
  std::function<void(int row)> on_queue_click;
  tui::MouseResult HandleMouse(tui::MouseAction action, const term::MouseEvent& ev,
                               const tui::SetFocusFn& set_focus) override;
};

// The now-playing bar: a left press anywhere on it calls on_seek with the
// fraction of the bar's width left of the pointer (0 at the first column,
// never 1). It takes every action over it, so it never takes the focus and
// its text never scrolls.
class SeekBar : public tui::TextView {
 public:
  std::function<void(double fraction)> on_seek;
  tui::MouseResult HandleMouse(tui::MouseAction action, const term::MouseEvent& ev,
                               const tui::SetFocusFn& set_focus) override;
};

// A bar with colour tags on and the given callback (which may be empty).
std::shared_ptr<SeekBar> NewSeekBar(std::function<void(double fraction)> on_seek);

// The main screen's mouse bookkeeping, read and written by the hook.
struct MouseHookState {
  // Column and row of the latest left press; (0, 0) before the first.
  int down_x = 0;
  int down_y = 0;
  // The debug log, or nullptr.
  std::shared_ptr<MouseLog> mouse_log;
};

// The application's mouse hook: logs the action when the log is open
// ("TERM=... action=N buttons=N pos=(x,y) down=(x,y)", down as it stood
// before this action), remembers a left press, and passes everything on
// unchanged.
std::pair<std::optional<term::MouseEvent>, tui::MouseAction> CaptureMouse(MouseHookState& state,
                                                                          const term::MouseEvent& ev,
                                                                          tui::MouseAction action);

// A screen that passes everything through to the one it holds, except that a
// request for mouse reports always asks for presses, releases, the wheel and
// movement while a button is held, and never for every movement of a free
// pointer (which floods the program with events for nothing).
class MouseScreen : public term::ForwardingScreen {
 public:
  using ForwardingScreen::ForwardingScreen;

  void EnableMouse(uint8_t flags) override;
};

// The terminal screen of a run that starts with the mouse on: the terminal
// device with the X10 translator in front (writing its lines to log, which
// may be nullptr), a terminfo screen over it, and the mouse screen around
// that. Errors opening the device or building the screen come back
// unchanged.
Result<std::unique_ptr<term::Screen>> OpenMouseTerminal(std::shared_ptr<MouseLog> log);

}  // namespace bl::ui
